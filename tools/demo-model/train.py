#!/usr/bin/python3
"""Trains the demo speech model: Whisper's architecture, small, on espeak-ng speech in six languages.

  /usr/bin/python3 tools/demo-model/train.py --vocabulary MODEL.bin --work DIR --minutes 100 --out FILE \
      --processes 11 --batch 1

MODEL.bin is any Whisper model file in ggml's format; its vocabulary and mel filters are used.
Each of the --processes (one thread each) learns from its own windows every step, and their gradients
are averaged; on this kind of machine one thread a process goes furthest.

DIR keeps the synthesised speech and the checkpoints (outside the repository); a run started again
with the same DIR goes on from its last checkpoint. Needs Debian's python3-torch, python3-numpy,
espeak-ng and sox.

Only the encoder is learned by gradient descent. The decoder is written, not trained: one layer whose
self-attention brings the two previous tokens together, whose cross-attention looks up the frame where
the audio says the token that follows those two, and reads that token from it. The encoder learns to
offer such frames (a key naming the two tokens before, a value naming the token). The training speech
comes from espeak-ng's library, which tells when each word starts, so the encoder is taught directly
where each token is said: the lookup's attention must fall on those frames and each frame's value must
name its token, besides the lookup's own choice and the language read from the frames of speech. A
trained decoder learns the sentences' grammar long before it learns to listen; this one can only listen.
"""
import argparse
import ctypes
import math
import multiprocessing
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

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
FIRST_LANGUAGE, TRANSCRIBE, NO_TIMESTAMPS = 50259, 50359, 50363
LANGUAGE_COUNT = 99
LANGUAGE_INDEX = {"en": 0, "de": 2, "es": 3, "fr": 6, "pt": 8, "it": 15}
# The first part of the training uses 10 s windows, a ninth of the attention's cost, to learn the
# sounds quickly; the rest uses the engine's 30 s, mostly silence after a short note.
SHORT_WINDOW_SHARE = 0.8
FRAMES_PER_SECOND = 50  # the encoder's
# The end of text is looked up in the frames just after the last word.
END_FRAMES = 15

DIMENSIONS = dict(n_state=256, n_audio_head=4, n_text_head=2, n_audio_layer=4, n_text_layer=1,
                  n_audio_ctx=1500, n_text_ctx=448, n_mels=80)
HEAD = DIMENSIONS["n_state"] // DIMENSIONS["n_text_head"]
CODE = 48  # width of a token's code as the context of a lookup
LANGUAGE_CODE = 8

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


class WordTimedSpeech:
    """espeak-ng's library, which says when each word starts (its program does not); one per process."""

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint), ("text_position", ctypes.c_int),
                    ("length", ctypes.c_int), ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                    ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]

    class Voice(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char_p), ("languages", ctypes.c_char_p), ("identifier", ctypes.c_char_p),
                    ("gender", ctypes.c_ubyte), ("age", ctypes.c_ubyte), ("variant", ctypes.c_ubyte),
                    ("xx1", ctypes.c_ubyte), ("score", ctypes.c_int), ("spare", ctypes.c_void_p)]

    WORD_EVENT, SYNCHRONOUS, RATE, PITCH, UTF8 = 1, 2, 1, 3, 1

    def __init__(self):
        self.library = ctypes.CDLL("libespeak-ng.so.1")
        self.rate = self.library.espeak_Initialize(self.SYNCHRONOUS, 0, None, 0)
        if self.rate <= 0:
            raise RuntimeError("espeak-ng's library does not start")
        receiver = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int, ctypes.POINTER(self.Event))
        self.callback = receiver(self.receive)
        self.library.espeak_SetSynthCallback(self.callback)
        self.chunks, self.words = [], []

    def receive(self, samples, count, events):
        if samples and count > 0:
            self.chunks.append(np.ctypeslib.as_array(samples, (count,)).copy())
        i = 0
        while events[i].type != 0:
            if events[i].type == self.WORD_EVENT:
                self.words.append((events[i].text_position - 1, events[i].sample))
            i += 1
        return 0

    def speak(self, text, voice, speed, pitch):
        """16 kHz samples as the program and sox give them, and (character, sample) where each word starts."""
        # As the program does: a name that is not a voice's is taken as a language (with its variant).
        if self.library.espeak_SetVoiceByName(voice.encode()) != 0:
            wanted = self.Voice(languages=voice.encode())
            if self.library.espeak_SetVoiceByProperties(ctypes.byref(wanted)) != 0:
                raise RuntimeError(f"espeak-ng has no voice {voice}")
        self.library.espeak_SetParameter(self.RATE, speed, 0)
        self.library.espeak_SetParameter(self.PITCH, pitch, 0)
        self.chunks, self.words = [], []
        encoded = text.encode()
        self.library.espeak_Synth(ctypes.create_string_buffer(encoded), len(encoded) + 1, 0, 1, 0, self.UTF8, None, None)
        self.library.espeak_Synchronize()
        audio = resampled(np.concatenate(self.chunks).astype(np.float32) * 0.8, self.rate, SAMPLE_RATE)
        scale = SAMPLE_RATE / self.rate
        # The library sometimes reports a word again at the end of a sentence; only words in order count.
        starts = []
        for c, s in self.words:
            if not starts or (c > starts[-1][0] and s >= starts[-1][1]):
                starts.append((c, round(s * scale)))
        return np.clip(np.round(audio), -32768, 32767).astype("<i2"), starts


