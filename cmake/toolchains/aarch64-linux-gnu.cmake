# Cross build for 64-bit Arm Linux (aarch64) with Debian's cross compiler.
#
# Libraries come from one of two places:
#   - Debian multiarch on the build machine (the default): the :arm64 -dev
#     packages under /usr/lib/aarch64-linux-gnu, after
#     `dpkg --add-architecture arm64`;
#   - a target root file system (sysroot), given as -DCMAKE_SYSROOT=<dir> or
#     in the environment variable RULE_MIGRATION_SYSROOT. A firmware build
#     system can pass its own compilers (-DCMAKE_C_COMPILER=...,
#     -DCMAKE_CXX_COMPILER=...) and emulator (-DCMAKE_CROSSCOMPILING_EMULATOR=...)
#     as well; whatever is set already is kept.
#
# Programs built here run on the build machine through qemu-user, which CTest
# and the end-to-end tests use as the launcher.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_rule_migration_triple aarch64-linux-gnu)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${_rule_migration_triple}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${_rule_migration_triple}-g++)
endif()

# Kept in the cache, so that a later re-run of CMake (by the build, say) uses
# the same sysroot when the environment no longer names it.
if(NOT CMAKE_SYSROOT AND NOT "$ENV{RULE_MIGRATION_SYSROOT}" STREQUAL "")
  set(CMAKE_SYSROOT "$ENV{RULE_MIGRATION_SYSROOT}" CACHE PATH "Root file system of the target")
endif()

# Headers, libraries and CMake packages of the target only (below the sysroot
# when there is one); build tools such as pkg-config from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files only, never the build machine's.
set(_rule_migration_pc_dirs
    "${CMAKE_SYSROOT}/usr/lib/${_rule_migration_triple}/pkgconfig"
    "${CMAKE_SYSROOT}/usr/lib/pkgconfig"
    "${CMAKE_SYSROOT}/usr/share/pkgconfig")
string(REPLACE ";" ":" _rule_migration_pc_dirs "${_rule_migration_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_rule_migration_pc_dirs}")
if(CMAKE_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${CMAKE_SYSROOT}")
else()
  unset(ENV{PKG_CONFIG_SYSROOT_DIR})
endif()

# The emulator's -L names the root the arm64 dynamic loader and libraries are
# taken from. Without a sysroot that is "/": the multiarch loader
# /lib/ld-linux-aarch64.so.1 and its libc come from the same libc6:arm64 as the
# GLib and libxml2 the program links, where /usr/aarch64-linux-gnu would pair
# the cross package's loader with the multiarch libc. Another root can be
# given as -DRULE_MIGRATION_QEMU_LD_PREFIX=<dir>. qemu looks every absolute
# path up below that root first, so a sysroot that holds etc/actionengine
# hides the store that the end-to-end tests mount at /etc/actionengine.
if(NOT RULE_MIGRATION_QEMU_LD_PREFIX)
  if(CMAKE_SYSROOT)
    set(RULE_MIGRATION_QEMU_LD_PREFIX "${CMAKE_SYSROOT}")
  else()
    set(RULE_MIGRATION_QEMU_LD_PREFIX "/")
  endif()
endif()

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(RULE_MIGRATION_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static
               NO_CMAKE_FIND_ROOT_PATH)
  if(RULE_MIGRATION_QEMU_AARCH64)
    # By its absolute path, so that running the tests does not depend on PATH.
    set(CMAKE_CROSSCOMPILING_EMULATOR
        "${RULE_MIGRATION_QEMU_AARCH64};-L;${RULE_MIGRATION_QEMU_LD_PREFIX}")
  else()
    message(STATUS "qemu-aarch64 not found: the tests cannot run on this machine")
  endif()
endif()
