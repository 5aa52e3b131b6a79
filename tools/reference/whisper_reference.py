#!/usr/bin/env python3
"""Reference vectors from openai-whisper for the engine's parity tests (format: vectors/README.md).

For each model (Hugging Face checkpoints openai/whisper-tiny and openai/whisper-base, renamed into
openai-whisper's own module names) and each clip in clips/, writes the log-mel of the first window, the
language probabilities, logits at the prompt and after 8 greedy steps, the greedy tokens of the first
window, and the transcripts that whisper.transcribe() gives with the product's decoding options, with
and without the temperature fallback.

Usage: whisper_reference.py [--models tiny,base] [--clips NAME,...] [--out DIR]
Run it with any python3: it makes build/reference-venv (Debian's python3-torch plus pinned PyPI
packages) on first use and runs itself again inside it.
"""
import argparse
import dataclasses
import hashlib
import math
import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
VENV = ROOT / "build" / "reference-venv"
# Debian's CPU build of PyTorch: PyPI's default wheel brings gigabytes of CUDA libraries.
SYSTEM_PYTHON = "/usr/bin/python3"
REQUIREMENTS = [
    "openai-whisper==20250625",  # installed without its dependencies: triton is for GPUs only
    "tiktoken==0.14.0", "more-itertools==11.2.1", "tqdm==4.70.2", "numba==0.60.0", "llvmlite==0.43.0",
    "huggingface_hub==2.9.0", "safetensors==0.8.0", "soxr==1.2.0",
]
NUMPY = "numpy==1.24.2"  # the one Debian's torch was built against

MODELS = {"tiny": "openai/whisper-tiny", "base": "openai/whisper-base"}
TEMPERATURES = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
# The fallback off: greedy alone, which any two correct decoders agree on.
GREEDY_ONLY = (0.0,)
COMPRESSION_RATIO_THRESHOLD = 2.4
LOGPROB_THRESHOLD = -1.0
NO_SPEECH_THRESHOLD = 0.6
GREEDY_STEPS = 8
TOP_LOGITS = 100
SAMPLED_LOGITS = 2000
SAMPLE_SEED = 32
MEL_FRAME_STEP = 10
SAMPLE_STEP = 160
# The product's own rule, which openai-whisper lacks: a window whose first token is this unlikely is
# decoded again at the next temperature.
FIRST_TOKEN_LOGPROB_THRESHOLD = -1.5


def in_venv():
    return pathlib.Path(sys.prefix).resolve() == VENV.resolve()


def bootstrap():
    """Makes the environment when it is missing, then runs this script again inside it."""
    python = VENV / "bin" / "python"
    stamp = VENV / "requirements.txt"
    wanted = "\n".join(REQUIREMENTS + [NUMPY]) + "\n"
    if subprocess.run([SYSTEM_PYTHON, "-c", "import torch"], capture_output=True).returncode != 0:
        if os.geteuid() != 0:
            sys.exit("reference: needs Debian's python3-torch: apt-get install --no-install-recommends python3-torch")
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "python3-torch"], check=True,
                       env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    if not python.exists() or not stamp.exists() or stamp.read_text() != wanted:
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", str(VENV)], check=True)
        constraints = VENV / "constraints.txt"
        constraints.write_text(NUMPY + "\n")
        pip = [str(python), "-m", "pip", "install", "--quiet", "-c", str(constraints)]
        subprocess.run(pip + ["--no-deps", REQUIREMENTS[0]], check=True)
        subprocess.run(pip + REQUIREMENTS[1:], check=True)
        stamp.write_text(wanted)
    os.execv(str(python), [str(python), str(pathlib.Path(__file__).resolve())] + sys.argv[1:])


def hub_to_whisper_name(name):
    """Maps a Hugging Face Whisper parameter name onto openai-whisper's; None for the tied output head."""
    if name == "proj_out.weight":
        return None
    name = name.removeprefix("model.")
    name = name.replace(".layers.", ".blocks.")
    for hub, ours in [
        (".self_attn.q_proj.", ".attn.query."), (".self_attn.k_proj.", ".attn.key."),
        (".self_attn.v_proj.", ".attn.value."), (".self_attn.out_proj.", ".attn.out."),
        (".self_attn_layer_norm.", ".attn_ln."),
        (".encoder_attn.q_proj.", ".cross_attn.query."), (".encoder_attn.k_proj.", ".cross_attn.key."),
        (".encoder_attn.v_proj.", ".cross_attn.value."), (".encoder_attn.out_proj.", ".cross_attn.out."),
        (".encoder_attn_layer_norm.", ".cross_attn_ln."),
        (".fc1.", ".mlp.0."), (".fc2.", ".mlp.2."), (".final_layer_norm.", ".mlp_ln."),
        ("encoder.layer_norm.", "encoder.ln_post."), ("decoder.layer_norm.", "decoder.ln."),
        ("embed_tokens.", "token_embedding."),
    ]:
        name = name.replace(hub, ours)
    return name.replace("embed_positions.weight", "positional_embedding")


