# shellcheck shell=bash
# shellcheck disable=SC2154,SC2034  # boot-check.sh sets and reads the variables shared with it
# The boot check's boot sequence (sourced by scripts/ci/boot-check.sh, in its
# mount namespace, with its functions: overlay, put_store, boot,
# check_example_store_migrated): when the unit runs, on one root whose /etc
# and /var persist from boot to boot, as a device's do.
#
# The root is the package root as an image build leaves it (the package and a
# stand-in library installed with dpkg -i, the example store in the old
# format), before anything booted it. Before each boot a fresh rule in the old
# format is added to the system rule directory (rule 20, 21, ...: a copy of
# rule 10, an event rule that a run moves to a property document), and after
# the boot that rule shows whether the program ran: moved, or as it was. Each
# step says whether the unit should run at its boot:
#  1. the first boot of the image: runs (and the example store is migrated);
#  2. an ordinary boot, in which the stand-in library (one file under
#     /usr/lib) is upgraded from version 1 to 2 with dpkg -i: no run;
#  3. the next boot: runs;
#  4. an ordinary boot, in which this package is upgraded to a higher version
#     (the same build, repacked) with dpkg -i: no run;
#  5. the next boot: runs;
#  6. /usr given a newer time offline, as an image upgrade does: runs;
#  7. an ordinary boot: no run;
#  8. /usr newer again, and a required mount of the store fails (a nofail
#     mount onto the system rule directory that cannot be mounted): the unit
#     cannot start; then the mount is taken out of fstab, and the next boot
#     runs.
# Writes the results table (markdown) to WORK_DIR/sequence.md.

# sequence_debs DIR VERSION: the stand-in library's packages, versions 1 and 2,
# and the package under test repacked as VERSION, in DIR.
sequence_debs() {
  local debs=$1 next=$2 version tree
  mkdir -p "$debs"
  for version in 1 2; do
    tree=$debs/standin-library-$version
    mkdir -p "$tree/DEBIAN" "$tree/usr/lib/standin-library"
    echo "$version" >"$tree/usr/lib/standin-library/version"
    cat >"$tree/DEBIAN/control" <<CONTROL
Package: standin-library
Version: $version
Architecture: all
Maintainer: rule-migration boot check <boot-check@localhost>
Description: stand-in for any package of the image
 One file under /usr/lib.
CONTROL
    dpkg-deb --root-owner-group -b "$tree" "$debs/standin-library_$version.deb" >/dev/null
  done
  tree=$debs/rule-migration-next
  dpkg-deb -R "$deb" "$tree"
  sed -i "s/^Version: .*/Version: $next/" "$tree/DEBIAN/control"
  # With --unit, the upgrade brings that unit too.
  [ -z "$unit_override" ] || cp "$unit_override" "$tree$unit_path"
  dpkg-deb --root-owner-group -b "$tree" "$debs/rule-migration_next.deb" >/dev/null
}

# sequence_ran ROOT ID: "yes" when the program moved rule ID (its event
# document gone, its property document there), "no" when the rule is as it
# was added, and what is wrong otherwise.
sequence_ran() {
  local rules=$1/etc/actionengine/system/rules id=$2
  if [ ! -e "$rules/${id}_event.xml" ] && [ -f "$rules/${id}_property_0.xml" ] &&
     ! grep -q '^event=' "$rules/$id.conf"; then
    echo yes
  elif [ -f "$rules/${id}_event.xml" ] && [ ! -e "$rules/${id}_property_0.xml" ] &&
       cmp -s "$rules/$id.conf" "$sequence_dir/rule-$id.conf"; then
    echo no
  else
    echo "rule $id neither moved nor as it was"
  fi
}

