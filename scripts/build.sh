#!/usr/bin/env bash
# Configures and builds Korvane with its tests and benchmarks into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON
fi
cmake --build build --parallel "$(nproc)"
