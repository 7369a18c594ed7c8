// File descriptors held by RAII: g_auto(file_descriptor) closes one when it
// goes out of scope, and an owned_descriptor is one that can be moved into a
// container; -1 holds nothing.
#ifndef RULE_MIGRATION_FILE_DESCRIPTOR_H
#define RULE_MIGRATION_FILE_DESCRIPTOR_H

#include <glib.h>
#include <unistd.h>

#include <utility>

using file_descriptor = int;
inline void close_descriptor(file_descriptor fd) { close(fd); }
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(file_descriptor, close_descriptor, -1)

/// A descriptor closed with its owner, which can be moved but not copied.
class owned_descriptor {
 public:
  owned_descriptor() = default;
  explicit owned_descriptor(int fd) : fd_(fd) {}
  ~owned_descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  owned_descriptor(owned_descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  owned_descriptor &operator=(owned_descriptor &&other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  owned_descriptor(const owned_descriptor &) = delete;
  owned_descriptor &operator=(const owned_descriptor &) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

#endif
