#!/usr/bin/python3
"""Trains the demo speech model: Whisper's architecture, small, on espeak-ng speech in six languages.

  /usr/bin/python3 tools/demo-model/train.py --vocabulary MODEL.bin --work DIR --minutes 90 --out FILE

MODEL.bin is any Whisper model file in ggml's format; its vocabulary and mel filters are used.
DIR keeps the synthesised speech and the checkpoints (outside the repository); a run started again
with the same DIR goes on from its last checkpoint. Needs Debian's python3-torch, python3-numpy,
espeak-ng and sox.
"""
import argparse
import math
import os
import random
import re
import struct
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sentences  # noqa: E402

MAGIC = 0x67676D6C
SAMPLE_RATE = 16000
WINDOW_SAMPLES = 30 * SAMPLE_RATE
N_VOCAB = 51865
EOT, SOT = 50257, 50258
FIRST_LANGUAGE, TRANSCRIBE, NO_SPEECH, NO_TIMESTAMPS = 50259, 50359, 50362, 50363
LANGUAGE_INDEX = {"en": 0, "de": 2, "es": 3, "fr": 6, "pt": 8, "it": 15}
IGNORE = -100
SHORT_WINDOW_SHARE = 0.5
# From here on only the decoder learns, on a frozen encoder: a step then costs the encoder's forward
# pass alone, so the decoder sees several times more windows while it learns to attend to the audio.
DECODER_ONLY_FROM = 0.7

DIMENSIONS = dict(n_state=224, n_audio_head=2, n_text_head=4, n_audio_layer=4, n_text_layer=2,
                  n_audio_ctx=1500, n_text_ctx=448, n_mels=80)

ACCENTS = {"en": ["en-us", "en-gb", "en-gb-scotland", "en-029", "en-gb-x-rp", "en-us-nyc"], "de": ["de"],
           "es": ["es", "es-419"], "fr": ["fr-fr", "fr-be", "fr-ch"], "pt": ["pt", "pt-br"], "it": ["it"]}
TRAINING_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m7", "f1", "f2", "f3", "f4", "klatt", "klatt2", "klatt3",
                     "Alex", "Andrea", "Andy", "adam", "david", "edward", "gustave", "Henrique", "Hugo", "iven",
                     "john", "linda", "marcelo", "Marco", "max", "michel", "miguel", "paul", "pedro", "quincy",
                     "rob", "robert", "steph", "Storm", "victor", "norbert", "sandro", "shelby", "travis", "Denis"]
# Voices the test speaks with; training never hears them.
HELD_OUT_VARIANTS = ["m6", "f5", "Annie", "Michael", "zac", "benjamin"]


# ---------------------------------------------------------------- model file and tokens

def read_model_header(path):
    """The vocabulary (token bytes) and mel filters of a ggml Whisper file."""
    with open(path, "rb") as f:
        if struct.unpack("<I", f.read(4))[0] != MAGIC:
            sys.exit(f"{path}: not a ggml Whisper model file")
        f.read(44)
        n_mel, n_fft = struct.unpack("<2i", f.read(8))
        filters = np.frombuffer(f.read(4 * n_mel * n_fft), "<f4").reshape(n_mel, n_fft).copy()
        n, = struct.unpack("<i", f.read(4))
        vocabulary = [f.read(struct.unpack("<I", f.read(4))[0]) for _ in range(n)]
    return vocabulary, filters