def load_model(repo):
    import json
    import torch
    import whisper
    from huggingface_hub import hf_hub_download
    from safetensors.torch import load_file

    config = json.loads(pathlib.Path(hf_hub_download(repo, "config.json")).read_text())
    dims = whisper.model.ModelDimensions(
        n_mels=config["num_mel_bins"], n_audio_ctx=config["max_source_positions"],
        n_audio_state=config["d_model"], n_audio_head=config["encoder_attention_heads"],
        n_audio_layer=config["encoder_layers"], n_vocab=config["vocab_size"],
        n_text_ctx=config["max_target_positions"], n_text_state=config["d_model"],
        n_text_head=config["decoder_attention_heads"], n_text_layer=config["decoder_layers"])
    weights = load_file(hf_hub_download(repo, "model.safetensors"))
    state = {}
    for name, tensor in weights.items():
        ours = hub_to_whisper_name(name)
        if ours is not None:
            state[ours] = tensor.float()
    model = whisper.model.Whisper(dims)
    model.load_state_dict(state, strict=True)
    return model.eval(), dims


def product_samples(path):
    """The product's audio path: libopus at 48 kHz (opusdec, float, pre-skip and end trimmed), then soxr HQ."""
    import numpy as np
    import soxr
    raw = subprocess.run(["opusdec", "--quiet", "--rate", "48000", "--float", str(path), "-"],
                         check=True, capture_output=True).stdout
    return soxr.resample(np.frombuffer(raw, dtype="<f4"), 48000, 16000, quality="HQ").astype(np.float32)


def describe_samples(samples):
    import numpy as np
    return {
        "count": len(samples),
        "sha256_f32le": hashlib.sha256(samples.astype("<f4").tobytes()).hexdigest(),
        "peak": float(np.abs(samples).max()) if len(samples) else 0.0,
        "rms": float(np.sqrt(np.mean(np.square(samples, dtype=np.float64)))) if len(samples) else 0.0,
    }


def first_window_mel(samples, n_mels):
    """Window 0 of the mel that transcribe() computes (the whole note plus 30 s of zeros), before
    transcribe() pads frames past the note with zeros."""
    import whisper
    mel = whisper.log_mel_spectrogram(samples, n_mels, padding=whisper.audio.N_SAMPLES)
    return mel[:, :whisper.audio.N_FRAMES].contiguous()


class DecodeRecorder:
    """Wraps model.decode to see every try of transcribe()'s temperature fallback. With `product_rules`
    it also applies the product's extra rule to the greedy try: a first token under
    FIRST_TOKEN_LOGPROB_THRESHOLD makes the window fall back unless it is judged silent (the try's
    result, as transcribe() sees it, gets an infinite compression ratio; the one recorded is real)."""

    def __init__(self, model, product_rules=False):
        self.model = model
        self.calls = []
        self.features = None
        original = type(model).decode
        self.hook = model.encoder.register_forward_hook(lambda module, args, output: setattr(self, "features", output))

        def recording(segment, options):
            result = original(model, segment, options)
            first = self.first_token_logprob(result, options) if product_rules else None
            self.calls.append((options.temperature, result, first))
            # Greedy's first token is the likeliest, so only the first try answers to the rule.
            if first is not None and options.temperature == TEMPERATURES[0] and first < FIRST_TOKEN_LOGPROB_THRESHOLD:
                return dataclasses.replace(result, compression_ratio=math.inf)
            return result

        model.decode = recording

    def first_token_logprob(self, result, options):
        """The log-probability of the try's first token (end of text if none), under the try's filters."""
        import torch
        import whisper
        tokenizer = whisper.tokenizer.get_tokenizer(True, num_languages=self.model.dims.n_vocab - 51765 - 1,
                                                    language=result.language, task=options.task)
        prompt = list(tokenizer.sot_sequence_including_notimestamps)
        with torch.no_grad():
            logits = self.model.logits(torch.tensor([prompt]), self.features)[0, -1].clone()
        logits[list(options.suppress_tokens)] = -math.inf
        first = result.tokens[0] if result.tokens else tokenizer.eot
        return torch.log_softmax(logits.double(), dim=-1)[first].item()

    def release(self):
        del self.model.decode
        self.hook.remove()

    def windows(self):
        """Groups the tries into windows: each window starts again at the first temperature."""
        grouped = []
        for temperature, result, first in self.calls:
            if temperature == TEMPERATURES[0] or not grouped:
                grouped.append([])
            grouped[-1].append((temperature, result, first))
        return grouped


