#!/usr/bin/env bash
# Builds everything, then starts kivo-host serving a sample directory and runs kivo in the
# foreground, the two joined by the benchmark's line emulator paced at 115200 bit/s, as a serial
# cable would be (a 256 KiB download takes about 23 s, at about 11,100 bytes a second, and ESC
# can abort it). Type DIR, DOWNLOAD <name> or UPLOAD <name> at the host's prompt; ESC ends kivo,
# and the host and the line with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target kivo kivo-host lineemu

demo=build/demo
mkdir -p "$demo/host" "$demo/terminal"
if [ ! -f "$demo/host/README.TXT" ]; then
  printf 'Files on this host can be fetched with DOWNLOAD <name>.\r\n' > "$demo/host/README.TXT"
  head -c 262144 /dev/urandom > "$demo/host/RANDOM.BIN"
  for i in $(seq 1 2000); do echo "Line $i of a text file sent over the B protocol."; done \
    > "$demo/host/TEXT.TXT"
fi

line_out=$(mktemp)
build/bench/lineemu --rate 115200 --persist --quiet >"$line_out" 2>"$demo/line.log" &
line_pid=$!
host_pid=
trap 'kill $host_pid "$line_pid" 2>/dev/null || true; rm -f "$line_out"' EXIT
for _ in $(seq 1 50); do
  [ "$(wc -l <"$line_out")" -ge 2 ] && break
  sleep 0.1
done
terminal_side=$(sed -n 1p "$line_out")
host_side=$(sed -n 2p "$line_out")
[ -n "$host_side" ] || { echo "lineemu did not start; see $demo/line.log" >&2; exit 1; }

build/host/kivo-host --line "$host_side" --dir "$demo/host" >/dev/null 2>"$demo/host.log" &
host_pid=$!

echo "kivo-host serves $demo/host over a 115200 bit/s line; downloads land in $demo/terminal."
cd "$demo/terminal"
../../platform/linux/kivo --com1 "$terminal_side" FULL 1 115200
