#!/usr/bin/env bash
# The preview player against ffplay on a 30 s 1280x720 H.264/AAC file, both into 200x150 with
# SDL's dummy audio driver:
#   CPU seconds per second of playback (quorvia-cli play vs ffplay -autoexit in a 200x150 window
#   under Xvfb), time from Open to the first picture, time from a seek to the first picture from
#   there, and the picture-to-sound offset over the whole file.
# Usage: bench/player_bench.sh [BUILD_DIR] [RUNS]     (needs Xvfb, ffplay and /usr/bin/time)
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-3}
CLI=$BUILD/app/quorvia-cli
FIX=$BUILD/tests/bin/qv-fixture
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"; [ -n "${XPID:-}" ] && kill "$XPID" 2>/dev/null || true' EXIT
export SDL_AUDIODRIVER=dummy

CLIP=$WORK/hd.mp4
"$FIX" -c mp4 -s 1280x720 -r 25 -d 30 -o "$CLIP" >/dev/null
echo "file: 30 s 1280x720 25 fps H.264 + AAC 44.1 kHz stereo"

cpu() {  # prints user+sys seconds of one run of "$@"
  /usr/bin/time -f "%U %S %e" -o "$WORK/t" "$@" >"$WORK/out" 2>"$WORK/err" || true
  awk '{printf "%.2f %.2f\n", $1 + $2, $3}' "$WORK/t"
}

DISP=:$((90 + RANDOM % 100))
Xvfb "$DISP" -screen 0 1024x768x24 >/dev/null 2>&1 &
XPID=$!
sleep 1

echo
echo "run  ours cpu-s  ours wall-s  ffplay cpu-s  ffplay wall-s"
for i in $(seq "$RUNS"); do
  read -r oc ow < <(cpu "$CLI" play "$CLIP" --surface 200x150)
  read -r fc fw < <(DISPLAY=$DISP cpu ffplay -autoexit -x 200 -y 150 -loglevel quiet "$CLIP")
  printf "%3d  %11s  %11s  %12s  %13s\n" "$i" "$oc" "$ow" "$fc" "$fw"
  echo "$oc $fc" >>"$WORK/cpu"
done
awk '{o += $1; f += $2} END {printf "mean CPU s per s of playback: ours %.3f, ffplay %.3f\n", o / NR / 30, f / NR / 30}' "$WORK/cpu"

echo
for i in $(seq "$RUNS"); do
  "$CLI" play "$CLIP" --pictures >"$WORK/p$i" 2>/dev/null
  "$CLI" play "$CLIP" --pictures --seek 15 >"$WORK/s$i" 2>/dev/null
done
for i in $(seq "$RUNS"); do
  awk '$2 == "picture" {print "open -> first picture: " $1 " ms"; exit}' "$WORK/p$i"
  awk '$2 == "seek" {t = $1; target = $3} $2 == "picture" && t != "" && $3 >= target - 1000000 {
         print "seek -> first picture from there: " $1 - t " ms (picture at " $3 / 1e6 " s)"; exit}' "$WORK/s$i"
  awk '$2 == "picture" && $4 != "-" {n++; d = $4 < 0 ? -$4 : $4; if (d > m) m = d; s += d;
         if (d > 40000) over++}
       END {printf "picture-to-sound offset: mean |offset| %.1f ms, max %.1f ms, %d of %d pictures beyond 40 ms\n",
            s / n / 1000, m / 1000, over, n}' "$WORK/p$i"
done
