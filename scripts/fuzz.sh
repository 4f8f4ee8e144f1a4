#!/usr/bin/env bash
# Builds the fuzz targets (Clang + libFuzzer) and runs each for
# FUZZ_SECONDS (default 30), keeping its corpus under build/fuzz/corpus.
# The targets are the ones fuzz/CMakeLists.txt lists; the build writes them
# to build/fuzz/fuzz/targets.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
# A build directory configured before the preset instrumented every library is configured again.
if [[ ! -f build/fuzz/build.ninja ]] || ! grep -q '^CMAKE_CXX_FLAGS:STRING=.*fuzzer-no-link' build/fuzz/CMakeCache.txt; then
  cmake --preset fuzz >/dev/null
fi
cmake --build --preset fuzz
mapfile -t targets < build/fuzz/fuzz/targets.txt
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  echo "fuzzing $target for ${seconds}s" >&2
  # A committed seed corpus, where there is one, is read but never written.
  seeds=(); [[ -d "fuzz/corpus/$target" ]] && seeds=("fuzz/corpus/$target")
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -artifact_prefix=build/fuzz/ \
    "build/fuzz/corpus/$target" "${seeds[@]}" 2>&1 | tail -n 2
done
