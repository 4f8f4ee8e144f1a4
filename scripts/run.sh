#!/usr/bin/env bash
# Builds the relay (release) if needed and runs it; arguments go to the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
# A configured build directory stays as it is (scripts/test.sh configures it
# with the tests); a new one is configured for the binary alone, which is
# all that the packages installed above can build.
[[ -f build/release/build.ninja ]] || cmake --preset release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target oskrel-relay >/dev/null
exec build/release/oskrel-relay "$@"
