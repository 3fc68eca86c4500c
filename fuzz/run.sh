#!/usr/bin/env bash
# Builds the GGUF parser's libFuzzer target with clang (ASan + UBSan) and runs it on the
# committed seeds, growing fuzz/corpus/. Extra arguments go to libFuzzer, e.g.
#   fuzz/run.sh -runs=3000000
# The compiler is $CXX, else clang++ or the newest versioned clang++-N on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX:-$(command -v clang++ || compgen -c clang++- | sort -Vu | tail -n 1)}
if [ -z "$cxx" ]; then
  echo "fuzz/run.sh: no clang++ found; install clang (Debian: apt-get install clang) or set CXX" >&2
  exit 1
fi
out=build/fuzz
mkdir -p fuzz/corpus
.venv/bin/cmake -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS="-g -O1" \
  -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DVELMORA_BUILD_FUZZ=ON >/dev/null
.venv/bin/cmake --build "$out" --target fuzz_gguf
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64} "$out/fuzz/fuzz_gguf" -artifact_prefix="$out/" -rss_limit_mb=512 -malloc_limit_mb=64 -max_len=4096 -print_final_stats=1 "$@" fuzz/corpus fuzz/seeds