# boot_sequence: runs the sequence, adds its rows to WORK_DIR/sequence.md and
# returns 1 when a step does not hold (saying why).
boot_sequence() {
  sequence_dir=$work/sequence
  local dir=$sequence_dir root=$work/sequence/root status=0 version next
  local row step boot_text action expected id=20 ran unit_text did holds mount_line in_boot
  mkdir -p "$dir"
  version=$(dpkg-deb -f "$deb" Version)
  next=$version+1
  sequence_debs "$dir/debs" "$next"
  overlay "$root" "$dir/upper" "$package" "$cache"
  # As the image build installs packages: the stand-in library, version 1.
  cp "$dir/debs/standin-library_1.deb" "$root/tmp/"
  chroot "$root" dpkg -i /tmp/standin-library_1.deb >"$dir/dpkg.log" 2>&1 ||
    { cat "$dir/dpkg.log" >&2; echo "boot sequence: the stand-in library does not install" >&2; return 1; }
  rm "$root/tmp/standin-library_1.deb"
  cp "$dir/debs/standin-library_2.deb" "$dir/debs/rule-migration_next.deb" "$root/root/"
  put_store "$root/etc/actionengine"
  # Changes made in the booted system: a script left in /root, run after the
  # unit and before the stand-in engine powers the container off.
  cat >"$root/etc/systemd/system/sequence-step.service" <<'UNIT'
[Unit]
Description=Step of the boot check's boot sequence
After=rule-migration.service sandbox-probe.service
Before=standin-engine.service
ConditionPathExists=/root/sequence-step

[Service]
Type=oneshot
ExecStart=/bin/sh -c '/bin/sh /root/sequence-step >/root/sequence-step.log 2>&1; echo $$? >/root/sequence-step.status; rm -f /root/sequence-step'

[Install]
WantedBy=multi-user.target
UNIT
  chroot "$root" systemctl enable sequence-step.service >/dev/null 2>&1
  # A mount that fails at once: a tmpfs with a size it cannot read (a bind
  # mount would not do: systemd creates a missing source of one). nofail, so
  # that the boot goes on, as a data partition's would.
  mount_line="tmpfs /etc/actionengine/system/rules tmpfs nofail,size=unreadable 0 0"

  # Each step: its number, what the boot is, what is done before it (offline)
  # or in it, and whether the unit should run: yes, no, or "cannot start".
  local steps=(
    "1|the first boot of the image: the package and a stand-in library installed with \`dpkg -i\`, the example store in the old format||yes"
    "2|an ordinary boot; in it the stand-in library (one file under \`/usr/lib\`) upgraded from 1 to 2 with \`dpkg -i\`|library|no"
    "3|the next boot||yes"
    "4|an ordinary boot; in it this package upgraded to $next (the same build, repacked) with \`dpkg -i\`|package|no"
    "5|the next boot||yes"
    "6|\`/usr\` given a newer time offline, as an image upgrade does|usr|yes"
    "7|an ordinary boot||no"
    "8|\`/usr\` newer again, and a required mount of the store fails|usr mount-fails|cannot start"
    "8|the mount taken out of fstab: the next boot|mount-fixed|yes"
  )
  {
    echo "| step | the boot | the unit should | it did | holds |"
    echo "|---|---|---|---|---|"
  } >"$dir/sequence.md"
  read_only="" writable=""
  for row in "${steps[@]}"; do
    IFS='|' read -r step boot_text action expected <<<"$row"
    # Before the boot: the fresh rule, and the offline changes.
    cp examples/store/system/rules/10_event.xml "$root/etc/actionengine/system/rules/${id}_event.xml"
    sed "s/^event=10_event\.xml\$/event=${id}_event.xml/" "examples/store/system/rules/10.conf" \
      >"$root/etc/actionengine/system/rules/$id.conf"
    cp "$root/etc/actionengine/system/rules/$id.conf" "$dir/rule-$id.conf"
    case " $action " in *" usr "*)
      # Newer than any time the root has had: a second past the last boot.
      touch -d "@$(($(date +%s) + 1))" "$root/usr" ;;
    esac
    in_boot=
    case " $action " in *" library "*) in_boot="dpkg -i /root/standin-library_2.deb" ;; esac
    case " $action " in *" package "*) in_boot="dpkg -i /root/rule-migration_next.deb" ;; esac
    [ -z "$in_boot" ] || echo "$in_boot" >"$root/root/sequence-step"
    case " $action " in *" mount-fails "*)
      echo "$mount_line" >>"$root/etc/fstab" ;;
    esac
    case " $action " in *" mount-fixed "*)
      grep -vxF "$mount_line" "$root/etc/fstab" >"$dir/fstab" || true
      cat "$dir/fstab" >"$root/etc/fstab" ;;
    esac
    rm -rf "$root/var/lib/standin/store" "$root/root/sequence-step.status"
    holds=yes
    if ! reason=$(boot "$root" "$dir/boot-$id"); then
      echo "boot sequence: step $step: $reason" >&2
      holds=no
    elif [ ! -d "$root/var/lib/standin/store" ]; then
      echo "boot sequence: step $step: the boot did not reach the stand-in engine" >&2
      holds=no
    fi
    journalctl --directory="$root/var/log/journal" --no-pager -o cat -b 0 \
      -u rule-migration.service >"$dir/boot-$id.unit.txt" 2>&1 || true
    if [ -n "$in_boot" ]; then
      if [ "$(cat "$root/root/sequence-step.status" 2>/dev/null)" != 0 ]; then
        echo "boot sequence: step $step: $in_boot in the booted system failed:" >&2
        sed 's/^/  /' "$root/root/sequence-step.log" >&2 2>/dev/null || true
        holds=no
      fi
      mv "$root/root/sequence-step.log" "$dir/boot-$id.step.txt" 2>/dev/null || true
    fi
    ran=$(sequence_ran "$root" "$id")
    unit_text=$dir/boot-$id.unit.txt
    did=$ran
    if [ "$ran" = no ] && grep -q "Dependency failed" "$unit_text"; then
      did="cannot start"
    elif [ "$ran" = no ] && grep -q "Failed with result" "$unit_text"; then
      did="failed"
    fi
    if [ "$did" != "$expected" ]; then
      echo "boot sequence: step $step ($boot_text): the unit should: $expected; it did: $did" >&2
      sed 's/^/  /' "$unit_text" >&2
      holds=no
    fi
    if [ "$step" = 1 ] && [ "$ran" = yes ]; then
      # Everything migrated: the example store as one run leaves it, besides
      # the fresh rule.
      rm -rf "$dir/store"
      cp -a "$root/etc/actionengine" "$dir/store"
      rm -f "$dir/store/system/rules/$id"[._]*
      check_example_store_migrated "$dir/store" 2>"$dir/store.txt" ||
        { echo "boot sequence: step 1 did not migrate the example store:" >&2
          cat "$dir/store.txt" >&2; holds=no; }
    fi
    printf '| %s | %s | %s | %s | %s |\n' "$step" "$boot_text" "$expected" "$did" "$holds" \
      >>"$dir/sequence.md"
    [ "$holds" = yes ] || status=1
    id=$((id + 1))
  done
  umount "$root"
  cp "$dir/sequence.md" "$work/sequence.md"
  return "$status"
}