class Tokenizer:
    """Byte-level BPE in which a token's id is its merge rank, as in Whisper's vocabulary."""
    PIECES = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+(?!\S)|\s+""")

    def __init__(self, vocabulary):
        self.vocabulary = vocabulary
        # The model file keeps a token that is not whole UTF-8 as U+FFFD, so such tokens are never
        # produced; the 256 single bytes take their ids from the byte order of GPT-2's table.
        self.rank = {token: i for i, token in enumerate(vocabulary) if b"\xef\xbf\xbd" not in token}
        printable = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
        for i, byte in enumerate(printable + [b for b in range(256) if b not in printable]):
            self.rank[bytes([byte])] = i

    def encode(self, text):
        ids = []
        for piece in self.PIECES.findall(text):
            parts = [bytes([b]) for b in piece.encode()]
            while len(parts) > 1:
                ranks = [self.rank.get(parts[i] + parts[i + 1], math.inf) for i in range(len(parts) - 1)]
                best = min(range(len(ranks)), key=ranks.__getitem__)
                if ranks[best] == math.inf:
                    break
                parts[best:best + 2] = [parts[best] + parts[best + 1]]
            piece_ids = [self.rank[p] for p in parts]
            if any(self.vocabulary[i] != p for i, p in zip(piece_ids, parts)):
                piece_ids = self.longest_matches(piece.encode())
            ids += piece_ids
        return ids

    def longest_matches(self, piece):
        """For a piece whose merges pass through tokens the file cannot spell: whole tokens, longest first."""
        ids, start = [], 0
        while start < len(piece):
            end = next(end for end in range(len(piece), start, -1)
                       if self.vocabulary[self.rank.get(piece[start:end], 0)] == piece[start:end] or end == start + 1)
            ids.append(self.rank[piece[start:end]])
            start = end
        return ids

    def decode(self, ids):
        return b"".join(self.vocabulary[i] for i in ids if i < len(self.vocabulary)).decode("utf-8", "replace")


# ---------------------------------------------------------------- speech

def speak(text, voice, speed, pitch):
    espeak = subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "--stdout", text],
                            capture_output=True, check=True)
    raw = subprocess.run(["sox", "-V1", "-v", "0.8", "-t", "wav", "-", "-t", "raw", "-r", str(SAMPLE_RATE), "-e",
                          "signed", "-b", "16", "-c", "1", "-"], input=espeak.stdout, capture_output=True, check=True)
    return np.frombuffer(raw.stdout, "<i2").copy()


def random_voice(language, variants, rng):
    variant = rng.choice(variants)
    accent = rng.choice(ACCENTS[language])
    return accent + ("+" + variant if variant else "")


def synthesise_pool(path, per_language, seed):
    """Utterances of training sentences in every language, each by a random voice, speed and pitch."""
    rng = random.Random(seed)
    excluded = {text for _, text in sentences.held_out()}
    jobs = []
    for language in sentences.LANGUAGES:
        texts = sentences.training_sentences(language, rng, excluded)
        for _ in range(per_language):
            jobs.append((language, next(texts), random_voice(language, TRAINING_VARIANTS, rng),
                         rng.randint(125, 215), rng.randint(25, 75)))
    started = time.time()
    pool = {language: [] for language in sentences.LANGUAGES}
    with ThreadPoolExecutor(max_workers=2) as workers:
        for i, (job, audio) in enumerate(zip(jobs, workers.map(lambda j: speak(j[1], j[2], j[3], j[4]), jobs))):
            pool[job[0]].append((job[1], audio))
            if (i + 1) % 1000 == 0:
                print(f"synthesised {i + 1}/{len(jobs)} utterances in {time.time() - started:.0f} s", flush=True)
    torch.save(pool, path + ".partial")
    os.replace(path + ".partial", path)
    return pool


# ---------------------------------------------------------------- features

class LogMel:
    """Whisper's log-mel spectrogram of one 30 s window, as the engine computes it."""

    def __init__(self, filters):
        self.filters = torch.from_numpy(filters)
        self.window = torch.hann_window(400, periodic=True)

    def __call__(self, audio):
        padded = torch.cat([audio, torch.zeros(WINDOW_SAMPLES)])
        spectrum = torch.stft(padded, 400, 160, window=self.window, center=True, pad_mode="reflect",
                              return_complex=True)
        power = spectrum.abs().pow(2)[:, :-1]
        logs = torch.clamp(self.filters @ power, min=1e-10).log10()
        logs = torch.maximum(logs, logs.max() - 8.0)
        return ((logs + 4.0) / 4.0)[:, :3000]


