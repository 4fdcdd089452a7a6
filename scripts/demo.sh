#!/usr/bin/env bash
# Builds Korvane and runs it on a throw-away demo installation.
# The engine comes in a later step of the suite; until then this builds the
# foundation (ini files, registry store, paths, stored-value cipher) and runs
# its checks.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
ctest --test-dir build --output-on-failure -R '^(Ini|Registry|CodePage|Cipher|Paths|NumberedSections)'
