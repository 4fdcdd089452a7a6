#!/usr/bin/env bash
# The figures of the engine's scale and network goals, in one go, on the
# build in build/ (run ./scripts/build.sh first; Monit is the yardstick:
# apt-get install monit). Each run writes its own log into OUT; the summary
# has the load average before each run. Nothing here is run by CI.
#
#   bench/run_figures.sh [OUT] [--with-100k]
#
# The shared side-by-side script is looked for in $SHARED/bench (default
# /work/shared); BENCH names another engine benchmark script. The 100,000-monitor run
# takes long: it runs last, and only with --with-100k.
set -u
cd "$(dirname "$0")/.."
out=${1:-/tmp/korvane-figures-$(date +%Y%m%d-%H%M%S)}
with_100k=0
for arg in "$@"; do [ "$arg" = --with-100k ] && with_100k=1; done
[ "$out" = --with-100k ] && out=/tmp/korvane-figures-$(date +%Y%m%d-%H%M%S)
shared=${SHARED:-/work/shared}
bench=${BENCH:-build/bench/korvane_engine_bench}
mkdir -p "$out"

run() {
  local name=$1
  shift
  echo "== $name: $* (load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%H:%M:%S) UTC)" | tee -a "$out/summary.txt"
  "$@" >"$out/$name.log" 2>&1
  echo "exit $?" >>"$out/$name.log"
  grep -E "^==|^(korvane|monit):|ratio|per check|steady|storm|threads|status written|checked|nothing lost|ended early|FAILED|^kept|^control" \
    "$out/$name.log" >>"$out/summary.txt"
}

# File and directory checks beside Monit and the bare system calls.
run sbs-10k python3 "$shared/bench/side_by_side_monit.py" 10000 20 5 "$out/sbs-10k"
run sbs-1k python3 "$shared/bench/side_by_side_monit.py" 1000 10 5 "$out/sbs-1k"
# What one check of an unchanged file costs: heap blocks, bytes, CPU.
run file-check-10k build/bench/korvane_file_check_bench --monitors 10000
# The mix at 10,000 monitors: steady and storm, threads, MB per pass.
run mix-10k "$bench" --monitors 10000
# The same held to 1,024 descriptors: false failures, lost items, checks per
# pass, the storm's passes and whether each monitor was checked in two.
run mix-10k-nofile1024 "$bench" --monitors 10000 --nofile-hard 1024
# TCP host checks beside Monit: CPU per check and the ratio, threads.
run host-1k-10k "$bench" --mode host --monitors 1000,10000 --period-ms 20000
# Web sites waiting beside FTP host checks on a silent server.
run webhost-200-nofile256 "$bench" --mode webhost --monitors 200 --nofile-hard 256
run webhost-1000-nofile1024 "$bench" --mode webhost --monitors 1000 --nofile-hard 1024
# Directory monitors' memory with their folder listings kept and not: many
# monitors of one folder, and many folders.
run folders-1000x1 "$bench" --mode folders --monitors 1000 --folders 1 --files 4000
run folders-300x1 "$bench" --mode folders --monitors 300 --folders 1 --files 3000
run folders-200x200 "$bench" --mode folders --monitors 200 --folders 200 --files 2000 --tests count,age
# What another monitor sees beside monitors that wait (actions, mails,
# scripts, SQL checks), each case beside its control.
run waits "$bench" --mode waits
if [ "$with_100k" = 1 ]; then
  run mix-100k "$bench" --monitors 100000 --period-ms 60000
fi
echo "logs in $out"
