#!/usr/bin/env bash
# Times `quorvia-cli transcode` against ffmpeg given the same settings, on three workloads:
#   (a) 20 s of 1080p30 H.264/AAC MP4 -> 640x360 libx264 800 kbit/s, AAC 128 kbit/s 44.1 kHz
#       stereo, MP4
#   (b) 20 s of 720p25 MPEG-4/MP3 AVI -> 512x288 MPEG-4 with the DIVX tag, MP3 128 kbit/s, AVI
#   (c) 3 minutes of 48 kHz stereo WAV -> MP3 128 kbit/s
# Runs alternate between the two programs; each figure is the median of RUNS (default 5) runs:
# wall time and peak resident memory (/usr/bin/time, package "time"). Goal: wall time within
# 1.05 of ffmpeg's, peak memory within 1.25.
#
# Then four copies of workload (b) through the engine component: all four at once (Start(4))
# against one after another (Start(0)).
#
#   bench/transcode_bench.sh [BUILD_DIR]   (default: build; needs quorvia-cli and qv-fixture)
#   RUNS=3 KEEP=1 bench/transcode_bench.sh  (fewer runs; keep the work folder)
#   PEER_THREADS=1 bench/transcode_bench.sh (ffmpeg's decoders and encoders on one thread each,
#                                           as the engine's jobs run them; default: its own choice)
#   JOBS=0 bench/transcode_bench.sh          (leave out the four-job part)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cli=$build/app/quorvia-cli
fixture=$build/tests/bin/qv-fixture
runs=${RUNS:-5}
[ -x "$cli" ] && [ -x "$fixture" ] || { echo "build quorvia-cli and qv-fixture first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed as the peer" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "work folder: $work"; fi

echo "building the sources..."
"$fixture" -c mp4 --video-codec libx264 --audio-codec aac -s 1920x1080 -r 30 -d 20 \
  -o "$work/a.mp4" >/dev/null
"$fixture" -c avi --video-codec mpeg4 --audio-codec libmp3lame -s 1280x720 -r 25 -d 20 \
  -o "$work/b.avi" >/dev/null
"$fixture" -c wav --video-codec none --audio-codec pcm_s16le --sample-rate 48000 --channels 2 \
  -d 180 -o "$work/c.wav" >/dev/null

# One timed run: prints "seconds kilobytes"; fails loudly when the program fails.
timed() {
  local log=$work/run.log
  if ! /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$log" >&2
    exit 1
  fi
  cat "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# label, our arguments (without the program), ffmpeg arguments (without the program)
compare() {
  local label=$1 ours=$2 peer=$3
  if [ -n "${PEER_THREADS:-}" ]; then
    peer="-threads $PEER_THREADS ${peer/ -c:/ -threads $PEER_THREADS -c:}"
  fi
  : >"$work/ours.txt"
  : >"$work/peer.txt"
  for _ in $(seq 1 "$runs"); do
    # shellcheck disable=SC2086
    timed "$cli" transcode $ours >>"$work/ours.txt"
    # shellcheck disable=SC2086
    timed ffmpeg -nostdin -hide_banner -v error -y $peer >>"$work/peer.txt"
  done
  local ot om pt pm
  ot=$(cut -d' ' -f1 "$work/ours.txt" | median)
  om=$(cut -d' ' -f2 "$work/ours.txt" | median)
  pt=$(cut -d' ' -f1 "$work/peer.txt" | median)
  pm=$(cut -d' ' -f2 "$work/peer.txt" | median)
  awk -v l="$label" -v ot="$ot" -v om="$om" -v pt="$pt" -v pm="$pm" 'BEGIN {
    tr = pt > 0 ? ot / pt : 0; mr = pm > 0 ? om / pm : 0
    printf "%-4s ours %7.2f s %8.1f MB | ffmpeg %7.2f s %8.1f MB | time x%.3f %s  memory x%.3f %s\n",
      l, ot, om / 1024, pt, pm / 1024, tr, (tr <= 1.05 ? "ok" : "OVER"), mr, (mr <= 1.25 ? "ok" : "OVER")
  }'
}

echo "median of $runs runs, alternating:"
compare "(a)" \
  "-i $work/a.mp4 -vcodec libx264 -s 640x360 -b 800000 -acodec aac -ab 128000 -ar 44100 -ac 2 -y $work/a-ours.mp4" \
  "-i $work/a.mp4 -c:v libx264 -s 640x360 -b:v 800k -c:a aac -b:a 128k -ar 44100 -ac 2 $work/a-peer.mp4"
compare "(b)" \
  "-i $work/b.avi -vcodec mpeg4 -vtag DIVX -s 512x288 -acodec libmp3lame -ab 128000 -y $work/b-ours.avi" \
  "-i $work/b.avi -c:v mpeg4 -vtag DIVX -s 512x288 -c:a libmp3lame -b:a 128k $work/b-peer.avi"
compare "(c)" \
  "-i $work/c.wav -acodec libmp3lame -ab 128000 -y $work/c-ours.mp3" \
  "-i $work/c.wav -c:a libmp3lame -b:a 128k $work/c-peer.mp3"

[ "${JOBS:-1}" = 0 ] && exit 0
echo "four jobs of (b) through the component:"
for parallel in 4 0; do
  : >"$work/jobs.txt"
  for _ in $(seq 1 "$runs"); do
    timed "$cli" transcode --jobs 4 --parallel "$parallel" -i "$work/b.avi" -vcodec mpeg4 \
      -vtag DIVX -s 512x288 -acodec libmp3lame -ab 128000 -y "$work/jobs.avi" >>"$work/jobs.txt"
  done
  t=$(cut -d' ' -f1 "$work/jobs.txt" | median)
  m=$(cut -d' ' -f2 "$work/jobs.txt" | median)
  awk -v p="$parallel" -v t="$t" -v m="$m" \
    'BEGIN { printf "Start(%d)  %7.2f s %8.1f MB\n", p, t, m / 1024 }'
done
