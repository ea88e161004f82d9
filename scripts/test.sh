#!/usr/bin/env bash
# Builds KIVO with warnings as errors and runs every test. --sanitize: an ASan+UBSan build; --tsan: a ThreadSanitizer
# build. Each kind builds in a directory of its own. --fast: the unit tier alone (ctest -L unit), in the normal build,
# building only what it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-normal}"
case "$kind" in
  normal|"") dir=build; flags=(-DKIVO_WERROR=ON) ;;
  --fast) dir=build; flags=(-DKIVO_WERROR=ON) ;;
  --sanitize) dir=build-asan; flags=(-DKIVO_WERROR=ON -DKIVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan) dir=build-tsan; flags=(-DKIVO_WERROR=ON -DKIVO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: $0 [--fast|--sanitize|--tsan]" >&2; exit 2 ;;
esac
scripts/setup.sh
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
if [ "$kind" = --fast ]; then
  cmake --build "$dir" -j"$(nproc)" --target kivo_unit_tests
  cd "$dir"
  exec ctest --output-on-failure -j"$jobs" --timeout 120 -L '^unit$'
fi
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$jobs" --timeout 600