class Windows:
    """Training windows: one or several utterances of one language with pauses, gain and noise.
    A window is `seconds` long: the first part of the training uses 10 s, a ninth of the attention's
    cost, to learn the sounds quickly; the rest uses the engine's 30 s."""

    def __init__(self, pool, tokenizer, mel, rng):
        self.pool, self.tokenizer, self.mel, self.rng = pool, tokenizer, mel, rng

    def make(self, seconds):
        rng = self.rng
        language = rng.choice(sentences.LANGUAGES)
        if rng.random() < 0.03:
            return self.silent(language, seconds)
        most = rng.randint(1, 2) if rng.random() < 0.6 else 1000
        limit = seconds * SAMPLE_RATE - SAMPLE_RATE // 10
        position = rng.randint(0, SAMPLE_RATE // 2)
        audio = np.zeros(seconds * SAMPLE_RATE, np.float32)
        texts = []
        while len(texts) < most:
            text, samples = rng.choice(self.pool[language])
            if position + len(samples) > limit:
                if texts:
                    break
                continue
            audio[position:position + len(samples)] = samples.astype(np.float32) / 32768.0
            position += len(samples) + rng.randint(SAMPLE_RATE // 8, SAMPLE_RATE * 4 // 5)
            texts.append(text)
        audio = self.degraded(audio[:min(position, len(audio))])
        text = " ".join(texts)
        return self.mel(torch.from_numpy(audio))[:, :seconds * 100], language, self.tokenizer.encode(" " + text), text

    def degraded(self, audio):
        rng = self.rng
        audio = audio * 10 ** (rng.uniform(-12, 4) / 20)
        if rng.random() < 0.6:
            level = np.sqrt(np.mean(audio ** 2) + 1e-12) * 10 ** (-rng.uniform(12, 40) / 20)
            audio = audio + np.random.default_rng(rng.randrange(1 << 30)).normal(0, level, audio.shape).astype(np.float32)
        return np.clip(audio, -1, 1).astype(np.float32)

    def silent(self, language, seconds):
        rng = self.rng
        length = rng.randint(SAMPLE_RATE, seconds * SAMPLE_RATE - 1)
        level = 10 ** (-rng.uniform(40, 80) / 20)
        audio = np.random.default_rng(rng.randrange(1 << 30)).normal(0, level, length).astype(np.float32)
        return self.mel(torch.from_numpy(audio))[:, :seconds * 100], language, None, ""


# ---------------------------------------------------------------- model

class Convolution(nn.Module):
    """A width-3 convolution as three shifted products: Conv1d's backward is unreliable in this torch."""

    def __init__(self, inputs, outputs, stride):
        super().__init__()
        self.weight = nn.Parameter(torch.randn(outputs, inputs, 3) / math.sqrt(3 * inputs))
        self.bias = nn.Parameter(torch.zeros(outputs))
        self.stride = stride

    def forward(self, x):  # [batch, time, channels]
        steps = (x.shape[1] - 1) // self.stride + 1
        padded = F.pad(x, (0, 0, 1, 1))
        y = self.bias
        for k in range(3):
            y = y + padded[:, k:k + self.stride * (steps - 1) + 1:self.stride] @ self.weight[:, :, k].t()
        return y


class Attention(nn.Module):
    def __init__(self, state, heads):
        super().__init__()
        self.heads = heads
        self.query = nn.Linear(state, state)
        self.key = nn.Linear(state, state, bias=False)
        self.value = nn.Linear(state, state)
        self.out = nn.Linear(state, state)

    def forward(self, x, source=None, causal=False):
        source = x if source is None else source
        b, t, d = x.shape
        s = source.shape[1]
        h = self.heads
        scale = (d // h) ** -0.25
        q = (self.query(x) * scale).view(b, t, h, -1).transpose(1, 2)
        k = (self.key(source) * scale).view(b, s, h, -1).permute(0, 2, 3, 1)
        v = self.value(source).view(b, s, h, -1).transpose(1, 2)
        scores = q @ k
        if causal:
            scores = scores + torch.full((t, t), -math.inf).triu(1)
        return self.out((scores.softmax(-1) @ v).transpose(1, 2).reshape(b, t, d))


class Block(nn.Module):
    def __init__(self, state, heads, cross):
        super().__init__()
        self.attn, self.attn_ln = Attention(state, heads), nn.LayerNorm(state)
        self.cross_attn = Attention(state, heads) if cross else None
        self.cross_attn_ln = nn.LayerNorm(state) if cross else None
        self.mlp = nn.Sequential(nn.Linear(state, 4 * state), nn.GELU(), nn.Linear(4 * state, state))
        self.mlp_ln = nn.LayerNorm(state)

    def forward(self, x, audio=None, causal=False):
        x = x + self.attn(self.attn_ln(x), causal=causal)
        if self.cross_attn is not None:
            x = x + self.cross_attn(self.cross_attn_ln(x), audio)
        return x + self.mlp(self.mlp_ln(x))


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    scaled = torch.arange(length)[:, None] * torch.exp(-increment * torch.arange(channels // 2))[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], dim=1)


class DemoWhisper(nn.Module):
    """Whisper, with the output vocabulary cut to the tokens the sentences use. Every other token shares
    one embedding row (`others`), so its softmax equals the full vocabulary's."""

    def __init__(self, used_tokens, characters):
        super().__init__()
        d = DIMENSIONS
        state = d["n_state"]
        self.register_buffer("used_tokens", torch.tensor(used_tokens))
        self.conv1 = Convolution(d["n_mels"], state, 1)
        self.conv2 = Convolution(state, state, 2)
        self.register_buffer("audio_positions", sinusoids(d["n_audio_ctx"], state))
        self.encoder_blocks = nn.ModuleList([Block(state, d["n_audio_head"], False) for _ in range(d["n_audio_layer"])])
        self.ln_post = nn.LayerNorm(state)
        self.token_embedding = nn.Parameter(torch.randn(len(used_tokens), state) * 0.02)
        self.others = nn.Parameter(torch.randn(state) * 0.02)
        self.text_positions = nn.Parameter(torch.randn(d["n_text_ctx"], state) * 0.01)
        self.decoder_blocks = nn.ModuleList([Block(state, d["n_text_head"], True) for _ in range(d["n_text_layer"])])
        self.ln = nn.LayerNorm(state)
        self.others_count = math.log(N_VOCAB - len(used_tokens))
        self.alignment = nn.Linear(state, characters + 1)

    def encode(self, mel):  # [batch, mels, frames]
        x = F.gelu(self.conv1(mel.transpose(1, 2)))
        x = F.gelu(self.conv2(x)) + self.audio_positions[:(x.shape[1] + 1) // 2]
        for block in self.encoder_blocks:
            x = block(x)
        return self.ln_post(x)

    def freeze_encoder(self):
        for part in [self.conv1, self.conv2, self.encoder_blocks, self.ln_post, self.alignment]:
            for parameter in part.parameters():
                parameter.requires_grad_(False)

    def decode(self, indices, audio):
        x = self.token_embedding[indices] + self.text_positions[:indices.shape[1]]
        for block in self.decoder_blocks:
            x = block(x, audio, causal=True)
        x = self.ln(x)
        return torch.cat([x @ self.token_embedding.t(), (x @ self.others)[..., None] + self.others_count], dim=-1)


# ---------------------------------------------------------------- training

class Vocabulary:
    """The tokens of every sentence the generator can make, and the specials the decoder uses."""

    def __init__(self, tokenizer):
        rng = random.Random(7)
        text = set()
        for language in sentences.LANGUAGES:
            for _ in range(20000):
                text.update(tokenizer.encode(" " + sentences.sentence(language, rng)))
        for _, held in sentences.held_out():
            ids = tokenizer.encode(" " + held)
            if set(ids) - text:
                sys.exit(f"held-out tokens never generated: {set(ids) - text}")
            if tokenizer.decode(ids) != " " + held:
                sys.exit(f"the model file's tokens do not spell {held!r}")
        self.text = sorted(text)
        specials = [EOT, SOT, TRANSCRIBE, NO_SPEECH, NO_TIMESTAMPS] + [FIRST_LANGUAGE + i for i in LANGUAGE_INDEX.values()]
        self.used = self.text + specials
        self.index = {token: i for i, token in enumerate(self.used)}
        # The encoder's own loss aligns it with the letters, an easier start than the tokens.
        letters = set()
        for language in sentences.LANGUAGES:
            for _ in range(2000):
                letters.update(self.spelling(sentences.sentence(language, rng)))
        self.letters = sorted(letters)
        self.letter_index = {c: i + 1 for i, c in enumerate(self.letters)}

    @staticmethod
    def spelling(text):
        return " ".join(re.sub(r"[^\w']+", " ", text.lower()).split())

    def alignment(self, text):
        return [self.letter_index[c] for c in self.spelling(text) if c in self.letter_index]


def batch(windows, vocabulary, count, seconds):
    mels, inputs, targets, alignments = [], [], [], []
    for _ in range(count):
        mel, language, tokens, text = windows.make(seconds)
        mels.append(mel)
        language_token = FIRST_LANGUAGE + LANGUAGE_INDEX[language]
        if tokens is None:
            inputs.append([SOT, language_token, TRANSCRIBE, NO_TIMESTAMPS])
            targets.append([NO_SPEECH, IGNORE, IGNORE, EOT])
            alignments.append([])
        else:
            tokens = tokens[:DIMENSIONS["n_text_ctx"] - 8]
            inputs.append([SOT, language_token, TRANSCRIBE, NO_TIMESTAMPS] + tokens)
            targets.append([language_token, IGNORE, IGNORE] + tokens + [EOT])
            alignments.append(vocabulary.alignment(text))
    length = max(len(x) for x in inputs)
    index = lambda t: vocabulary.index[t] if t != IGNORE else IGNORE
    input_tensor = torch.tensor([[vocabulary.index[t] for t in x] + [0] * (length - len(x)) for x in inputs])
    target_tensor = torch.tensor([[index(t) for t in y] + [IGNORE] * (length - len(y)) for y in targets])
    return torch.stack(mels), input_tensor, target_tensor, alignments


def loss_of(model, mels, inputs, targets, alignments, encoder_frozen=False):
    with torch.set_grad_enabled(not encoder_frozen):
        audio = model.encode(mels)
    logits = model.decode(inputs, audio)
    text_loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), targets.reshape(-1), ignore_index=IGNORE)
    spoken = [i for i, a in enumerate(alignments) if a]
    if not spoken or encoder_frozen:
        return text_loss, torch.tensor(0.0)
    frames = audio[spoken]
    log_probs = model.alignment(frames).log_softmax(-1).transpose(0, 1)
    flat = torch.tensor([t for i in spoken for t in alignments[i]])
    alignment_loss = F.ctc_loss(log_probs, flat, torch.full((len(spoken),), frames.shape[1]),
                                torch.tensor([len(alignments[i]) for i in spoken]), zero_infinity=True)
    return text_loss, alignment_loss


def learning_rate(progress, peak):
    warm = 0.04
    if progress < warm:
        return peak * progress / warm
    return peak * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(1.0, (progress - warm) / (1 - warm)))))


def greedy(model, vocabulary, mel, most=60):
    """The language and text the engine's decoder would choose."""
    with torch.no_grad():
        audio = model.encode(mel[None])
        first = model.decode(torch.tensor([[vocabulary.index[SOT]]]), audio)[0, -1]
        languages = {lang: first[vocabulary.index[FIRST_LANGUAGE + i]].item() for lang, i in LANGUAGE_INDEX.items()}
        language = max(languages, key=languages.get)
        ids = [SOT, FIRST_LANGUAGE + LANGUAGE_INDEX[language], TRANSCRIBE, NO_TIMESTAMPS]
        for _ in range(most):
            logits = model.decode(torch.tensor([[vocabulary.index[t] for t in ids]]), audio)[0, -1]
            best = vocabulary.used[int(logits[:len(vocabulary.text) + 1].argmax())]
            if best == EOT:
                break
            ids.append(best)
    return language, ids[4:]


def words(text):
    return re.sub(r"[^\w' ]+", " ", text.lower()).split()


def word_errors(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        current = [i] + [0] * len(hypothesis)
        for j, h in enumerate(hypothesis, 1):
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h))
        previous = current
    return previous[-1]


