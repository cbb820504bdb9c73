#!/usr/bin/env bash
# What several audio tracks and subtitles cost a conversion, through `quorvia-cli convert`:
#   (a) a 720p25 film of 2 audio tracks and 2 text subtitles against the same film with one
#       audio track, "MKV H.264" (every track kept; the subtitles copied). Goal: the extra
#       audio costs its own encoder, nothing more (a ratio near 1).
#   (b) burning a text subtitle into 720p pictures ("MP4 H.264 720p", --subtitles burn:1)
#       against the same conversion without subtitles (--subtitles none). Goal: at most 1.10.
#   (c) a film of 2 AC-3 5.1 tracks against one of 1, both "same as source" (copied), "MKV
#       H.264". Goal: the copied track costs nothing measurable (a ratio near 1).
#   CASES=c runs only the cases named (default: abc).
# Runs alternate between the two sides; each figure is the median of RUNS (default 5) runs of
# wall and CPU time (/usr/bin/time, package "time").
#
#   bench/streams_bench.sh [BUILD_DIR]   (default: build; needs quorvia-cli and qv-fixture)
#   RUNS=3 SECONDS_OF_FILM=20 KEEP=1 bench/streams_bench.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cli=$build/app/quorvia-cli
fixture=$build/tests/bin/qv-fixture
runs=${RUNS:-5}
length=${SECONDS_OF_FILM:-20}
[ -x "$cli" ] && [ -x "$fixture" ] || { echo "build quorvia-cli and qv-fixture first" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
if [ -z "${KEEP:-}" ]; then trap 'rm -rf "$work"' EXIT; else echo "work folder: $work"; fi
mkdir -p "$work/one" "$work/many" "$work/out"

echo "building the sources ($length s of 1280x720)..."
common=(-c mkv --video-codec libx264 --audio-codec aac -s 1280x720 -r 25 -d "$length")
"$fixture" "${common[@]}" -o "$work/one/film.mkv" >/dev/null
"$fixture" "${common[@]}" --audio-streams 2 --audio-lang eng --audio-lang fre \
  --subtitle subrip:eng --subtitle ass:fre -o "$work/many/film.mkv" >/dev/null
cases=${CASES:-abc}
if [[ $cases == *c* ]]; then
  mkdir -p "$work/ac3one" "$work/ac3two"
  ac3=(-c mkv --video-codec libx264 --audio-codec ac3 --channels 6 --sample-rate 48000
       -s 1280x720 -r 25 -d "$length")
  "$fixture" "${ac3[@]}" -o "$work/ac3one/film.mkv" >/dev/null
  "$fixture" "${ac3[@]}" --audio-streams 2 -o "$work/ac3two/film.mkv" >/dev/null
fi

# One timed run: prints "wall cpu" in seconds; fails loudly when the program fails.
timed() {
  rm -f "$work"/out/*
  if ! /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1; then
    echo "failed: $*" >&2
    tail -5 "$work/run.log" >&2
    exit 1
  fi
  awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# label, then the two argument lists after "convert", separated by "--"
compare() {
  local label=$1
  shift
  local -a a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  : >"$work/a.txt"
  : >"$work/b.txt"
  for ((i = 0; i < runs; i++)); do
    timed "$cli" convert --lang en --output "$work/out" "${a[@]}" >>"$work/a.txt"
    timed "$cli" convert --lang en --output "$work/out" "${b[@]}" >>"$work/b.txt"
  done
  local wa wb ca cb
  wa=$(cut -d' ' -f1 "$work/a.txt" | median)
  wb=$(cut -d' ' -f1 "$work/b.txt" | median)
  ca=$(cut -d' ' -f2 "$work/a.txt" | median)
  cb=$(cut -d' ' -f2 "$work/b.txt" | median)
  printf '%s\n  wall %6.2f s against %6.2f s: x%.3f\n  cpu  %6.2f s against %6.2f s: x%.3f\n' \
    "$label" "$wa" "$wb" "$(echo "$wa / $wb" | bc -l)" "$ca" "$cb" "$(echo "$ca / $cb" | bc -l)"
}

if [[ $cases == *a* ]]; then
  compare "(a) 2 audio + 2 subtitles against 1 audio, MKV H.264" \
    --profile "MKV H.264" "$work/many/film.mkv" -- --profile "MKV H.264" "$work/one/film.mkv"
fi
if [[ $cases == *b* ]]; then
  compare "(b) a text subtitle burned into 720p against none, MP4 H.264 720p" \
    --profile "MP4 H.264 720p" --subtitles burn:1 "$work/many/film.mkv" -- \
    --profile "MP4 H.264 720p" --subtitles none "$work/many/film.mkv"
fi
if [[ $cases == *c* ]]; then
  compare "(c) 2 AC-3 5.1 tracks copied against 1, MKV H.264, same as source" \
    --profile "MKV H.264" --audio-quality "same as source" "$work/ac3two/film.mkv" -- \
    --profile "MKV H.264" --audio-quality "same as source" "$work/ac3one/film.mkv"
fi
