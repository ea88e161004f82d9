#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test KIVO. Safe to run again.
# --demo: only what kivo, kivo-host and the line emulator need to build (scripts/demo.sh).
set -euo pipefail
demo_packages=(build-essential cmake g++ pkg-config libtelnet-dev)
packages=(build-essential cmake g++ clang libclang-rt-14-dev clang-format libgtest-dev libgmock-dev python3
          g++-multilib dosbox lrzsz ckermit gkermit
          pkg-config libtelnet-dev ser2net socat  # telnet lines, and the real peers of their tests
          dpkg-dev lintian groff-base man-db)  # the package: dpkg-shlibdeps, its checks, man
[ "${1:-}" = "--demo" ] && packages=("${demo_packages[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
