#!/usr/bin/env bash
# Sets up, builds and starts TalvexVoice on the current desktop session.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVEX_BUILD_TESTS=OFF -DTALVEX_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target talvexvoice
exec ./build/talvexvoice "$@"
