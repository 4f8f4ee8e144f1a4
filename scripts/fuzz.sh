#!/usr/bin/env bash
# Builds the fuzz targets (Clang + libFuzzer) and runs each for
# FUZZ_SECONDS (default 30), keeping its corpus under build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
[[ -f build/fuzz/build.ninja ]] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in messages_fuzz frame_diff_fuzz client_text_fuzz upgrade_fuzz health_request_fuzz pem_fuzz \
    log_filter_fuzz; do
  mkdir -p "build/fuzz/corpus/$target"
  echo "fuzzing $target for ${seconds}s" >&2
  # A committed seed corpus, where there is one, is read but never written.
  seeds=(); [[ -d "fuzz/corpus/$target" ]] && seeds=("fuzz/corpus/$target")
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -artifact_prefix=build/fuzz/ \
    "build/fuzz/corpus/$target" "${seeds[@]}" 2>&1 | tail -n 2
done
