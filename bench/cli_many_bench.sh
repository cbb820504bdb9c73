#!/usr/bin/env bash
# quorvia-cli convert over many small files: the time to the first prepared row and to the first
# finished output (the batch starts while the rest are still prepared), when the last file was
# prepared, and the total, wall and CPU, with the peak resident memory, for FILES copies of a
# 1 s 160x120 clip (hard links of one generated file) given on stdin with --files-from -; and the
# machine's load around the run (others may be using its cores).
#
#   bench/cli_many_bench.sh [BUILD_DIR]            (default: build; FILES=10000)
#   FILES=2000 bench/cli_many_bench.sh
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
load0=$(cut -d' ' -f1 /proc/loadavg)
start=$(date +%s.%N)
# A stopped run (Ctrl-C) still reports what it did.
find "$work/in" -name '*.mp4' -print0 |
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    "$cli" convert --profile "MP4 MPEG-4 (320x240) - For players that play MP4; MPEG-4 video, AAC audio" \
    --lang en --output "$work/out" --json --files-from - --null 2>/dev/null |
  while IFS= read -r line; do
    case $line in
      *'"event":"prepared"'*)
        [ -e "$work/firstrow" ] || echo "$(date +%s.%N)" >"$work/firstrow"
        echo "$(date +%s.%N)" >"$work/lastrow" ;;
      *'"event":"finished"'*)
        [ -e "$work/first" ] || echo "$(date +%s.%N)" >"$work/first" ;;
      *'"event":"end"'*) echo "$line" >"$work/end" ;;
    esac
  done || true
read -r wall user sys peak <"$work/time"
since() { awk -v a="$(cat "$1" 2>/dev/null || echo 0)" -v b="$start" 'BEGIN { printf "%.2f", a - b }'; }
echo "files: $files  first row after: $(since "$work/firstrow") s  first output after: $(since "$work/first") s  last row after: $(since "$work/lastrow") s"
echo "total: ${wall} s  CPU: user ${user} s + sys ${sys} s  peak memory: $((peak / 1024)) MB  load average: ${load0} before, $(cut -d' ' -f1 /proc/loadavg) after"
echo "end: $(cat "$work/end" 2>/dev/null)"