class FloorPadding:
    """Makes transcribe() fill a window past the note's frames with the mel it computed for the appended
    zeros (as the product does) instead of with zeros; the tensor view's offset tells where it starts."""

    def __init__(self):
        import whisper
        module = sys.modules["whisper.transcribe"]  # whisper.transcribe is also the function's name
        self.module = module
        self.mel = None
        self.original_mel, self.original_pad = module.log_mel_spectrogram, module.pad_or_trim

        def remember(*args, **kwargs):
            self.mel = self.original_mel(*args, **kwargs)
            return self.mel

        def pad(array, length=None, **kwargs):
            if self.mel is not None and array._base is self.mel and array.shape[-1] < length:
                start = array.storage_offset()
                return self.original_pad(self.mel[:, start:start + length], length)
            return self.original_pad(array, length, **kwargs)

        module.log_mel_spectrogram, module.pad_or_trim = remember, pad

    def release(self):
        self.module.log_mel_spectrogram, self.module.pad_or_trim = self.original_mel, self.original_pad


def product_filters(model):
    """The product's decoding options that openai-whisper's decode() takes: no blank suppression, none
    of the non-speech symbols suppressed, and (the product's rule) no control token in the text."""
    eot = 50257
    return dict(suppress_blank=False, suppress_tokens=list(range(eot + 1, model.dims.n_vocab)))


def transcribe(model, samples, floor_padding=False, product=False, temperatures=TEMPERATURES):
    """transcribe() with openai-whisper's own filters, or with `product` the product's options and rules."""
    import torch
    import whisper
    # The fallback samples at temperatures above 0: a fixed seed makes those transcripts repeatable
    # here, though no other sampler will draw the same tokens.
    torch.manual_seed(0)
    recorder = DecodeRecorder(model, product_rules=product)
    padding = FloorPadding() if floor_padding else None
    try:
        result = whisper.transcribe(
            model, samples, verbose=None, temperature=temperatures,
            compression_ratio_threshold=COMPRESSION_RATIO_THRESHOLD, logprob_threshold=LOGPROB_THRESHOLD,
            no_speech_threshold=NO_SPEECH_THRESHOLD, condition_on_previous_text=False,
            without_timestamps=True, fp16=False, task="transcribe", language=None,
            **(product_filters(model) if product else {}))
    finally:
        recorder.release()
        if padding:
            padding.release()
    windows = []
    for index, tries in enumerate(recorder.windows()):
        temperature, final, first = tries[-1]
        skipped = final.no_speech_prob > NO_SPEECH_THRESHOLD and not final.avg_logprob > LOGPROB_THRESHOLD
        windows.append(dict(index=index, tries=len(tries), temperature=temperature, fallback=len(tries) > 1,
                            skipped=skipped, no_speech_prob=final.no_speech_prob, avg_logprob=final.avg_logprob,
                            compression_ratio=final.compression_ratio, text="" if skipped else final.text.strip(),
                            first_logprob=first, tokens=final.tokens))
    return result["text"].strip(), result["language"], windows


def logit_record(logits, sample_ids):
    """f32: log-sum-exp, then TOP_LOGITS ids (as i32) and their logits, then the logits at sample_ids."""
    import numpy as np
    import torch
    values = logits.double()
    lse = torch.logsumexp(values, dim=-1).item()
    top = torch.topk(logits, TOP_LOGITS)
    parts = [np.array([lse], "<f4").tobytes(), top.indices.numpy().astype("<i4").tobytes(),
             top.values.numpy().astype("<f4").tobytes(), logits.numpy()[sample_ids].astype("<f4").tobytes()]
    return b"".join(parts)


def fmt(value):
    return f"{value:.9g}"


def clip_table():
    import csv
    with open(HERE / "clips" / "clips.tsv", encoding="utf-8", newline="") as table:
        return list(csv.DictReader(table, delimiter="\t", quoting=csv.QUOTE_NONE))