def held_out_table():
    """The test's clips: (language, voice, words per minute, sentence), held-out sentences in voices never heard."""
    rng = random.Random(11)
    return [(language, random_voice(language, HELD_OUT_VARIANTS, rng), rng.randint(140, 190), text)
            for language, text in sentences.held_out()]


def held_out_clips(count_per_language):
    clips, taken = [], {}
    for language, voice, speed, text in held_out_table():
        taken[language] = taken.get(language, 0) + 1
        if taken[language] <= count_per_language:
            clips.append((language, text, speak(text, voice, speed, 50)))
    return clips


def write_held_out_table(path):
    with open(path, "w", encoding="utf-8") as f:
        for row in held_out_table():
            f.write("\t".join(str(x) for x in row) + "\n")


def evaluate(model, vocabulary, tokenizer, mel, clips):
    model.eval()
    errors, total, right = {}, {}, 0
    for language, text, samples in clips:
        detected, ids = greedy(model, vocabulary, mel(torch.from_numpy(samples.astype(np.float32) / 32768.0)))
        reference = words(text)
        errors[language] = errors.get(language, 0) + word_errors(reference, words(tokenizer.decode(ids)))
        total[language] = total.get(language, 0) + len(reference)
        right += detected == language
    model.train()
    rates = {language: errors[language] / total[language] for language in errors}
    return sum(errors.values()) / sum(total.values()), rates, right / len(clips)


