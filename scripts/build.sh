#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build); with arguments, only those targets.
# QUORVEL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan
# instead, QUORVEL_SANITIZE=thread with ThreadSanitizer into build-tsan.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${QUORVEL_SANITIZE:-0}" = 1 ]; then
  build_dir=${BUILD_DIR:-build-asan}
  extra=(-DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
elif [ "${QUORVEL_SANITIZE:-0}" = thread ]; then
  build_dir=${BUILD_DIR:-build-tsan}
  # GCC 12 warns of overflows in its own instrumented copies; the other builds keep warnings errors.
  extra=(-DQUORVEL_SANITIZE_THREAD=ON -DQUORVEL_WERROR=OFF -DQUORVEL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo)
else
  build_dir=${BUILD_DIR:-build}
  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi

cmake -S . -B "$build_dir" -G Ninja -DQUORVEL_WERROR=ON "${extra[@]}" >&2
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$build_dir" -j "${JOBS:-2}" "${targets[@]}" >&2
echo "$build_dir"
