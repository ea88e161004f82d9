#!/usr/bin/env bash
# Builds the Debian package as a packager would: a Release build without the tests and with
# warnings left as warnings (a packager's compiler may add some), then `cpack -G DEB`, then
# lintian, which must find no error. Prints the package's path last.
#   scripts/package.sh [BUILD_DIR]   (default build-package)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-package}"
scripts/setup.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_WERROR=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
rm -f "$dir"/kivo_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/kivo_*.deb)
lintian --fail-on error "$deb"  # its tags on stdout; an error ends this script
echo "$deb"
