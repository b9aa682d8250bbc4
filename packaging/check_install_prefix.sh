#!/usr/bin/env bash
# Installs this build tree into a fresh prefix as a user, as `cmake --install BUILD --prefix DIR`
# does, and checks that every file went under the prefix: the install's manifest names nothing
# outside it, and the gateway's unit and configuration are there.
# Usage: check_install_prefix.sh CMAKE BUILD_DIR WORK_DIR WITH_GATEWAY(yes|no)
# As root the installation runs as the user nobody, for whom a path outside the prefix cannot be
# written, so a stray destination fails as it would for a user.
set -euo pipefail
cmake=$1 build=$2 work=$3 gateway=$4

fail() { echo "check_install_prefix: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
# The top install script writes its manifest into the build tree; a copy of it writes the
# manifest beside the prefix instead, and includes the build tree's other scripts, read only.
sed "s|file(WRITE \"$build/\${CMAKE_INSTALL_MANIFEST}\"|file(WRITE \"$work/\${CMAKE_INSTALL_MANIFEST}\"|" \
  "$build/cmake_install.cmake" > "$work/cmake_install.cmake"
grep -q "file(WRITE \"$work/" "$work/cmake_install.cmake" ||
  fail "cannot find where $build/cmake_install.cmake writes its manifest"

as_user=()
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
fi
# No DESTDIR: the prefix alone decides where the files go.
if ! (cd "$work" && env -u DESTDIR "${as_user[@]}" "$cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
      -P "$work/cmake_install.cmake") > "$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "the install into $prefix failed"
fi

[ -s "$work/install_manifest.txt" ] || fail "the install wrote no manifest"
outside=$(grep -v "^$prefix/" "$work/install_manifest.txt" || true)
[ -z "$outside" ] || fail "installed outside the prefix $prefix:
$outside"

expect() {
  grep -qx -- "$prefix/$1" "$work/install_manifest.txt" || fail "the manifest lacks $prefix/$1"
  [ -f "$prefix/$1" ] || fail "$prefix/$1 was not installed"
}
expect bin/vk37-embed
expect bin/vk37-sms
expect share/man/man1/vk37-sms.1.gz
if [ "$gateway" = yes ]; then
  expect bin/vk37-smsd
  expect lib/systemd/system/vk37-smsd.service
  expect etc/vk37-smsd/vk37-smsd.conf
fi
echo "check_install_prefix: $(wc -l < "$work/install_manifest.txt") files, all under $prefix"
rm -rf "$work"
