#!/usr/bin/env bash
# Builds the relay (release) if needed and runs it; arguments go to the relay.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
[[ -f build/release/build.ninja ]] || cmake --preset release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release --target oskrel-relay >/dev/null
exec build/release/oskrel-relay "$@"
