#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private desktop session (the
# accessibility tests read windows of other programs). QUORVEL_SANITIZE=1 runs the suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build_dir=$(bash scripts/build.sh | tail -n 1)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-qt.supp}
if [ "${QUORVEL_SANITIZE:-0}" = 1 ]; then
  # Windows drawn with OpenGL load the X server's GL driver, which is unloaded before the leak check;
  # its leftovers show up with no name to tell them from ours. Qt Quick draws without it here.
  export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
fi
bash scripts/desktop-session.sh ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-2}"
