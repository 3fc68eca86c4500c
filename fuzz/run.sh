#!/usr/bin/env bash
# Builds the GGUF parser's libFuzzer target with clang (ASan + UBSan) and runs it on the
# committed seeds, growing fuzz/corpus/. Extra arguments go to libFuzzer, e.g.
#   fuzz/run.sh -runs=3000000
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz
mkdir -p "$out" fuzz/corpus
clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -Inative \
  fuzz/fuzz_gguf.cpp native/core/gguf.cpp native/core/byte_reader.cpp native/core/utf8.cpp \
  native/core/terminal_text.cpp -o "$out/fuzz_gguf"
ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=64} "$out/fuzz_gguf" -artifact_prefix="$out/" -rss_limit_mb=512 -malloc_limit_mb=64 -max_len=4096 -print_final_stats=1 "$@" fuzz/corpus fuzz/seeds
