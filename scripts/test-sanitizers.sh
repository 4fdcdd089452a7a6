#!/usr/bin/env bash
# Builds Korvane with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs the tests there; any sanitizer report fails its test.
# Calls that belong to the event loop's thread check that they run there
# (KORVANE_CHECK_THREADS).
#
#   ./scripts/test-sanitizers.sh                           # every test
#   ./scripts/test-sanitizers.sh engine platform           # the tests of these folders only
#   ./scripts/test-sanitizers.sh --thread engine platform  # the same under ThreadSanitizer
#
# Leaks that third-party libraries keep for the life of the process are
# suppressed by scripts/lsan-suppressions.txt; Korvane's own never are.
#
# --thread builds with ThreadSanitizer into build-tsan/ instead (the same
# folder selection). Every process's reports, the programs' that the tests
# start included, go to build-tsan/tsan-reports/, and any report there fails
# the run, whether or not its test noticed. Reports that belong to
# third-party libraries alone are suppressed by scripts/tsan-suppressions.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KORVANE_JOBS:-$(nproc)}

mode=address
if [ "${1:-}" = "--thread" ]; then
  mode=thread
  shift
fi

generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# Optimised as the normal build is (the code that ships), with lines in the
# traces and whole stacks (frame pointers); UBSan's findings end the program.
# Warnings stay warnings here: the instrumentation makes GCC 12 warn of what
# cannot happen (-Wrestrict on std::string's assignment), and the normal
# build holds the code to no warnings.
if [ "$mode" = thread ]; then
  build=build-tsan
  sanitize="-fsanitize=thread"
  flags="$sanitize -fno-omit-frame-pointer"
else
  build=build-asan
  sanitize="-fsanitize=address,undefined"
  flags="$sanitize -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
fi
if [ ! -f $build/CMakeCache.txt ]; then
  cmake -S . -B $build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=OFF \
    -DKORVANE_BENCHMARKS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" -DKORVANE_CHECK_THREADS=ON
fi
# The event loop's thread checks (also in a build-asan/ made before them).
grep -q '^KORVANE_CHECK_THREADS:BOOL=ON$' $build/CMakeCache.txt || cmake -B $build -DKORVANE_CHECK_THREADS=ON

test_dirs=()
if [ $# -eq 0 ]; then
  cmake --build $build --parallel "$jobs"
  test_dirs=($build)
else
  # A folder's tests, and the programs of the folder of the same name that
  # they start (the engine's tests run KorvaneEngine and KorvaneScriptHost).
  targets=()
  for folder in "$@"; do
    targets+=("tests/$folder/all")
    [ -f "$folder/CMakeLists.txt" ] && targets+=("$folder/all")
    test_dirs+=("$build/tests/$folder")
  done
  cmake --build $build --parallel "$jobs" --target "${targets[@]}"
fi

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:print_stacktrace=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0"
reports=$root/$build/tsan-reports
if [ "$mode" = thread ]; then
  rm -rf "$reports"
  mkdir -p "$reports"
  # Both stacks of a lock-order report; a longer history, so that the other
  # side of a race keeps its stack in a long test.
  export TSAN_OPTIONS="suppressions=$root/scripts/tsan-suppressions.txt:print_suppressions=0:second_deadlock_stack=1:history_size=4:log_path=$reports/report:log_exe_name=1"
fi
status=0
for dir in "${test_dirs[@]}"; do
  ctest --test-dir "$dir" --output-on-failure --parallel "$jobs" --timeout 1200 || status=1
done
if [ "$mode" = thread ] && [ -n "$(ls -A "$reports")" ]; then
  cat "$reports"/*
  echo "ThreadSanitizer reports: $(ls -A "$reports" | wc -l) processes (files in $reports)" >&2
  status=1
fi
exit $status
