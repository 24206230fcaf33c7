#!/usr/bin/env bash
# Sets up the machine, builds the library and runs the example host.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD_DIR="${AN_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" -j "$(nproc)" --target an-example
"$BUILD_DIR/tools/an-example/an-example"