def write_audio(out, clip, samples, ffmpeg_samples, n_mels, write_files):
    import numpy as np
    import whisper
    audio_dir = out / "audio"
    mel = first_window_mel(samples, n_mels)
    if not write_files:
        return mel
    ffmpeg_mel = first_window_mel(ffmpeg_samples, n_mels)
    content_frames = len(samples) // whisper.audio.HOP_LENGTH
    stored_frames = min(whisper.audio.N_FRAMES, content_frames + 2 * MEL_FRAME_STEP)
    stored = mel[:, 0:stored_frames:MEL_FRAME_STEP].numpy()
    (audio_dir / f"{clip}.mel.f32").write_bytes(np.ascontiguousarray(stored).astype("<f4").tobytes())
    (audio_dir / f"{clip}.samples.f32").write_bytes(samples[::SAMPLE_STEP].astype("<f4").tobytes())
    ours, theirs = describe_samples(samples), describe_samples(ffmpeg_samples)
    common = min(len(samples), len(ffmpeg_samples))
    window = mel.numpy().astype(np.float64)
    lines = [
        ("clip", clip),
        ("decoder", "opusdec --rate 48000 --float (libopus), then soxr HQ 48000 -> 16000 (python-soxr), f32"),
        ("samples", ours["count"]), ("samples_sha256_f32le", ours["sha256_f32le"]),
        ("samples_peak", fmt(ours["peak"])), ("samples_rms", fmt(ours["rms"])),
        ("samples_stored_step", SAMPLE_STEP),
        ("ffmpeg_samples", theirs["count"]), ("ffmpeg_samples_sha256_f32le", theirs["sha256_f32le"]),
        ("ffmpeg_max_abs_diff", fmt(float(np.abs(samples[:common] - ffmpeg_samples[:common]).max()))),
        ("ffmpeg_mel_max_abs_diff", fmt(float((mel - ffmpeg_mel).abs().max()))),
        ("mel_bins", n_mels), ("mel_window_frames", whisper.audio.N_FRAMES), ("mel_content_frames", content_frames),
        ("mel_stored_step", MEL_FRAME_STEP), ("mel_stored_frames", stored.shape[1]),
        ("mel_floor", fmt(float(window.min()))), ("mel_max", fmt(float(window.max()))),
        ("mel_sum", fmt(float(window.sum()))), ("mel_sum_squares", fmt(float(np.square(window).sum()))),
    ]
    (audio_dir / f"{clip}.txt").write_text("".join(f"{k}\t{v}\n" for k, v in lines))
    return mel


def reference_clip(model, dims, tokenizer, mel, samples, ffmpeg_samples, sample_ids):
    """Returns (text lines, logits bytes, summary) for one clip."""
    import torch
    import whisper
    with torch.no_grad():
        features = model.embed_audio(mel.unsqueeze(0))
        _, language_probs = model.detect_language(features, tokenizer)
        language_probs = language_probs[0]
        language = max(language_probs, key=language_probs.get)
        options = whisper.DecodingOptions(task="transcribe", language=language, temperature=0.0,
                                          without_timestamps=True, fp16=False)
        greedy = whisper.decode(model, mel, options)
        prompt = list(whisper.tokenizer.get_tokenizer(True, num_languages=dims.n_vocab - 51765 - 1,
                                                      language=language, task="transcribe").sot_sequence_including_notimestamps)
        steps = min(GREEDY_STEPS, len(greedy.tokens))
        at_prompt = model.logits(torch.tensor([prompt]), features)[0, -1]
        at_steps = model.logits(torch.tensor([prompt + greedy.tokens[:steps]]), features)[0, -1]
    logits = logit_record(at_prompt, sample_ids) + logit_record(at_steps, sample_ids)

    text, detected, windows = transcribe(model, samples)
    floor_text, _, _ = transcribe(model, samples, floor_padding=True)
    ffmpeg_text, ffmpeg_language, _ = transcribe(model, ffmpeg_samples)
    product = {padding: transcribe(model, samples, floor_padding=padding == "floor", product=True)
               for padding in ("zero", "floor")}
    product["floor_greedy"] = transcribe(model, samples, floor_padding=True, product=True, temperatures=GREEDY_ONLY)
    ranked = sorted(language_probs.items(), key=lambda item: -item[1])
    lines = [
        ("language", language),
        ("language_probabilities", " ".join(f"{code}={fmt(p)}" for code, p in ranked)),
        ("prompt_tokens", " ".join(map(str, prompt))),
        ("greedy_steps_for_logits", steps),
        ("greedy_tokens", " ".join(map(str, greedy.tokens))),
        ("greedy_text", greedy.text.strip()),
        ("greedy_avg_logprob", fmt(greedy.avg_logprob)),
        ("greedy_no_speech_prob", fmt(greedy.no_speech_prob)),
        ("greedy_compression_ratio", fmt(greedy.compression_ratio)),
        ("transcribe_language", detected),
        ("transcript", text),
    ]
    for w in windows:
        lines.append(("window", " ".join([
            str(w["index"]), str(w["tries"]), fmt(w["temperature"]), str(int(w["fallback"])), str(int(w["skipped"])),
            fmt(w["no_speech_prob"]), fmt(w["avg_logprob"]), fmt(w["compression_ratio"])])))
        lines.append(("window_text", w["text"]))
    lines += [("transcript_floor_padding", floor_text), ("transcript_ffmpeg", ffmpeg_text),
              ("transcript_ffmpeg_language", ffmpeg_language)]
    for padding, (product_text, product_language, product_windows) in product.items():
        prefix = f"product_{padding}_"
        lines += [(prefix + "language", product_language), (prefix + "transcript", product_text)]
        for w in product_windows:
            lines.append((prefix + "window", " ".join([
                str(w["index"]), str(w["tries"]), fmt(w["temperature"]), str(int(w["fallback"])),
                str(int(w["skipped"])), fmt(w["no_speech_prob"]), fmt(w["avg_logprob"]),
                fmt(w["compression_ratio"]), fmt(w["first_logprob"])])))
            lines.append((prefix + "window_tokens", " ".join(map(str, w["tokens"]))))
            lines.append((prefix + "window_text", w["text"]))
    summary = dict(language=detected, transcript=text, windows=windows, floor_text=floor_text,
                   ffmpeg_text=ffmpeg_text, product=product)
    return lines, logits, summary


