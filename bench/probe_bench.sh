#!/usr/bin/env bash
# Times probing 100 small files with `quorvia-cli probe` (one process per file: start-up, library
# loading, one open, one stream-information pass and the information text), next to ffprobe
# doing the same files as a peer, and the start-up cost alone (a missing file).
#
#   bench/probe_bench.sh [BUILD_DIR]      (default: build; needs quorvia-cli and qv-fixture built)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cli=$build/app/quorvia-cli
fixture=$build/tests/bin/qv-fixture
[ -x "$cli" ] && [ -x "$fixture" ] || { echo "build quorvia-cli and qv-fixture first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Ten kinds of small file, ten copies each.
kinds=(mp4 mkv avi flv ts mpg webm ogg mp3 wav)
for c in "${kinds[@]}"; do
  "$fixture" -c "$c" -s 160x120 -d 1 -o "$work/seed.$c" >/dev/null
  for i in $(seq 1 10); do cp "$work/seed.$c" "$work/f$i.$c"; done
  rm "$work/seed.$c"
done
files=("$work"/f*)
echo "files: ${#files[@]} ($(du -sh "$work" | cut -f1))"

run() {  # label, command... (the file name is appended)
  local label=$1; shift
  local start end
  start=$(date +%s.%N)
  for f in "${files[@]}"; do "$@" "$f" >/dev/null 2>&1 || { echo "$label failed on $f" >&2; exit 1; }; done
  end=$(date +%s.%N)
  awk -v l="$label" -v s="$start" -v e="$end" -v n="${#files[@]}" \
    'BEGIN { printf "%-28s %7.3f s total  %6.1f ms per file\n", l, e - s, (e - s) * 1000 / n }'
}

run "quorvia-cli probe" "$cli" probe
run "ffprobe (peer)" ffprobe -v error -show_format -show_streams

start=$(date +%s.%N)
for _ in "${files[@]}"; do "$cli" probe "$work/missing.mp4" >/dev/null 2>&1 || true; done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="${#files[@]}" \
  'BEGIN { printf "%-28s %7.3f s total  %6.1f ms per run\n", "start-up only (no file)", e - s, (e - s) * 1000 / n }'
