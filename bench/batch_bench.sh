#!/usr/bin/env bash
# A batch of 720p files through `quorvia-cli convert` (the batch runner: as many jobs at once as
# the cores and the memory allow, codec threads shared out) against the ffmpeg program on the same
# files with the same settings, run as a plain shell loop (one after another, each with its own
# thread choice) and two at a time (xargs -P 2).
#
# Profile: "MP4 H.264 720p" (H.264 4000 kbit/s, AAC 160 kbit/s 48 kHz stereo, MP4). The peer gets
# exactly the x264 settings that our output carries in its x264 SEI (read from a first conversion
# by bench/x264_sei_params.py), so both sides encode alike whatever the profile asks.
#
# Each figure is the median of RUNS (default 3) runs, each run timing every side back to back:
# wall time, CPU time (user + system, all processes), the cores busy on average (CPU time over
# wall time), and peak resident memory (of the one convert process; for ffmpeg the largest single
# process, and for two at a time twice that as the bound of two overlapping processes). Goal: our
# batch at least as fast as the faster peer. On a machine shared with other work the wall times
# follow each side's share of the CPU (more threads get more of it); the CPU times do not.
#
#   bench/batch_bench.sh [BUILD_DIR]           (default: build; needs quorvia-cli and qv-fixture)
#   FILES=12 SECONDS_EACH=10 RUNS=3 KEEP=1 bench/batch_bench.sh
#   OTHER=OTHER_BUILD_DIR bench/batch_bench.sh  (also times that build's quorvia-cli in each run)
#   PEER_LOOP=0 bench/batch_bench.sh            (without the one-at-a-time peer)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cli=$build/app/quorvia-cli
fixture=$build/tests/bin/qv-fixture
runs=${RUNS:-3}
files=${FILES:-12}
seconds=${SECONDS_EACH:-10}
[ -x "$cli" ] && [ -x "$fixture" ] || { echo "build quorvia-cli and qv-fixture first" >&2; exit 1; }
other=${OTHER:+$OTHER/app/quorvia-cli}
[ -z "$other" ] || [ -x "$other" ] || { echo "no $other" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed as the peer" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "work folder: $work"; fi

echo "building $files sources of ${seconds} s, 1280x720 25 fps H.264/AAC..."
mkdir -p "$work/src"
"$fixture" -c mp4 --video-codec libx264 --audio-codec aac -s 1280x720 -r 25 -d "$seconds" \
  -o "$work/src/clip01.mp4" >/dev/null
for i in $(seq -w 2 "$files"); do cp "$work/src/clip01.mp4" "$work/src/clip$i.mp4"; done
sources=("$work"/src/*.mp4)

profile="MP4 H.264 720p - HD video in 1280x720; H.264 video, AAC audio"
mkdir -p "$work/probe"
"$cli" convert --profile "$profile" --lang en --output "$work/probe" "${sources[0]}" >/dev/null
x264=$(python3 "$here/bench/x264_sei_params.py" "$work/probe"/*)
echo "x264 settings of our output, given to the peer: $x264"
peer_args="-c:v libx264 -b:v 4000k -x264-params $x264 -s 1280x720 -c:a aac -b:a 160k -ar 48000 -ac 2"

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One timed command: appends "seconds kilobytes cpu-seconds" to the file $1.
timed() {
  local into=$1
  shift
  if ! /usr/bin/time -f "%e %M %U %S" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$work/run.log" >&2
    exit 1
  fi
  awk '{ printf "%s %s %.2f\n", $1, $2, $3 + $4 }' "$work/time.txt" >>"$into"
}

# The ffmpeg runs: every file, P at a time; appends "seconds peak-kilobytes-of-one-process
# cpu-seconds-of-all".
peer_batch() {
  local parallel=$1 into=$2
  rm -rf "$work/peer" && mkdir -p "$work/peer"
  : >"$work/peer-mem.txt"
  local start end
  start=$(date +%s.%N)
  printf '%s\n' "${sources[@]}" | xargs -P "$parallel" -I{} sh -c \
    '/usr/bin/time -f "%M %U %S" -a -o "$0/peer-mem.txt" ffmpeg -nostdin -hide_banner -v error -y \
       -i "$1" $2 "$0/peer/$(basename "$1")"' "$work" {} "$peer_args"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" '{ if ($1 > m) m = $1; c += $2 + $3 }
    END { printf "%.2f %d %.2f\n", e - s, m, c }' "$work/peer-mem.txt" >>"$into"
}

: >"$work/ours.txt"
: >"$work/other.txt"
: >"$work/loop.txt"
: >"$work/two.txt"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$runs"); do
  echo "run $r of $runs..."
  rm -rf "$work/ours" && mkdir -p "$work/ours"
  timed "$work/ours.txt" "$cli" convert --profile "$profile" --lang en --output "$work/ours" \
    "${sources[@]}"
  peer_batch 2 "$work/two.txt"
  if [ -n "$other" ]; then
    rm -rf "$work/ours" && mkdir -p "$work/ours"
    timed "$work/other.txt" "$other" convert --profile "$profile" --lang en --output "$work/ours" \
      "${sources[@]}"
  fi
  [ "${PEER_LOOP:-1}" = 0 ] || peer_batch 1 "$work/loop.txt"
  echo "  load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

report() {
  local label=$1 file=$2 factor=$3
  local t m c b
  t=$(cut -d' ' -f1 "$file" | median)
  m=$(cut -d' ' -f2 "$file" | median)
  c=$(cut -d' ' -f3 "$file" | median)
  b=$(awk '{ print $3 / $1 }' "$file" | median)
  awk -v l="$label" -v t="$t" -v m="$m" -v f="$factor" -v c="$c" -v b="$b" 'BEGIN {
    printf "%-28s %8.2f s   cpu %8.2f s   cores busy %4.2f   peak %8.1f MB\n", l, t, c, b,
      m * f / 1024 }'
}
echo "$files files of ${seconds} s 720p, median of $runs runs ($(nproc) cores):"
report "quorvia-cli convert" "$work/ours.txt" 1
[ -z "$other" ] || report "quorvia-cli convert (OTHER)" "$work/other.txt" 1
[ ! -s "$work/loop.txt" ] || report "ffmpeg, shell loop" "$work/loop.txt" 1
report "ffmpeg, two at a time" "$work/two.txt" 2
ours=$(cut -d' ' -f1 "$work/ours.txt" | median)
best=$( ([ ! -s "$work/loop.txt" ] || cut -d' ' -f1 "$work/loop.txt" | median
         cut -d' ' -f1 "$work/two.txt" | median) | sort -g | head -1)
awk -v o="$ours" -v b="$best" 'BEGIN {
  printf "ours / faster peer: x%.3f %s\n", o / b, (o <= b * 1.0 ? "ok" : "SLOWER") }'
# On a shared machine the load changes between runs: the ratio within each run (the sides timed
# back to back) says more than the ratio of the medians.
paste -d' ' "$work/ours.txt" "$work/two.txt" | awk '{ print $1 / $4 }' | median |
  awk '{ printf "ours / two at a time, median of the ratios within a run: x%.3f\n", $1 }'
if [ -n "$other" ]; then
  paste -d' ' "$work/ours.txt" "$work/other.txt" | awk '{ print $1 / $4 }' | median |
    awk '{ printf "ours / OTHER, median of the ratios within a run: x%.3f\n", $1 }'
fi
