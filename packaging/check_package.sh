#!/usr/bin/env bash
# Makes the Debian package from a build tree and checks what it holds: the control fields, the
# files with their owners and modes, the desktop entry, the icons' sizes, the programs' ELF
# headers, and, when lintian is there, that it finds no error.
#
#   check_package.sh CPACK CPACK_CONFIG WORK_DIR VERSION PROGRAMS [LINTIAN]
#
# PROGRAMS: the programs this build has, comma-separated; usr/bin must hold exactly these.
#
# With vk37-smsd among the programs, also its unit, its configuration (a conffile) and its manual
# page, and the unit checked by check_unit.sh against the staged program.
#
# Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail

cpack=$1
config=$2
work=$3
version=$4
IFS=, read -r -a programs <<<"$5"
lintian=${6:-}

skip() {
  echo "SKIP: $*"
  exit 77
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

for tool in "$cpack" dpkg-deb dpkg-shlibdeps desktop-file-validate; do
  command -v "$tool" >/dev/null 2>&1 ||
    skip "$tool is not installed (scripts/bootstrap.sh installs dpkg-dev and desktop-file-utils)"
done

rm -rf "$work"
mkdir -p "$work"
if ! "$cpack" -G DEB --config "$config" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
fi
debs=("$work"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  cat "$work/cpack.log"
  echo "FAIL: cpack made ${#debs[@]} .deb files, not one"
  exit 1
fi
deb=${debs[0]}
echo "package: $deb"

# --- Control fields ----------------------------------------------------------------------------

field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local value
  value=$(field "$1")
  [ "$value" = "$2" ] || fail "$1 is '$value', not '$2'"
}
expect_field Package vk37-embed
expect_field Version "$version"
expect_field Section net
expect_field Priority optional
expect_field Architecture "$(dpkg --print-architecture)"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer '$(field Maintainer)' is not 'Name <address>'"

description=$(field Description)
synopsis=$(sed -n 1p <<<"$description")
[ -n "$synopsis" ] || fail "the description has no synopsis"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "the description has no long part"

# The names in Depends, without versions and alternatives.
depends=$(field Depends)
echo "Depends: $depends"
depends_names=$(tr ',|' '\n' <<<"$depends" | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | sort -u)
for name in libqt6core6 libqt6gui6 libqt6widgets6 libqt6network6 libc6 libstdc++6 \
  qt6-qpa-plugins fonts-noto-cjk; do
  grep -qx "$name" <<<"$depends_names" || fail "Depends lacks $name"
done
grep -q '(>=' <<<"$depends" || fail "Depends carries no versions: shlibdeps did not run"

# --- Files -------------------------------------------------------------------------------------

listing=$(dpkg-deb -c "$deb")
# Lines of dpkg-deb -c: mode owner/group size date time ./path
awk '{ print $1, $2, $6 }' <<<"$listing" >"$work/files"

expect_file() { # mode path
  grep -qx -- "$1 root/root ./$2" "$work/files" || fail "no $2 with mode $1 owned by root"
}
for program in "${programs[@]}"; do
  expect_file -rwxr-xr-x "usr/bin/$program"
done
in_bin=$(sed -n 's|^-.* \./usr/bin/||p' "$work/files" | sort)
[ "$in_bin" = "$(printf '%s\n' "${programs[@]}" | sort)" ] ||
  fail "usr/bin holds $(tr "\n" " " <<<"$in_bin")but this build has ${programs[*]}"
expect_file -rw-r--r-- usr/share/applications/vk37-embed.desktop
for size in 32 64 128 256; do
  expect_file -rw-r--r-- "usr/share/icons/hicolor/${size}x${size}/apps/vk37-embed.png"
done
for doc in README.md copyright changelog.Debian.gz; do
  expect_file -rw-r--r-- "usr/share/doc/vk37-embed/$doc"
done
# A manual page in man1 for every program but the gateway, whose page is in man8, and nothing
# else in man1.
man1_programs=()
gateway=no
for program in "${programs[@]}"; do
  if [ "$program" = vk37-smsd ]; then
    gateway=yes
    continue
  fi
  man1_programs+=("$program")
  expect_file -rw-r--r-- "usr/share/man/man1/$program.1.gz"
done
in_man=$(sed -n 's|^-.* \./usr/share/man/man1/||p' "$work/files" | sort)
[ "$in_man" = "$(printf '%s.1.gz\n' "${man1_programs[@]}" | sort)" ] ||
  fail "usr/share/man/man1 holds $(tr "\n" " " <<<"$in_man")but this build has ${man1_programs[*]}"
if [ "$gateway" = yes ]; then
  expect_file -rw-r--r-- lib/systemd/system/vk37-smsd.service
  expect_file -rw-r--r-- etc/vk37-smsd/vk37-smsd.conf
  expect_file -rw-r--r-- usr/share/man/man8/vk37-smsd.8.gz
fi

# Everything is root's, directories 0755, programs 0755, everything else 0644, and nothing
# lies outside the places the package is meant to fill.
while read -r mode owner path; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$mode" in
  d*) [ "$mode" = drwxr-xr-x ] || fail "directory $path has mode $mode" ;;
  *)
    case "$path" in
    ./usr/bin/*) [ "$mode" = -rwxr-xr-x ] || fail "$path has mode $mode" ;;
    ./usr/share/applications/* | ./usr/share/icons/hicolor/*/apps/* | \
      ./usr/share/man/man1/* | ./usr/share/doc/vk37-embed/*)
      [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode"
      ;;
    ./lib/systemd/system/vk37-smsd.service | ./etc/vk37-smsd/vk37-smsd.conf | \
      ./usr/share/man/man8/vk37-smsd.8.gz)
      [ "$gateway" = yes ] || fail "$path is in a package without vk37-smsd"
      [ "$mode" = -rw-r--r-- ] || fail "$path has mode $mode"
      ;;
    *) fail "$path is not where the package installs anything" ;;
    esac
    ;;
  esac
done <"$work/files"

# --- Contents ----------------------------------------------------------------------------------

root=$work/root
dpkg-deb -x "$deb" "$root"

desktop=$root/usr/share/applications/vk37-embed.desktop
if ! validation=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$validation" ]; then
  fail "desktop-file-validate: $validation"
fi
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$exec_program" ] || fail "the desktop entry runs '$exec_program', not in usr/bin"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/usr/share/icons/hicolor/32x32/apps/$icon.png" ] ||
  fail "the desktop entry's icon '$icon' is not in the hicolor theme"
grep -q '^Name\[zh_CN\]=' "$desktop" || fail "the desktop entry has no Chinese name"
grep -q '^Categories=.*Network;' "$desktop" || fail "the desktop entry is not in Network"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
for size in 32 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/vk37-embed.png
  read -r width height < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [ "$width $height" = "$size $size" ] || fail "the ${size}x${size} icon is ${width}x${height}"
done

changelog_top=$(gzip -dc "$root/usr/share/doc/vk37-embed/changelog.Debian.gz" | sed -n 1p)
[[ $changelog_top == "vk37-embed ($version) "* ]] ||
  fail "the changelog begins with '$changelog_top', not an entry for $version"

if command -v readelf >/dev/null 2>&1; then
  for program in "${programs[@]}"; do
    file=$root/usr/bin/$program
    [ -f "$file" ] || continue
    if grep -q '\.symtab' <<<"$(readelf -S "$file")"; then
      fail "$program is not stripped"
    fi
    if grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d "$file")"; then
      fail "$program carries a library search path"
    fi
  done
fi

# --- The gateway's unit and configuration ------------------------------------------------------

if [ "$gateway" = yes ]; then
  dpkg-deb -e "$deb" "$work/control"
  grep -qx /etc/vk37-smsd/vk37-smsd.conf "$work/control/conffiles" 2>/dev/null ||
    fail "the configuration is not a conffile"
  conf=$root/etc/vk37-smsd/vk37-smsd.conf
  # Every key commented out; the module's address is the operator's to type.
  if grep -Eq '^[[:space:]]*[a-z]' "$conf"; then
    fail "the example configuration sets $(grep -E '^[[:space:]]*[a-z]' "$conf" | head -1)"
  fi
  grep -qx '#module-host =' "$conf" || fail "the example configuration has no empty module-host"
  set +e
  "$(dirname "$0")/check_unit.sh" "$root/lib/systemd/system/vk37-smsd.service" \
    "$root/usr/bin/vk37-smsd" "$root/usr/share/man"
  unit_status=$?
  set -e
  case $unit_status in
  0) ;;
  77) echo "the unit was not checked (see above)" ;;
  *) fail "the unit does not pass check_unit.sh" ;;
  esac
fi

# --- lintian -----------------------------------------------------------------------------------

if [ -n "$lintian" ] && [ -x "$lintian" ]; then
  if ! lintian_output=$("$lintian" --fail-on error "$deb" 2>&1); then
    fail "lintian reports errors"
  fi
  echo "lintian:"
  echo "${lintian_output:-  (nothing)}"
else
  echo "lintian is not installed: not run"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the package holds what it should"
