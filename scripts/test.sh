#!/usr/bin/env bash
# Runs the whole test suite: the fuzzers briefly, everything under
# AddressSanitizer + UndefinedBehaviorSanitizer (leaks included), then the
# in-process tests again under ThreadSanitizer, and the churn of the fault
# suite once more against a release build, where the relay's RSS means
# something (ASan's quarantine holds freed memory by design). RELAY_TEST_PRESET=<preset> runs the whole
# suite under that one preset instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

run_preset() {  # preset [ctest args...]
  local preset=$1; shift
  # scripts/run.sh may have configured the build directory for the binary
  # alone; then it is configured again, with the tests.
  if [[ ! -f build/$preset/build.ninja ]] || ! grep -qx 'RELAY_BUILD_TESTS:BOOL=ON' "build/$preset/CMakeCache.txt"; then
    cmake --preset "$preset" -DRELAY_BUILD_TESTS=ON >/dev/null
  fi
  cmake --build --preset "$preset" "${build_args[@]}"
  ctest --preset "$preset" -j2 "$@"
}

if [[ -n ${RELAY_TEST_PRESET:-} ]]; then
  build_args=()
  run_preset "$RELAY_TEST_PRESET"
  exit
fi

# The fuzzers first, so that the test runners' summaries close the output.
FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh
build_args=()
run_preset asan
build_args=(--target relay_unit_tests)
run_preset tsan -L unit
build_args=(--target relay_e2e_tests)
run_preset release -L churn