def resampled(audio, rate, new_rate):
    count = round(len(audio) * new_rate / rate)
    spectrum = np.fft.rfft(audio)[:count // 2 + 1]
    return np.fft.irfft(spectrum, count) * (count / len(audio))


def token_spans(tokenizer, text, word_starts, audio):
    """The tokens of " " + text, each with the samples where it is said: a word lasts from its start to
    the next word's (the last to the end of the sound) and its tokens share that time by their letters."""
    spaced = " " + text
    ids = tokenizer.encode(spaced)
    character_at = []
    for i, c in enumerate(spaced):
        character_at += [i] * len(c.encode())
    firsts, offset = [], 0
    for token in ids:
        c = character_at[offset]
        while c < len(spaced) - 1 and spaced[c] == " ":
            c += 1
        firsts.append(c - 1)
        offset += len(tokenizer.vocabulary[token])
    loud = np.nonzero(np.abs(audio) > 0.02 * max(1, int(np.abs(audio).max())))[0]
    end = int(loud[-1]) + 1 if len(loud) else len(audio)
    marks = list(word_starts) + [(len(text), end)]
    if marks[0][0] > 0:
        marks.insert(0, (0, marks[0][1]))

    def sample_at(c):
        k = max(i for i in range(len(marks)) if marks[i][0] <= c or i == 0)
        if k + 1 == len(marks):
            return marks[k][1]
        (c0, s0), (c1, s1) = marks[k], marks[k + 1]
        return s0 + (s1 - s0) * (c - c0) / max(1, c1 - c0)

    bounds = [sample_at(c) for c in firsts] + [end]
    return ids, [(round(bounds[i]), round(max(bounds[i], bounds[i + 1]))) for i in range(len(ids))]


speech = None


def speak_timed(job):
    global speech
    if speech is None:
        speech = WordTimedSpeech()
    return speech.speak(*job)


def synthesise_pool(path, per_language, seed, tokenizer):
    """Utterances of training sentences in every language, each by a random voice, speed and pitch,
    with the samples where each of its tokens is said."""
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
    # Spawned, not forked: a forked child of a process that has started torch's threads can hang.
    with multiprocessing.get_context("spawn").Pool(os.cpu_count()) as workers:
        spoken = workers.imap(speak_timed, [job[1:] for job in jobs], chunksize=20)
        for i, (job, (audio, word_starts)) in enumerate(zip(jobs, spoken)):
            ids, spans = token_spans(tokenizer, job[1], word_starts, audio)
            pool[job[0]].append((job[1], audio, ids, spans))
            if (i + 1) % 1000 == 0:
                print(f"synthesised {i + 1}/{len(jobs)} utterances in {time.time() - started:.0f} s", flush=True)
    save_pool(pool, path)


def save_pool(pool, path):
    """The samples go in one array that every training process maps instead of holding its own copy."""
    index, offset = [], 0
    for language, utterances in pool.items():
        for text, audio, ids, spans in utterances:
            index.append((language, text, offset, len(audio), ids, spans))
            offset += len(audio)
    with open(path + ".samples.partial", "wb") as f:
        np.save(f, np.concatenate([u[1] for utterances in pool.values() for u in utterances]).astype("<i2"))
    os.replace(path + ".samples.partial", path + ".samples")
    torch.save(index, path + ".partial")
    os.replace(path + ".partial", path)


def load_pool(path):
    samples = np.load(path + ".samples", mmap_mode="r")
    pool = {language: [] for language in sentences.LANGUAGES}
    for language, text, offset, length, ids, spans in torch.load(path):
        pool[language].append((text, samples[offset:offset + length], ids, spans))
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
    """Training windows: one or several utterances of one language with pauses, gain and noise, as many
    seconds long as asked (the audio after them is silence, as in the engine's padded window)."""

    def __init__(self, pool, mel, rng):
        self.pool, self.mel, self.rng = pool, mel, rng

    def make(self, seconds):
        """The utterances go anywhere in the window: where a word sits must say nothing of the word.
        Gives the mel, the language, the text, its tokens, and for each token and for the end of text
        the encoder frames where it is said."""
        rng = self.rng
        language = rng.choice(sentences.LANGUAGES)
        most = rng.randint(1, 2) if rng.random() < 0.6 else 1000
        room = seconds * SAMPLE_RATE - SAMPLE_RATE // 2
        pieces, length = [], 0
        while len(pieces) < most:
            utterance = rng.choice(self.pool[language])
            pause = rng.randint(SAMPLE_RATE // 8, SAMPLE_RATE * 4 // 5) if pieces else 0
            if length + pause + len(utterance[1]) > room:
                if pieces:
                    break
                continue
            pieces.append((utterance, pause))
            length += pause + len(utterance[1])
        audio = np.zeros(seconds * SAMPLE_RATE, np.float32)
        position = rng.randint(0, seconds * SAMPLE_RATE - length)
        tokens, spans = [], []
        for (_, samples, ids, token_samples), pause in pieces:
            position += pause
            audio[position:position + len(samples)] = samples.astype(np.float32) / 32768.0
            tokens += ids
            spans += [(frame_of(position + start), max(frame_of(position + start) + 1, frame_of(position + end)))
                      for start, end in token_samples]
            position += len(samples)
        last = spans[-1][1]
        spans.append((last, min(seconds * FRAMES_PER_SECOND, last + END_FRAMES)))
        audio = self.degraded(audio[:position])
        text = " ".join(utterance[0] for utterance, _ in pieces)
        return self.mel(torch.from_numpy(audio))[:, :seconds * 100], language, text, tokens, spans

    def degraded(self, audio):
        rng = self.rng
        audio = audio * 10 ** (rng.uniform(-12, 4) / 20)
        if rng.random() < 0.6:
            level = np.sqrt(np.mean(audio ** 2) + 1e-12) * 10 ** (-rng.uniform(12, 40) / 20)
            audio = audio + np.random.default_rng(rng.randrange(1 << 30)).normal(0, level, audio.shape).astype(np.float32)
        return np.clip(audio, -1, 1).astype(np.float32)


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

    def forward(self, x):
        b, t, d = x.shape
        h = self.heads
        scale = (d // h) ** -0.25
        q = (self.query(x) * scale).view(b, t, h, -1).transpose(1, 2)
        k = (self.key(x) * scale).view(b, t, h, -1).permute(0, 2, 3, 1)
        v = self.value(x).view(b, t, h, -1).transpose(1, 2)
        return self.out(((q @ k).softmax(-1) @ v).transpose(1, 2).reshape(b, t, d))


class Block(nn.Module):
    """An encoder block; the decoder's one block is written, not trained (`written_decoder`)."""

    def __init__(self, state, heads):
        super().__init__()
        self.attn, self.attn_ln = Attention(state, heads), nn.LayerNorm(state)
        self.mlp = nn.Sequential(nn.Linear(state, 4 * state), nn.GELU(), nn.Linear(4 * state, state))
        self.mlp_ln = nn.LayerNorm(state)

    def forward(self, x):
        x = x + self.attn(self.attn_ln(x))
        return x + self.mlp(self.mlp_ln(x))


def sinusoids(length, channels):
    increment = math.log(10000) / (channels // 2 - 1)
    scaled = torch.arange(length)[:, None] * torch.exp(-increment * torch.arange(channels // 2))[None, :]
    return torch.cat([scaled.sin(), scaled.cos()], dim=1)




class Encoder(nn.Module):
    """Whisper's audio encoder."""

    def __init__(self):
        super().__init__()
        d = DIMENSIONS
        state = d["n_state"]
        self.conv1 = Convolution(d["n_mels"], state, 1)
        self.conv2 = Convolution(state, state, 2)
        self.register_buffer("audio_positions", sinusoids(d["n_audio_ctx"], state))
        self.blocks = nn.ModuleList([Block(state, d["n_audio_head"]) for _ in range(d["n_audio_layer"])])
        self.ln_post = nn.LayerNorm(state)

    def forward(self, mel):  # [batch, mels, frames]
        x = F.gelu(self.conv1(mel.transpose(1, 2)))
        x = F.gelu(self.conv2(x)) + self.audio_positions[:(x.shape[1] + 1) // 2]
        for block in self.blocks:
            x = block(x)
        return self.ln_post(x)


def frame_of(sample):
    return int(sample) * FRAMES_PER_SECOND // SAMPLE_RATE


def centred(x):
    """Codes whose elements sum to zero leave the decoder's layer norms without a mean to remove."""
    return x - x.mean(-1, keepdim=True)


class Reader(nn.Module):
    """What the written decoder does with the encoder's frames, in trainable form. A lookup scores each
    frame by its key against the codes of the two tokens before, and reads the token from the values
    of the frames it chose; the language is read from the values of the frames of speech."""

    def __init__(self, vocabulary):
        super().__init__()
        state = DIMENSIONS["n_state"]
        self.vocabulary = vocabulary
        self.context_codes = nn.Parameter(torch.randn(len(vocabulary.used), CODE) * 0.3)
        self.key = nn.Linear(state, 2 * CODE, bias=False)
        self.value = nn.Linear(state, HEAD)
        self.output_codes = nn.Parameter(torch.randn(len(vocabulary.outputs), HEAD) * 0.3)
        self.blank = nn.Parameter(torch.randn(HEAD) * 0.3)
        self.speech = nn.Linear(state, 1, bias=False)
        self.language_value = nn.Linear(state, LANGUAGE_CODE)
        self.language_codes = nn.Parameter(torch.randn(len(LANGUAGE_INDEX), LANGUAGE_CODE) * 0.3)
        # Letters are learned long before tokens; their CTC loss gets the encoder listening early.
        self.spelling = nn.Linear(state, len(vocabulary.letters) + 1)
        # Every token the sentences never use keeps a zero embedding, so a logit of zero.
        self.register_buffer("others", torch.tensor([math.log(EOT + 1 - len(vocabulary.outputs)),
                                                     math.log(LANGUAGE_COUNT - len(LANGUAGE_INDEX))]))

    def lookup(self, audio, previous, before):
        """Output logits (`vocabulary.outputs` and one for all unused tokens) for each pair of context
        tokens, and the attention over the frames: audio [b, frames, state], previous and before [b, n]
        indices into `vocabulary.used`."""
        codes = centred(self.context_codes)
        query = torch.cat([codes[previous], codes[before]], dim=-1)
        attention = (query @ self.key(audio).transpose(1, 2)).softmax(-1)
        read = attention @ centred(self.value(audio))
        logits = read @ centred(self.output_codes).t()
        return torch.cat([logits, self.others[0].expand(*logits.shape[:-1], 1)], dim=-1), attention

    def frame_logits(self, audio):
        """Per frame: each output token and the blank (no token said there)."""
        values = centred(self.value(audio))
        return torch.cat([values @ centred(self.output_codes).t(), (values @ self.blank)[..., None]], dim=-1)

    def language(self, audio):
        weights = self.speech(audio).squeeze(-1).softmax(-1)
        read = (weights[:, None] @ centred(self.language_value(audio))).squeeze(1)
        logits = read @ centred(self.language_codes).t()
        return torch.cat([logits, self.others[1].expand(logits.shape[0], 1)], dim=-1)


class Vocabulary:
    """The tokens of every sentence the generator can make (the decoder's outputs, with end of text),
    and the tokens a lookup can have as context (those, with the prompt's last two)."""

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
        self.outputs = self.text + [EOT]
        self.output_index = {token: i for i, token in enumerate(self.outputs)}
        self.used = self.text + [TRANSCRIBE, NO_TIMESTAMPS]
        self.index = {token: i for i, token in enumerate(self.used)}
        letters = set()
        for language in sentences.LANGUAGES:
            for _ in range(2000):
                letters.update(self.spelling(sentences.sentence(language, rng)))
        self.letters = sorted(letters)
        self.letter_index = {c: i + 1 for i, c in enumerate(self.letters)}

    @staticmethod
    def spelling(text):
        return " ".join(re.sub(r"[^\w']+", " ", text.lower()).split())

    def letters_of(self, text):
        return [self.letter_index[c] for c in self.spelling(text) if c in self.letter_index]


def batch(windows, vocabulary, count, seconds):
    """Mels, languages, and per window the lookups (context pairs and the token each must find, with the
    frames where that token is said), each frame's token, and the letters."""
    frames = seconds * FRAMES_PER_SECOND
    mels, languages, previous, before, targets, places, spellings = [], [], [], [], [], [], []
    blank = len(vocabulary.outputs)
    frame_targets = torch.full((count, frames), blank)
    for row in range(count):
        mel, language, text, tokens, spans = windows.make(seconds)
        spellings.append(vocabulary.letters_of(text))
        kept = DIMENSIONS["n_text_ctx"] - 8
        tokens, spans = tokens[:kept], spans[:min(kept, len(tokens))] + spans[-1:]
        mels.append(mel)
        languages.append(list(LANGUAGE_INDEX).index(language))
        context = [vocabulary.index[t] for t in [TRANSCRIBE, NO_TIMESTAMPS] + tokens]
        previous.append(context[1:])
        before.append(context[:-1])
        targets.append([vocabulary.output_index[t] for t in tokens + [EOT]])
        places.append(spans)
        for target, (start, end) in zip(targets[-1], spans):
            frame_targets[row, start:end] = target
    length = max(len(t) for t in targets)
    pad = lambda rows, value: torch.tensor([r + [value] * (length - len(r)) for r in rows])
    said = torch.zeros(count, length, frames, dtype=torch.bool)
    for row, spans in enumerate(places):
        for i, (start, end) in enumerate(spans):
            said[row, i, start:end] = True
    return (torch.stack(mels), torch.tensor(languages), pad(previous, 0), pad(before, 0), pad(targets, -100), said,
            frame_targets, spellings)


def ctc(log_probs, labels, blank):
    """CTC over [batch, frames, classes] log-probabilities."""
    frames = log_probs.transpose(0, 1)
    return F.ctc_loss(frames, torch.tensor([t for row in labels for t in row]), torch.full((len(labels),), frames.shape[0]),
                      torch.tensor([len(row) for row in labels]), blank=blank, zero_infinity=True)


def losses(encoder, reader, mels, languages, previous, before, targets, said, frame_targets, spellings):
    """The lookup's choice, where it looks (the frames where the token is said), what each frame says,
    the language, and the letters (learned first, they get the encoder listening early)."""
    audio = encoder(mels)
    logits, attention = reader.lookup(audio, previous, before)
    lookup_loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), targets.reshape(-1), ignore_index=-100)
    looked = (attention * said).sum(-1)
    place_loss = -(looked[targets != -100] + 1e-6).log().mean()
    frame_loss = F.cross_entropy(reader.frame_logits(audio).reshape(-1, len(reader.vocabulary.outputs) + 1),
                                 frame_targets.reshape(-1))
    spelling_loss = ctc(reader.spelling(audio).log_softmax(-1), spellings, 0)
    language_loss = F.cross_entropy(reader.language(audio), languages)
    return lookup_loss, place_loss, frame_loss, language_loss, spelling_loss


def learning_rate(progress, peak):
    warm = 0.03
    if progress < warm:
        return peak * progress / warm
    return peak * (0.05 + 0.95 * 0.5 * (1 + math.cos(math.pi * min(1.0, (progress - warm) / (1 - warm)))))


def read_aloud(encoder, reader, vocabulary, mel, most=100):
    """The language and tokens the engine's greedy decoding gives with the written decoder. A token the
    sentences never use has a logit of zero; when it wins, the engine writes the first such token."""
    unused = next(token for token in range(EOT) if token not in vocabulary.output_index)
    with torch.no_grad():
        audio = encoder(mel[None])
        languages = reader.language(audio)[0, :-1]
        best = int(languages.argmax())
        language = list(LANGUAGE_INDEX)[best] if languages[best] > 0 else "other"
        context, out = [TRANSCRIBE, NO_TIMESTAMPS], []
        for _ in range(most):
            logits = reader.lookup(audio, torch.tensor([[vocabulary.index[context[-1]]]]),
                                   torch.tensor([[vocabulary.index[context[-2]]]]))[0][0, 0, :-1]
            choice = int(logits.argmax())
            if logits[choice] < 0:
                out.append(unused)
                break
            token = vocabulary.outputs[choice]
            if token == EOT:
                break
            out.append(token)
            context.append(token)
    return language, out


# ---------------------------------------------------------------- evaluation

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


def evaluate(encoder, reader, vocabulary, tokenizer, mel, clips):
    encoder.eval()
    errors, total, right = {}, {}, 0
    for language, text, samples in clips:
        detected, ids = read_aloud(encoder, reader, vocabulary, mel(torch.from_numpy(samples.astype(np.float32) / 32768.0)))
        reference = words(text)
        errors[language] = errors.get(language, 0) + word_errors(reference, words(tokenizer.decode(ids)))
        total[language] = total.get(language, 0) + len(reference)
        right += detected == language
    encoder.train()
    rates = {language: round(errors[language] / total[language], 3) for language in errors}
    return sum(errors.values()) / sum(total.values()), rates, right / len(clips)


# ---------------------------------------------------------------- the written decoder

# The decoder's residual stream, by dimension: a constant pair that keeps every layer norm's scale the
# same (so the norms act as fixed scalings), the code of the token in, the code of the token before
# (copied there by self-attention), the output code the lookup reads, the language, and the position.
# Large against everything else, so a norm's scale stays within 1e-4 of SIGMA; a power of two, so
# that the weights multiplied by it are exact in float16.
SIGMA = 1024.0
ANCHOR = SIGMA * math.sqrt(DIMENSIONS["n_state"]) / math.sqrt(2)
SLOTS = dict(anchor=slice(0, 2), previous=slice(2, 2 + CODE), before=slice(2 + CODE, 2 + 2 * CODE),
             output=slice(2 + 2 * CODE, 2 + 2 * CODE + HEAD),
             language=slice(2 + 2 * CODE + HEAD, 2 + 2 * CODE + HEAD + LANGUAGE_CODE),
             position=slice(2 + 2 * CODE + HEAD + LANGUAGE_CODE, 2 + 2 * CODE + HEAD + LANGUAGE_CODE + 20))
# Position i is written as cos and sin of i times each frequency (and their negatives). Chosen so that
# for every pair of positions up to 448 apart the next-best match is at least 1.5 below the best.
FREQUENCIES = [0.7036, 0.6933, 2.1407, 1.3313, 1.1368]
POSITION_AMPLITUDE = 8.0
POSITION_SHARPNESS = 15.0


def written_decoder(encoder, reader, vocabulary):
    """The decoder's tensors, by name, as float32 arrays in PyTorch's shapes."""
    d, n_ctx = DIMENSIONS["n_state"], DIMENSIONS["n_text_ctx"]
    sigma = SIGMA
    root = math.sqrt(HEAD)
    at = lambda slot, i=0: SLOTS[slot].start + i
    with torch.no_grad():
        codes = centred(reader.context_codes).numpy()
        outputs = centred(reader.output_codes).numpy()
        languages = centred(reader.language_codes).numpy()
        key, value = reader.key.weight.numpy(), reader.value.weight.numpy()
        value_bias = reader.value.bias.numpy()
        language_value, language_bias = reader.language_value.weight.numpy(), reader.language_value.bias.numpy()
        speech = reader.speech.weight.numpy()[0]
    centre = lambda m: m - m.mean(0, keepdims=True)  # rows of a value projection: outputs summing to zero

    embedding = np.zeros((N_VOCAB, d), np.float32)
    for token, i in vocabulary.index.items():
        embedding[token, SLOTS["previous"]] = codes[i]
    for token, i in vocabulary.output_index.items():
        embedding[token, SLOTS["output"]] = outputs[i]
    for j, (language, i) in enumerate(LANGUAGE_INDEX.items()):
        embedding[FIRST_LANGUAGE + i, SLOTS["language"]] = languages[j]

    positions = np.zeros((n_ctx, d), np.float32)
    positions[:, SLOTS["anchor"]] = [ANCHOR, -ANCHOR]
    steps = np.arange(n_ctx)
    for k, w in enumerate(FREQUENCIES):
        wave = POSITION_AMPLITUDE * np.stack([np.cos(w * steps), np.sin(w * steps)], 1)
        positions[:, at("position", 4 * k):at("position", 4 * k + 2)] = wave
        positions[:, at("position", 4 * k + 2):at("position", 4 * k + 4)] = -wave

    def attention():
        return dict(query=np.zeros((d, d), np.float32), query_bias=np.zeros(d, np.float32),
                    key=np.zeros((d, d), np.float32), value=np.zeros((d, d), np.float32),
                    value_bias=np.zeros(d, np.float32), out=np.zeros((d, d), np.float32))

    # Self-attention: head 0 finds the position before and copies its token's code; head 1 finds its
    # own position and removes its token's output code, which the lookup's reading must not meet.
    self_attention = attention()
    scale = POSITION_SHARPNESS * root * sigma / POSITION_AMPLITUDE
    for head, shift in ((0, 1), (1, 0)):
        for k, w in enumerate(FREQUENCIES):
            c, s = at("position", 4 * k), at("position", 4 * k + 1)
            row = head * HEAD + 2 * k
            self_attention["key"][row, c] = self_attention["key"][row + 1, s] = sigma / POSITION_AMPLITUDE
            # The query is the position turned back by `shift` steps.
            self_attention["query"][row, c] = scale * math.cos(w * shift)
            self_attention["query"][row, s] = scale * math.sin(w * shift)
            self_attention["query"][row + 1, s] = scale * math.cos(w * shift)
            self_attention["query"][row + 1, c] = -scale * math.sin(w * shift)
    for m in range(CODE):
        self_attention["value"][m, at("previous", m)] = sigma
        self_attention["out"][at("before", m), m] = 1.0
    for m in range(HEAD):
        self_attention["value"][HEAD + m, at("output", m)] = sigma
        self_attention["out"][at("output", m), HEAD + m] = -1.0

    # Cross-attention: head 0 is the lookup, head 1 reads the language from the frames of speech.
    cross = attention()
    for m in range(CODE):
        cross["query"][m, at("previous", m)] = root * sigma
        cross["query"][CODE + m, at("before", m)] = root * sigma
    cross["key"][:2 * CODE] = key
    cross["value"][:HEAD], cross["value_bias"][:HEAD] = centre(value), value_bias - value_bias.mean()
    for m in range(HEAD):
        cross["out"][at("output", m), m] = 1.0
    cross["query_bias"][HEAD] = root
    cross["key"][HEAD] = speech
    cross["value"][HEAD:HEAD + LANGUAGE_CODE] = centre(language_value)
    cross["value_bias"][HEAD:HEAD + LANGUAGE_CODE] = language_bias - language_bias.mean()
    for m in range(LANGUAGE_CODE):
        cross["out"][at("language", m), HEAD + m] = 1.0

    final = np.zeros(d, np.float32)
    final[SLOTS["output"]] = final[SLOTS["language"]] = sigma
    ones, zeros = np.ones(d, np.float32), np.zeros(d, np.float32)
    tensors = {"decoder.positional_embedding": positions, "decoder.token_embedding.weight": embedding}
    for part, weights in (("attn", self_attention), ("cross_attn", cross)):
        prefix = f"decoder.blocks.0.{part}"
        tensors.update({f"{prefix}.query.weight": weights["query"], f"{prefix}.query.bias": weights["query_bias"],
                        f"{prefix}.key.weight": weights["key"], f"{prefix}.value.weight": weights["value"],
                        f"{prefix}.value.bias": weights["value_bias"], f"{prefix}.out.weight": weights["out"],
                        f"{prefix}.out.bias": zeros, f"{prefix}_ln.weight": ones, f"{prefix}_ln.bias": zeros})
    tensors.update({"decoder.blocks.0.mlp.0.weight": np.zeros((4 * d, d), np.float32),
                    "decoder.blocks.0.mlp.0.bias": np.zeros(4 * d, np.float32),
                    "decoder.blocks.0.mlp.2.weight": np.zeros((d, 4 * d), np.float32), "decoder.blocks.0.mlp.2.bias": zeros,
                    "decoder.blocks.0.mlp_ln.weight": ones, "decoder.blocks.0.mlp_ln.bias": zeros,
                    "decoder.ln.weight": final, "decoder.ln.bias": zeros})
    return tensors


def layer_norm(x, weight, bias):
    mean = x.mean(-1, keepdims=True)
    variance = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(variance + 1e-5) * weight + bias


def decoder_logits(tensors, audio, tokens):
    """Whisper's decoder over the written tensors (float16 where the file stores float16), as the
    engine computes it: the logits after each of `tokens`."""
    t = {name: value.astype(np.float16).astype(np.float32) if stored_as_half(name, value) else value
         for name, value in tensors.items()}
    x = t["decoder.token_embedding.weight"][tokens] + t["decoder.positional_embedding"][:len(tokens)]

    def attend(prefix, x, source, causal):
        h = DIMENSIONS["n_text_head"]
        q = (x @ t[f"{prefix}.query.weight"].T + t[f"{prefix}.query.bias"]).reshape(len(x), h, HEAD).transpose(1, 0, 2)
        k = (source @ t[f"{prefix}.key.weight"].T).reshape(len(source), h, HEAD).transpose(1, 2, 0)
        v = (source @ t[f"{prefix}.value.weight"].T + t[f"{prefix}.value.bias"]).reshape(len(source), h, HEAD).transpose(1, 0, 2)
        scores = q @ k / math.sqrt(HEAD)
        if causal:
            scores = scores + np.triu(np.full((len(x), len(x)), -np.inf), 1)
        scores = np.exp(scores - scores.max(-1, keepdims=True))
        read = (scores / scores.sum(-1, keepdims=True)) @ v
        return read.transpose(1, 0, 2).reshape(len(x), -1) @ t[f"{prefix}.out.weight"].T + t[f"{prefix}.out.bias"]

    p = "decoder.blocks.0"
    normed = layer_norm(x, t[f"{p}.attn_ln.weight"], t[f"{p}.attn_ln.bias"])
    x = x + attend(f"{p}.attn", normed, normed, True)
    x = x + attend(f"{p}.cross_attn", layer_norm(x, t[f"{p}.cross_attn_ln.weight"], t[f"{p}.cross_attn_ln.bias"]), audio, False)
    return layer_norm(x, t["decoder.ln.weight"], t["decoder.ln.bias"]) @ t["decoder.token_embedding.weight"].T


def check_written_decoder(encoder, reader, vocabulary, tensors, mel, clips):
    """The written decoder must choose what the reader chooses, through the file's float16 weights."""
    for language, _, samples in clips:
        mel_of_clip = mel(torch.from_numpy(samples.astype(np.float32) / 32768.0))
        expected_language, expected = read_aloud(encoder, reader, vocabulary, mel_of_clip)
        with torch.no_grad():
            audio = encoder(mel_of_clip[None])[0].numpy().astype(np.float16).astype(np.float32)
        first = decoder_logits(tensors, audio, [SOT])[0]
        detected = int(first[FIRST_LANGUAGE:FIRST_LANGUAGE + LANGUAGE_COUNT].argmax())
        names = {i: name for name, i in LANGUAGE_INDEX.items()}
        tokens = [SOT, FIRST_LANGUAGE + detected, TRANSCRIBE, NO_TIMESTAMPS]
        for _ in range(len(expected) + 1):
            logits = decoder_logits(tensors, audio, tokens)[-1][:EOT + 1]
            token = int(logits.argmax())
            if token == EOT:
                break
            tokens.append(token)
        got = (names.get(detected, "other"), tokens[4:])
        # After a token the sentences never use the reader stops; the decoder goes on.
        stopped = expected and (expected[-1] not in vocabulary.output_index or len(expected) >= 100)
        if got[0] != expected_language or got[1][:len(expected)] != expected or (not stopped and got[1] != expected):
            print(f"written decoder differs: {got} against {(expected_language, expected)}", flush=True)
            return False
    return True


def stored_as_half(name, value):
    return value.ndim >= 2 and name not in ("encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
                                            "decoder.positional_embedding")


def encoder_tensors(encoder):
    tensors = {"encoder.positional_embedding": encoder.audio_positions,
               "encoder.conv1.weight": encoder.conv1.weight, "encoder.conv1.bias": encoder.conv1.bias[:, None],
               "encoder.conv2.weight": encoder.conv2.weight, "encoder.conv2.bias": encoder.conv2.bias[:, None]}
    for i, b in enumerate(encoder.blocks):
        prefix, a = f"encoder.blocks.{i}", b.attn
        tensors.update({f"{prefix}.attn.query.weight": a.query.weight, f"{prefix}.attn.query.bias": a.query.bias,
                        f"{prefix}.attn.key.weight": a.key.weight, f"{prefix}.attn.value.weight": a.value.weight,
                        f"{prefix}.attn.value.bias": a.value.bias, f"{prefix}.attn.out.weight": a.out.weight,
                        f"{prefix}.attn.out.bias": a.out.bias, f"{prefix}.attn_ln.weight": b.attn_ln.weight,
                        f"{prefix}.attn_ln.bias": b.attn_ln.bias, f"{prefix}.mlp.0.weight": b.mlp[0].weight,
                        f"{prefix}.mlp.0.bias": b.mlp[0].bias, f"{prefix}.mlp.2.weight": b.mlp[2].weight,
                        f"{prefix}.mlp.2.bias": b.mlp[2].bias, f"{prefix}.mlp_ln.weight": b.mlp_ln.weight,
                        f"{prefix}.mlp_ln.bias": b.mlp_ln.bias})
    tensors.update({"encoder.ln_post.weight": encoder.ln_post.weight, "encoder.ln_post.bias": encoder.ln_post.bias})
    return {name: value.detach().float().numpy() for name, value in tensors.items()}


def export(tensors, header_source, path):
    """Writes the model as a ggml Whisper file (f16 matrices) that the engine reads."""
    d = DIMENSIONS
    vocabulary_bytes, filters = read_model_header(header_source)
    with open(path + ".partial", "wb") as f:
        f.write(struct.pack("<I11i", MAGIC, N_VOCAB, d["n_audio_ctx"], d["n_state"], d["n_audio_head"], d["n_audio_layer"],
                            d["n_text_ctx"], d["n_state"], d["n_text_head"], d["n_text_layer"], d["n_mels"], 1))
        f.write(struct.pack("<2i", *filters.shape) + filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(vocabulary_bytes)))
        for token in vocabulary_bytes:
            f.write(struct.pack("<I", len(token)) + token)
        for name, array in tensors.items():
            half = stored_as_half(name, array)
            encoded = name.encode()
            f.write(struct.pack("<3i", array.ndim, len(encoded), int(half)) + struct.pack(f"<{array.ndim}i", *reversed(array.shape)))
            f.write(encoded + array.astype("<f2" if half else "<f4").tobytes())
    os.replace(path + ".partial", path)


# ---------------------------------------------------------------- training

def save(encoder, reader, optimiser, spent, step, path):
    torch.save({"encoder": encoder.state_dict(), "reader": reader.state_dict(), "optimiser": optimiser.state_dict(),
                "spent": spent, "step": step}, path + ".partial")
    os.replace(path + ".partial", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vocabulary", required=True)
    parser.add_argument("--work", help="needed for training")
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, default=100)
    parser.add_argument("--utterances", type=int, default=2500, help="per language")
    parser.add_argument("--batch", type=int, default=4, help="30 s windows per process and step (three times as many 10 s)")
    parser.add_argument("--processes", type=int, default=1, help="training processes, whose gradients are averaged")
    parser.add_argument("--threads", type=int, default=1, help="per process")
    parser.add_argument("--learning-rate", type=float, default=1e-3)
    parser.add_argument("--export-from", metavar="CHECKPOINT", help="only write the model file of this checkpoint")
    args = parser.parse_args()
    if args.export_from:
        export_checkpoint(args)
        return
    if not args.work:
        parser.error("training needs --work")
    os.makedirs(args.work, exist_ok=True)
    pool_path = os.path.join(args.work, "speech.pt")
    if not os.path.exists(pool_path):
        synthesise_pool(pool_path, args.utterances, 3, Tokenizer(read_model_header(args.vocabulary)[0]))
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    # Set before the training processes start, as OpenBLAS and glibc read them only then: OpenBLAS
    # otherwise runs a thread per core in every process, and glibc would give each step's large
    # tensors back to the kernel and fault them in again, a third of a step's time.
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port), OPENBLAS_NUM_THREADS=str(args.threads),
                      OMP_NUM_THREADS=str(args.threads), MALLOC_MMAP_THRESHOLD_=str(32 << 20),
                      MALLOC_TRIM_THRESHOLD_=str(16 << 30), MALLOC_TOP_PAD_=str(256 << 20))
    torch.multiprocessing.spawn(train, args=(args,), nprocs=args.processes)


def shared_progress(progress, processes):
    """The first process's clock decides for all, so that they change phase and stop at the same step."""
    if processes == 1:
        return progress
    value = torch.tensor([progress], dtype=torch.float64)
    torch.distributed.broadcast(value, 0)
    return float(value)


def averaged(tensors, processes):
    """The mean over all processes of each tensor, in one exchange."""
    if processes == 1:
        return tensors
    flat = torch.cat([t.reshape(-1) for t in tensors])
    torch.distributed.all_reduce(flat)
    flat /= processes
    parts, offset = [], 0
    for t in tensors:
        parts.append(flat[offset:offset + t.numel()].view_as(t))
        offset += t.numel()
    return parts


def train(rank, args):
    processes, lead = args.processes, rank == 0
    if processes > 1:
        torch.distributed.init_process_group("gloo", rank=rank, world_size=processes)
    torch.set_num_threads(args.threads)
    torch.manual_seed(1)
    vocabulary_bytes, filters = read_model_header(args.vocabulary)
    tokenizer = Tokenizer(vocabulary_bytes)
    vocabulary = Vocabulary(tokenizer)
    if lead:
        print(f"{len(vocabulary.text)} text tokens in use", flush=True)
    pool = load_pool(os.path.join(args.work, "speech.pt"))
    mel = LogMel(filters)
    clips = held_out_clips(4) if lead else []

    encoder, reader = Encoder(), Reader(vocabulary)
    parameters = list(encoder.parameters()) + list(reader.parameters())
    optimiser = torch.optim.AdamW(parameters, lr=args.learning_rate, betas=(0.9, 0.98), weight_decay=0.01)
    checkpoint_path = os.path.join(args.work, "checkpoint.pt")
    spent, step = 0.0, 0
    if os.path.exists(checkpoint_path):
        saved = torch.load(checkpoint_path)
        encoder.load_state_dict(saved["encoder"])
        reader.load_state_dict(saved["reader"])
        optimiser.load_state_dict(saved["optimiser"])
        spent, step = saved["spent"], saved["step"]
        if lead:
            print(f"resumed at step {step}, {spent / 60:.1f} min spent", flush=True)
    windows = Windows(pool, mel, random.Random(100 + step + 7919 * rank))
    budget = args.minutes * 60
    started = time.time() - spent
    last_checkpoint = last_report = time.time()
    averages = None
    while True:
        progress = shared_progress((time.time() - started) / budget, processes)
        if progress >= 1:
            break
        for group in optimiser.param_groups:
            group["lr"] = learning_rate(progress, args.learning_rate)
        # Every fourth process hears the engine's whole 30 s window from the start, so that the keys
        # of its silence are taught to stay out of every lookup before the rest follows.
        long = progress >= SHORT_WINDOW_SHARE or rank % 4 == 3
        parts = losses(encoder, reader, *batch(windows, vocabulary, args.batch * (1 if long else 3), 30 if long else 10))
        optimiser.zero_grad(set_to_none=True)
        (parts[0] + parts[1] + parts[2] + 0.3 * parts[3] + 0.5 * parts[4]).backward()
        gradients = averaged([p.grad if p.grad is not None else torch.zeros_like(p) for p in parameters] +
                             [torch.stack([p.detach() for p in parts])], processes)
        for p, gradient in zip(parameters, gradients):
            p.grad = gradient
        torch.nn.utils.clip_grad_norm_(parameters, 1.0)
        optimiser.step()
        step += 1
        values = gradients[-1].tolist()
        averages = values if averages is None else [0.95 * a + 0.05 * v for a, v in zip(averages, values)]
        if lead and time.time() - last_report > 60:
            print(f"step {step} {progress * 100:.1f}% lookup {averages[0]:.3f} place {averages[1]:.3f} "
                  f"frames {averages[2]:.3f} language {averages[3]:.3f} letters {averages[4]:.3f}", flush=True)
            last_report = time.time()
        if lead and time.time() - last_checkpoint > 600:
            save(encoder, reader, optimiser, time.time() - started, step, checkpoint_path)
            # Each one is kept too: a model from the middle of a run can read better than its end.
            shutil.copyfile(checkpoint_path, os.path.join(args.work, f"checkpoint-{step}.pt"))
            error_rate, per_language, language_right = evaluate(encoder, reader, vocabulary, tokenizer, mel, clips)
            print(f"held out: word error rate {error_rate:.3f} {per_language}, language right {language_right:.2f}", flush=True)
            last_checkpoint = time.time()
    if lead:
        save(encoder, reader, optimiser, budget, step, checkpoint_path)
        write_model(encoder, reader, vocabulary, tokenizer, mel, clips, args)
    if processes > 1:
        torch.distributed.destroy_process_group()


def export_checkpoint(args):
    torch.set_num_threads(args.threads)
    vocabulary_bytes, filters = read_model_header(args.vocabulary)
    tokenizer = Tokenizer(vocabulary_bytes)
    vocabulary = Vocabulary(tokenizer)
    encoder, reader = Encoder(), Reader(vocabulary)
    saved = torch.load(args.export_from)
    encoder.load_state_dict(saved["encoder"])
    reader.load_state_dict(saved["reader"])
    print(f"{args.export_from}: step {saved['step']}, {saved['spent'] / 60:.1f} min", flush=True)
    write_model(encoder, reader, vocabulary, tokenizer, LogMel(filters), held_out_clips(4), args)


def write_model(encoder, reader, vocabulary, tokenizer, mel, clips, args):
    encoder.eval()
    tensors = {**encoder_tensors(encoder), **written_decoder(encoder, reader, vocabulary)}
    if not check_written_decoder(encoder, reader, vocabulary, tensors, mel, clips[::4]):
        sys.exit("the written decoder does not read as the trained lookup does")
    export(tensors, args.vocabulary, args.out)
    write_held_out_table(os.path.join(os.path.dirname(os.path.abspath(args.out)), "held-out.tsv"))
    error_rate, per_language, language_right = evaluate(encoder, reader, vocabulary, tokenizer, mel, held_out_clips(12))
    print(f"final held out: word error rate {error_rate:.3f} {per_language}, language right {language_right:.2f}", flush=True)


if __name__ == "__main__":
    main()