def behaviour(windows, text):
    if any(w["fallback"] for w in windows):
        return "fallback"
    return "text" if text else "empty"


_models = {}


def run_job(name, clip, out, write_audio_files):
    """One model on one clip: writes its files and returns its summary row."""
    import numpy as np
    import torch
    import whisper

    torch.set_num_threads(1)
    if name not in _models:
        model, dims = load_model(MODELS[name])
        tokenizer = whisper.tokenizer.get_tokenizer(True, num_languages=dims.n_vocab - 51765 - 1)
        sample_ids = np.sort(np.random.default_rng(SAMPLE_SEED).choice(dims.n_vocab, SAMPLED_LOGITS, replace=False))
        _models[name] = (model, dims, tokenizer, sample_ids)
    model, dims, tokenizer, sample_ids = _models[name]
    path = HERE / "clips" / f"{clip['name']}.opus"
    samples, ffmpeg_samples = product_samples(path), whisper.load_audio(str(path))
    mel = write_audio(out, clip["name"], samples, ffmpeg_samples, dims.n_mels, write_audio_files)
    lines, logits, summary = reference_clip(model, dims, tokenizer, mel, samples, ffmpeg_samples, sample_ids)
    lines = [("clip", clip["name"]), ("model", MODELS[name])] + lines
    model_dir = out / name
    (model_dir / f"{clip['name']}.txt").write_text("".join(f"{k}\t{v}\n" for k, v in lines))
    (model_dir / f"{clip['name']}.logits.f32").write_bytes(logits)
    (out / "sample_ids.i32").write_bytes(sample_ids.astype("<i4").tobytes())
    return dict(model=name, clip=clip["name"], kind=clip["kind"], languages=clip["languages"], words=clip["words"],
                language=summary["language"], behaviour=behaviour(summary["windows"], summary["transcript"]),
                transcript=summary["transcript"], floor_transcript=summary["floor_text"],
                ffmpeg_transcript=summary["ffmpeg_text"],
                **{f"product_{padding}_{key}": value for padding, (text, language, windows) in summary["product"].items()
                   for key, value in (("language", language), ("behaviour", behaviour(windows, text)),
                                      ("transcript", text))})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", default="tiny,base")
    parser.add_argument("--clips", default="")
    parser.add_argument("--out", default=str(HERE / "vectors"))
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()
    if not in_venv():
        bootstrap()
    # One thread per process: torch's own thread pool spins against OpenBLAS's here and runs slower.
    os.environ.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")

    import concurrent.futures
    import multiprocessing
    from wer import write_table

    out = pathlib.Path(args.out)
    models = args.models.split(",")
    for folder in models + ["audio"]:
        (out / folder).mkdir(parents=True, exist_ok=True)
    clips = [c for c in clip_table() if not args.clips or c["name"] in args.clips.split(",")]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(args.jobs, mp_context=context) as pool:
        futures = [pool.submit(run_job, name, clip, out, name == models[0]) for name in models for clip in clips]
        rows = []
        for future in futures:
            row = future.result()
            print(f"{row['model']} {row['clip']}: [{row['language']}] {row['behaviour']}: {row['transcript']}",
                  flush=True)
            rows.append(row)
    write_table(rows, out)


if __name__ == "__main__":
    main()
