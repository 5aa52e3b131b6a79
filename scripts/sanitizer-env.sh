# Sourced by the scripts that run our programs: how the sanitizer builds report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan-qt.supp}
# die_after_fork=0: fixtures run espeak-ng through QProcess, whose child only calls exec.
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tsan.supp second_deadlock_stack=1 die_after_fork=0}
if [ "${QUORVEL_SANITIZE:-0}" = 1 ]; then
  # Windows drawn with OpenGL load the X server's GL driver, which is unloaded before the leak check;
  # its leftovers show up with no name to tell them from ours. Qt Quick draws without it here.
  export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
fi
