#!/usr/bin/env bash
# Sets up (scripts/setup.sh), then runs the C++ unit tests through ctest and the pytest
# suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=build/ctest
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DVELMORA_BUILD_TESTS=ON >/dev/null
PATH="$PWD/.venv/bin:$PATH" .venv/bin/cmake --build "$build" --target core_tests
.venv/bin/ctest --test-dir "$build" --output-on-failure
# The package comes from the environment (src/ is not on the path).
.venv/bin/python -m pytest -q tests "$@"
