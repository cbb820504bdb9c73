#!/usr/bin/env bash
# quorvia-cli convert over many small files: the time to the first prepared row and to the first
# finished output (the batch starts while the rest are still prepared), when the last file was
# prepared, and the total, wall and CPU, with the peak resident memory, for FILES copies of a
# 1 s 160x120 clip (hard links of one generated file) given on stdin with --files-from -; and the
# machine's load around the run (others may be using its cores).
#
#   bench/cli_many_bench.sh [BUILD_DIR]            (default: build; FILES=10000)
#   FILES=2000 bench/cli_many_bench.sh
#   LIMIT=60 bench/cli_many_bench.sh               stopped (SIGINT) after 60 s: what it did by then
#   SKIP=1 bench/cli_many_bench.sh                 every output there already, --if-exists skip:
#                                                  the adding alone (probe, prepare, report)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
files=${FILES:-10000}
cli=$build/app/quorvia-cli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=r=44100 -t 1 \
  -c:v libx264 -c:a aac -shortest "$work/clip.mp4"
python3 -c 'import os, sys
for i in range(1, int(sys.argv[2]) + 1): os.link(sys.argv[1] + "/clip.mp4", "%s/in/clip%d.mp4" % (sys.argv[1], i))' \
  "$work" "$files"
skip=()
if [ -n "${SKIP:-}" ]; then
  python3 -c 'import sys
for i in range(1, int(sys.argv[2]) + 1): open("%s/out/clip%d_(new).mp4" % (sys.argv[1], i), "w").close()' \
    "$work" "$files"
  skip=(--if-exists skip)
fi
limit=()
[ -n "${LIMIT:-}" ] && limit=(timeout -s INT "$LIMIT")
load0=$(cut -d' ' -f1 /proc/loadavg)
start=$EPOCHREALTIME
# A stopped run (Ctrl-C) still reports what it did.
find "$work/in" -name '*.mp4' -print0 |
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "${limit[@]}" "$cli" convert "${skip[@]}" --profile "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio" \
    --lang en --output "$work/out" --json --files-from - --null 2>/dev/null |
  while IFS= read -r line; do
    case $line in
      *'"event":"prepared"'*)
        [ -e "$work/firstrow" ] || echo "$EPOCHREALTIME" >"$work/firstrow"
        echo "$EPOCHREALTIME" >"$work/lastrow" ;;
      *'"event":"skipped"'*)
        [ -e "$work/firstrow" ] || echo "$EPOCHREALTIME" >"$work/firstrow"
        echo "$EPOCHREALTIME" >"$work/lastrow" ;;
      *'"event":"finished"'*)
        [ -e "$work/first" ] || echo "$EPOCHREALTIME" >"$work/first" ;;
      *'"event":"end"'*) echo "$line" >"$work/end" ;;
    esac
  done || true
# (a stopped run's status line comes first)
read -r wall user sys peak < <(tail -n 1 "$work/time")
since() {
  if [ -e "$1" ]; then awk -v a="$(cat "$1")" -v b="$start" 'BEGIN { printf "%.2f s", a - b }'
  else echo "none"; fi
}
echo "files: $files  first row after: $(since "$work/firstrow")  first output after: $(since "$work/first")  last row after: $(since "$work/lastrow")"
echo "total: ${wall} s  CPU: user ${user} s + sys ${sys} s  peak memory: $((peak / 1024)) MB  load average: ${load0} before, $(cut -d' ' -f1 /proc/loadavg) after"
echo "end: $(cat "$work/end" 2>/dev/null)"
