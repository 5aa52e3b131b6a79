#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private desktop session (the
# accessibility tests read windows of other programs). QUORVEL_SANITIZE=1 runs the suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=$(bash scripts/build.sh | tail -n 1)

source scripts/sanitizer-env.sh
bash scripts/desktop-session.sh ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-2}"
