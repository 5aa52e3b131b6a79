"""faster-whisper for PeerSpeedBench: loads a converted model once per compute type with the
given threads, then for each line "COMPUTE_TYPE LANGUAGE PATH" on stdin (PATH: 16 kHz mono f32
samples) transcribes it as the bench asks (greedy, no temperature fallback, no timestamps, no voice
activity filter, in the language given) and answers "SECONDS<TAB>LANGUAGE<TAB>TEXT"."""
import sys
import time

import numpy as np
from faster_whisper import WhisperModel


def main():
    model_dir, threads = sys.argv[1], int(sys.argv[2])
    models = {kind: WhisperModel(model_dir, device="cpu", compute_type=kind, cpu_threads=threads, num_workers=1)
              for kind in ("int8", "float32")}
    print("ready", flush=True)
    for line in sys.stdin:
        kind, language, path = line.rstrip("\n").split(" ", 2)
        audio = np.fromfile(path, dtype=np.float32)
        start = time.perf_counter()
        segments, info = models[kind].transcribe(
            audio, language=language, beam_size=1, best_of=1, temperature=0.0, without_timestamps=True,
            condition_on_previous_text=False, vad_filter=False, suppress_blank=False, suppress_tokens=[])
        text = "".join(segment.text for segment in segments).strip()
        seconds = time.perf_counter() - start
        print(f"{seconds:.6f}\t{info.language}\t{text}".replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()