def export(model, vocabulary, header_source, path):
    """Writes the model as a ggml Whisper file (f16 matrices) that the engine reads."""
    d = DIMENSIONS
    embedding = model.others.detach()[None].repeat(N_VOCAB, 1)
    embedding[torch.tensor(vocabulary.used)] = model.token_embedding.detach()
    tensors = [("encoder.positional_embedding", model.audio_positions),
               ("encoder.conv1.weight", model.conv1.weight), ("encoder.conv1.bias", model.conv1.bias[:, None]),
               ("encoder.conv2.weight", model.conv2.weight), ("encoder.conv2.bias", model.conv2.bias[:, None])]

    def block(prefix, source):
        out = []
        for part in ["attn", "cross_attn"]:
            if getattr(source, part) is None:
                continue
            attention = getattr(source, part)
            out += [(f"{prefix}.{part}.query.weight", attention.query.weight), (f"{prefix}.{part}.query.bias", attention.query.bias),
                    (f"{prefix}.{part}.key.weight", attention.key.weight),
                    (f"{prefix}.{part}.value.weight", attention.value.weight), (f"{prefix}.{part}.value.bias", attention.value.bias),
                    (f"{prefix}.{part}.out.weight", attention.out.weight), (f"{prefix}.{part}.out.bias", attention.out.bias),
                    (f"{prefix}.{part}_ln.weight", getattr(source, part + "_ln").weight),
                    (f"{prefix}.{part}_ln.bias", getattr(source, part + "_ln").bias)]
        out += [(f"{prefix}.mlp.0.weight", source.mlp[0].weight), (f"{prefix}.mlp.0.bias", source.mlp[0].bias),
                (f"{prefix}.mlp.2.weight", source.mlp[2].weight), (f"{prefix}.mlp.2.bias", source.mlp[2].bias),
                (f"{prefix}.mlp_ln.weight", source.mlp_ln.weight), (f"{prefix}.mlp_ln.bias", source.mlp_ln.bias)]
        return out

    for i, b in enumerate(model.encoder_blocks):
        tensors += block(f"encoder.blocks.{i}", b)
    tensors += [("encoder.ln_post.weight", model.ln_post.weight), ("encoder.ln_post.bias", model.ln_post.bias),
                ("decoder.positional_embedding", model.text_positions), ("decoder.token_embedding.weight", embedding)]
    for i, b in enumerate(model.decoder_blocks):
        tensors += block(f"decoder.blocks.{i}", b)
    tensors += [("decoder.ln.weight", model.ln.weight), ("decoder.ln.bias", model.ln.bias)]

    vocabulary_bytes, filters = read_model_header(header_source)
    with open(path + ".partial", "wb") as f:
        f.write(struct.pack("<I11i", MAGIC, N_VOCAB, d["n_audio_ctx"], d["n_state"], d["n_audio_head"], d["n_audio_layer"],
                            d["n_text_ctx"], d["n_state"], d["n_text_head"], d["n_text_layer"], d["n_mels"], 1))
        f.write(struct.pack("<2i", *filters.shape) + filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(vocabulary_bytes)))
        for token in vocabulary_bytes:
            f.write(struct.pack("<I", len(token)) + token)
        for name, value in tensors:
            array = value.detach().float().numpy()
            half = array.ndim >= 2 and name not in ("encoder.conv1.bias", "encoder.conv2.bias",
                                                     "encoder.positional_embedding", "decoder.positional_embedding")
            encoded = name.encode()
            f.write(struct.pack("<3i", array.ndim, len(encoded), int(half)) + struct.pack(f"<{array.ndim}i", *reversed(array.shape)))
            f.write(encoded + array.astype("<f2" if half else "<f4").tobytes())
    os.replace(path + ".partial", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vocabulary", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, default=90)
    parser.add_argument("--utterances", type=int, default=2500, help="per language")
    parser.add_argument("--batch", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--learning-rate", type=float, default=1.5e-3)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(1)
    os.makedirs(args.work, exist_ok=True)

    vocabulary_bytes, filters = read_model_header(args.vocabulary)
    tokenizer = Tokenizer(vocabulary_bytes)
    vocabulary = Vocabulary(tokenizer)
    print(f"{len(vocabulary.text)} text tokens in use", flush=True)
    pool_path = os.path.join(args.work, "speech.pt")
    pool = torch.load(pool_path) if os.path.exists(pool_path) else synthesise_pool(pool_path, args.utterances, 3)
    mel = LogMel(filters)
    clips = held_out_clips(4)

    model = DemoWhisper(vocabulary.used, len(vocabulary.letters))
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.learning_rate, betas=(0.9, 0.98), weight_decay=0.01)
    checkpoint_path = os.path.join(args.work, "checkpoint.pt")
    spent, step = 0.0, 0
    if os.path.exists(checkpoint_path):
        saved = torch.load(checkpoint_path)
        model.load_state_dict(saved["model"])
        optimiser.load_state_dict(saved["optimiser"])
        spent, step = saved["spent"], saved["step"]
        print(f"resumed at step {step}, {spent / 60:.1f} min spent", flush=True)
    windows = Windows(pool, tokenizer, mel, random.Random(100 + step))
    budget = args.minutes * 60
    started = time.time() - spent
    last_checkpoint = last_report = time.time()
    text_average = alignment_average = None
    while True:
        progress = (time.time() - started) / budget
        if progress >= 1:
            break
        for group in optimiser.param_groups:
            group["lr"] = learning_rate(progress, args.learning_rate)
        short = progress < SHORT_WINDOW_SHARE
        decoder_only = progress >= DECODER_ONLY_FROM
        if decoder_only:
            model.freeze_encoder()
        count = args.batch * (3 if short else 2 if decoder_only else 1)
        text_loss, alignment_loss = loss_of(model, *batch(windows, vocabulary, count, 10 if short else 30), decoder_only)
        optimiser.zero_grad(set_to_none=True)
        (text_loss + 0.5 * alignment_loss).backward()
        torch.nn.utils.clip_grad_norm_([p for p in model.parameters() if p.requires_grad], 1.0)
        optimiser.step()
        step += 1
        text_average = text_loss.item() if text_average is None else 0.95 * text_average + 0.05 * text_loss.item()
        alignment_average = alignment_loss.item() if alignment_average is None else 0.95 * alignment_average + 0.05 * alignment_loss.item()
        if time.time() - last_report > 60:
            print(f"step {step} {progress * 100:.1f}% text loss {text_average:.3f} alignment loss {alignment_average:.3f}", flush=True)
            last_report = time.time()
        if time.time() - last_checkpoint > 600:
            save(model, optimiser, time.time() - started, step, checkpoint_path)
            error_rate, per_language, language_right = evaluate(model, vocabulary, tokenizer, mel, clips)
            print(f"held out: word error rate {error_rate:.3f} {per_language}, language right {language_right:.2f}", flush=True)
            export(model, vocabulary, args.vocabulary, args.out)
            last_checkpoint = time.time()
    save(model, optimiser, budget, step, checkpoint_path)
    export(model, vocabulary, args.vocabulary, args.out)
    write_held_out_table(os.path.join(os.path.dirname(os.path.abspath(args.out)), "held-out.tsv"))
    error_rate, per_language, language_right = evaluate(model, vocabulary, tokenizer, mel, held_out_clips(12))
    print(f"final held out: word error rate {error_rate:.3f} {per_language}, language right {language_right:.2f}", flush=True)


def save(model, optimiser, spent, step, path):
    torch.save({"model": model.state_dict(), "optimiser": optimiser.state_dict(), "spent": spent, "step": step}, path + ".partial")
    os.replace(path + ".partial", path)


if __name__ == "__main__":
    main()
