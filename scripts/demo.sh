#!/usr/bin/env bash
# Builds kivo, kivo-host and the line emulator (installing only what Debian lacks for them),
# then starts kivo-host serving a sample directory and runs kivo in the foreground, the two joined
# by the benchmark's line emulator paced at 115200 bit/s, as a serial cable would be (a 256 KiB
# download takes about 23 s, at about 11,100 bytes a second, and ESC can abort it). Type DIR,
# DOWNLOAD <name> or UPLOAD NOTES.TXT at the host's prompt; ESC ends kivo, and the host and the
# line with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --demo
demo=build-demo/demo
mkdir -p "$demo/host" "$demo/terminal"
# The demo's own build: the three programs and nothing of the tests, quietly, with the log kept.
echo "building kivo, kivo-host and the line emulator (log: $demo/build.log) ..."
{ cmake -S . -B build-demo -DKIVO_TESTS=OFF -DCMAKE_BUILD_TYPE=Release &&
  cmake --build build-demo -j"$(nproc)" --target kivo kivo-host lineemu; } >"$demo/build.log" 2>&1 ||
  { tail -20 "$demo/build.log" >&2; echo "the build failed; see $demo/build.log" >&2; exit 1; }
if [ ! -f "$demo/host/README.TXT" ]; then
  printf 'Files on this host can be fetched with DOWNLOAD <name>.\r\n' > "$demo/host/README.TXT"
  head -c 262144 /dev/urandom > "$demo/host/RANDOM.BIN"
  for i in $(seq 1 2000); do echo "Line $i of a text file sent over the B protocol."; done \
    > "$demo/host/TEXT.TXT"
fi
# Something for UPLOAD NOTES.TXT to send, in kivo's own folder.
[ -f "$demo/terminal/NOTES.TXT" ] ||
  for i in $(seq 1 200); do echo "Note $i, written on the terminal's side and uploaded to the host."; done \
    > "$demo/terminal/NOTES.TXT"

line_out=$(mktemp)
build-demo/bench/lineemu --rate 115200 --persist --quiet >"$line_out" 2>"$demo/line.log" &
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

build-demo/host/kivo-host --line "$host_side" --dir "$demo/host" >/dev/null 2>"$demo/host.log" &
host_pid=$!

echo "kivo-host serves $demo/host over a 115200 bit/s line; downloads land in $demo/terminal,"
echo "which holds NOTES.TXT for UPLOAD NOTES.TXT."
cd "$demo/terminal"
../../platform/linux/kivo --com1 "$terminal_side" FULL 1 115200
