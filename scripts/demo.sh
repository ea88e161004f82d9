#!/usr/bin/env bash
# Builds everything, then starts kivo-host on a pseudo-terminal serving a sample directory and
# runs kivo attached to it in the foreground. Type DIR, DOWNLOAD <name> or UPLOAD <name> at the
# host's prompt; ESC ends kivo, and the host with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target kivo kivo-host

demo=build/demo
mkdir -p "$demo/host" "$demo/terminal"
if [ ! -f "$demo/host/README.TXT" ]; then
  printf 'Files on this host can be fetched with DOWNLOAD <name>.\r\n' > "$demo/host/README.TXT"
  head -c 262144 /dev/urandom > "$demo/host/RANDOM.BIN"
  for i in $(seq 1 2000); do echo "Line $i of a text file sent over the B protocol."; done \
    > "$demo/host/TEXT.TXT"
fi

host_out=$(mktemp)
build/host/kivo-host --pty --dir "$demo/host" >"$host_out" 2>"$demo/host.log" &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true; rm -f "$host_out"' EXIT
for _ in $(seq 1 50); do
  line=$(head -n 1 "$host_out" 2>/dev/null || true)
  [ -n "$line" ] && break
  sleep 0.1
done
[ -n "$line" ] || { echo "kivo-host did not start; see $demo/host.log" >&2; exit 1; }

echo "kivo-host serves $demo/host on $line; downloads land in $demo/terminal."
cd "$demo/terminal"
../../platform/linux/kivo --com1 "$line" FULL 1 115200
