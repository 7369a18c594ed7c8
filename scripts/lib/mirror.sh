# Shell functions that find a Debian mirror for a release (sourced).
# shellcheck shell=bash

# The first Debian archive in the machine's APT sources (deb822 or one-line
# format) that is not the security archive.
configured_mirror() {
  local files=() mirror
  shopt -s nullglob
  files=(/etc/apt/sources.list.d/*.sources)
  mirror=$(awk '
    /^[ \t]*$/ { if (uri != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites !~ /-security/) { print uri; exit }
                 uri = ""; types = ""; suites = ""; next }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "types:" { types = $0 }
    tolower($1) == "suites:" { suites = $0 }
    END { if (uri != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites !~ /-security/) print uri }
  ' "${files[@]}" /dev/null | head -1)
  if [ -z "$mirror" ] && [ -r /etc/apt/sources.list ]; then
    mirror=$(awk '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                                if ($(i + 1) !~ /-security/) { print $i; exit } }' /etc/apt/sources.list)
  fi
  echo "${mirror:-http://deb.debian.org/debian}"
}

# The mirror if it still serves the release, else archive.debian.org, where
# releases go when they leave the mirrors.
mirror_for() {  # release
  local candidate scratch
  scratch=$(mktemp -d)
  for candidate in "$(configured_mirror)" http://archive.debian.org/debian; do
    if /usr/lib/apt/apt-helper download-file "${candidate%/}/dists/$1/Release" \
         "$scratch/Release" >/dev/null 2>&1; then
      rm -rf "$scratch"
      echo "${candidate%/}"
      return 0
    fi
  done
  rm -rf "$scratch"
  echo "no Debian mirror serves $1 (tried $(configured_mirror) and archive.debian.org)" >&2
  return 1
}
