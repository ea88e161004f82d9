#!/usr/bin/env bash
# Builds KIVO with warnings as errors and runs every test. --sanitize: an ASan+UBSan build; --tsan: a ThreadSanitizer
# build. Each kind builds in a directory of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-normal}"
case "$kind" in
  normal|"") dir=build; flags=(-DKIVO_WERROR=ON) ;;
  --sanitize) dir=build-asan; flags=(-DKIVO_WERROR=ON -DKIVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  --tsan) dir=build-tsan; flags=(-DKIVO_WERROR=ON -DKIVO_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "usage: $0 [--sanitize|--tsan]" >&2; exit 2 ;;
esac
scripts/setup.sh
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
cd "$dir"
ctest --output-on-failure -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" --timeout 600
