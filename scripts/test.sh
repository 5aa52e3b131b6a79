#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private desktop session (the
# accessibility tests read windows of other programs). QUORVEL_SANITIZE=1 runs the suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer; QUORVEL_SANITIZE=thread runs, built with
# ThreadSanitizer, the tests of what crosses threads: the serial queues and main-thread posts, the
# worker pool, the log, the transcriber's engine thread and the service over it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
selection=()
if [ "${QUORVEL_SANITIZE:-0}" = thread ]; then
  build_dir=$(bash scripts/build.sh ConcurrencyTest WorkerPoolTest LoggerTest TranscriberTest TranscriptionServiceTest | tail -n 1)
  selection=(-R '^(SerialQueueTest|MainThreadTest|WeakCallbackTest|WorkerPoolTest|LoggerTest|Transcriber[A-Za-z]*Test|TranscriptionService[A-Za-z]*Test)\.')
else
  build_dir=$(bash scripts/build.sh | tail -n 1)
fi

source scripts/sanitizer-env.sh
bash scripts/desktop-session.sh ctest --test-dir "$build_dir" --output-on-failure -j "${JOBS:-2}" "${selection[@]}"
