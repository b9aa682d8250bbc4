#!/usr/bin/env bash
# Builds the Debian package from a Release build in build/package and prints its path.
# Install it with: sudo apt-get install ./<that path>   (apt pulls in what it depends on)
#
#   JOBS=N   parallel jobs of the build (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[0-9]+$ ]] || [ "$jobs" -lt 1 ]; then
  echo "package.sh: JOBS takes a whole number from 1, not '$jobs'" >&2
  exit 2
fi

scripts/bootstrap.sh --package
cmake --preset package
cmake --build --preset package --parallel "$jobs"

rm -f build/package/vk37-embed_*.deb
cpack --preset package | tee build/package/cpack.log
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' build/package/cpack.log)
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "package.sh: cpack did not say which package it made (see above)." >&2
  exit 1
fi

if command -v lintian >/dev/null 2>&1; then
  echo "package.sh: lintian:"
  lintian --fail-on error "$deb" || {
    echo "package.sh: lintian reports errors on $deb" >&2
    exit 1
  }
fi
echo "$deb"
