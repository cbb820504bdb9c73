#!/bin/bash
# Start-up of the window with each shipped profile set, under Xvfb:
#   bench/window_start_bench.sh [BUILD_DIR] [RUNS]
# 1. In-process: process start to a shown window whose event loop has turned (quorvia-startbench),
#    median of RUNS, with the CPU time used so far and peak resident memory.
# 2. The real program: spawn to a viewable window, as seen from outside (xwininfo polling).
# 3. How often start-up opens each profile file (strace): every file must be read once.
set -euo pipefail
build=${1:-build}
runs=${2:-9}
app=$build/app
cmake --build "$build" --target quorvia quorvia-startbench >/dev/null

tmp=$(mktemp -d)
trap 'kill $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
exec 5<> "$tmp/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$tmp/display") XDG_RUNTIME_DIR=$tmp HOME=$tmp
for _ in $(seq 100); do xwininfo -root >/dev/null 2>&1 && break; sleep 0.05; done

# A program folder of its own, so that the real config.ini and log stay untouched.
mkdir -p "$tmp/app/data"
cp "$app/quorvia" "$tmp/app/"
ln -s "$(realpath "$app/images")" "$tmp/app/images"
ln -s "$(realpath "$app/translations")" "$tmp/app/translations"
ln -s "$(realpath "$app/data/Profiles")" "$tmp/app/data/Profiles"

# (grep reads the whole listing: with pipefail, an early exit would fail the pipe.)
window_up() { xwininfo -root -tree 2>/dev/null | grep -c '"Quorvia Video Converter"' >/dev/null; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for lang in zh en; do
  : > "$tmp/r"
  for _ in $(seq "$runs"); do
    "$build/bench/quorvia-startbench" "$tmp/app" "$lang" >> "$tmp/r"
  done
  wall=$(sed 's/.*wall_ms=\([0-9.]*\).*/\1/' "$tmp/r" | median)
  win=$(sed 's/.*window_ms=\([0-9.]*\).*/\1/' "$tmp/r" | median)
  cpu=$(sed 's/.*cpu_ms=\([0-9.]*\).*/\1/' "$tmp/r" | median)
  rss=$(sed 's/.*rss_kb=\([0-9]*\).*/\1/' "$tmp/r" | median)
  echo "in-process $lang: process start to responsive window ${wall} ms (from main ${win} ms)," \
       "CPU ${cpu} ms, peak RSS ${rss} kB (median of $runs)"
done

for lang in zh_CN.UTF-8 C.UTF-8; do
  : > "$tmp/r"
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    LANG=$lang LC_ALL=$lang "$tmp/app/quorvia" >/dev/null 2>&1 &
    pid=$!
    until window_up; do sleep 0.002; done
    end=$(date +%s%N)
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    kill -TERM $pid; wait $pid || true
    echo "$(( (end - start) / 1000000 )) $rss" >> "$tmp/r"
  done
  echo "program $lang: spawn to mapped window $(cut -d' ' -f1 "$tmp/r" | median) ms, RSS $(cut -d' ' -f2 "$tmp/r" | median) kB (median of $runs)"
done

if command -v strace >/dev/null; then
  for lang in zh_CN.UTF-8 C.UTF-8; do
    LANG=$lang LC_ALL=$lang strace -f -e trace=openat -o "$tmp/trace" "$tmp/app/quorvia" >/dev/null 2>&1 &
    pid=$!
    until window_up; do sleep 0.01; done
    sleep 0.5
    kill -TERM "$(pgrep -P $pid)"; wait $pid || true
    grep -o '"[^"]*\.pf"' "$tmp/trace" | sort | uniq -c | awk '{n++; if ($1 > max) max = $1} END {printf "%d profile files opened, at most %d time(s) each\n", n, max}' | sed "s/^/profile reads $lang: /"
  done
fi
