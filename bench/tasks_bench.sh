#!/usr/bin/env bash
# The window's task commands under load (see bench/tasks_bench.cpp):
#   - adding a folder of 500 small generated clips (probe and task preparation); goal < 5 s; the
#     time until the first rows are in sight
#   - adding a folder of 10,000 clips under the usual desktop open-file limit (1024): every file
#     added, resident memory (goal < 400 MB) and memory a row
#   - 10,000 rows: Stop during a batch, the close (stop and save) and a restore of the saved
#     list, each with the event loop's longest gap (goal < 100 ms)
#   - 8 jobs converting side by side (20 s 640x360 H.264 clips to the 3GP profile's settings,
#     the first portable-player profile): the GUI thread's longest event-loop gap (goal < 50 ms)
#     and its CPU use (goal < 5 % of one core)
#
#   bench/tasks_bench.sh [BUILD_DIR]        (default: build)
#   FILES=200 JOBS=4 bench/tasks_bench.sh
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
cmake --build "$build" --target tasks_bench qv_app_data >/dev/null
export QV_APP_DIR=$build/app/ LC_ALL=C.UTF-8
"$build/bench/tasks_bench" add-folder "${FILES:-500}" 2>/dev/null
( ulimit -S -n 1024; "$build/bench/tasks_bench" add-folder "${ROWS:-10000}" 2>/dev/null )
"$build/bench/tasks_bench" stop-restore "${ROWS:-10000}" 2>/dev/null
"$build/bench/tasks_bench" convert "${JOBS:-8}" 2>/dev/null
