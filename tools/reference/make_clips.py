#!/usr/bin/env python3
"""Writes the reference clips: voice notes as WhatsApp sends them (Ogg/Opus, mono, 16 kHz input).

Speech is espeak-ng in six languages and several voices; the hard cases are made with sox around it.
The clips are committed, since another espeak-ng or opusenc version says and encodes them differently;
run this again only to change the set. Usage: make_clips.py [OUT_DIR] (default: clips/ beside this file).
Needs espeak-ng, sox and opusenc on PATH; uses only the standard library.
"""
import csv
import pathlib
import subprocess
import sys
import tempfile

RATE = 16000
BITRATE_KBPS = 24

# name, languages, voice, kind, sentences (None = no speech). Numbers are spelled out so that the words
# spoken are the words compared.
SPEECH = [
    ("en_us_default", "en", "en-us", "speech",
     ["Hi, it's me.", "I left the keys on the kitchen table.", "Can you bring them when you come home tonight?"]),
    ("en_gb_f3", "en", "en-gb+f3", "speech",
     ["Good morning.", "The train is late again, so I will be at the office a bit later.",
      "Tell the others to start the meeting without me."]),
    ("en_us_m3", "en", "en-us+m3", "speech",
     ["Hey, are you free on Saturday?", "We are going to the beach with the kids and we would love you to come."]),
    ("de_default", "de", "de", "speech",
     ["Hallo, ich bin's.", "Ich stehe gerade am Bahnhof und der Zug hat Verspätung.",
      "Kannst du mich später abholen?"]),
    ("de_f2", "de", "de+f2", "speech",
     ["Guten Abend.", "Ich habe das Brot und den Kaffee gekauft, aber die Milch habe ich vergessen.",
      "Bis gleich."]),
    ("es_default", "es", "es", "speech",
     ["Hola, soy yo.", "Estoy en el mercado y no encuentro las llaves del coche.", "Llámame cuando puedas."]),
    ("es_419_m2", "es", "es-419+m2", "speech",
     ["Buenos días.", "Mañana vamos a la playa con los niños.", "¿Quieres venir con nosotros?"]),
    ("fr_default", "fr", "fr-fr", "speech",
     ["Salut, c'est moi.", "Je suis encore au bureau et je vais rentrer un peu plus tard ce soir.",
      "Tu peux acheter du pain ?"]),
    ("fr_f3", "fr", "fr-fr+f3", "speech",
     ["Bonjour.", "J'ai trouvé une petite table pour la cuisine au marché.", "On se voit demain matin."]),
    ("pt_default", "pt", "pt", "speech",
     ["Olá, sou eu.", "Estou no hospital com a minha mãe, mas está tudo bem.", "Ligo-te mais logo."]),
    ("pt_br_m4", "pt", "pt-br+m4", "speech",
     ["Oi, tudo bem?", "Você pode me buscar no aeroporto amanhã de manhã?", "Obrigado."]),
    ("it_default", "it", "it", "speech",
     ["Ciao, sono io.", "Ho comprato una bottiglia di vino e un po' di frutta fresca.", "A stasera."]),
    ("it_f4", "it", "it+f4", "speech",
     ["Buonasera.", "Sono in macchina e arrivo tra dieci minuti.", "Puoi aprire la porta del giardino?"]),
]

LONG_SENTENCES = [
    "Hi, it's me again, sorry for the long message.",
    "I wanted to tell you about the plan for the weekend before I forget.",
    "On Friday evening we are driving to my parents' house in the country.",
    "My father wants to fix the garden door and he asked if you can help him.",
    "My mother is making a big dinner, so please don't eat before you come.",
    "On Saturday morning we can go to the market in the village.",
    "They sell fresh bread, cheese and some very good apples there.",
    "After lunch the kids want to go swimming in the lake.",
    "If the weather is bad we will stay inside and play cards.",
    "My sister is coming too, with her new boyfriend.",
    "I have not met him yet, but she says he is very nice.",
    "On Sunday we have to leave early, because I work on Monday.",
    "Can you bring the big umbrella and the blue jacket I left at your place?",
    "Also, please remember the charger for my phone.",
    "I think that's everything.",
    "Call me tonight if you have any questions.",
    "See you on Friday, take care.",
]


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def sox(*args):
    # -R seeds sox's dither and noise the same on every run, so the clips can be made again byte for byte.
    run("sox", "-R", *args)


class ClipMaker:
    def __init__(self, work):
        self.work = pathlib.Path(work)
        self.count = 0

    def temp(self):
        self.count += 1
        return str(self.work / f"part{self.count}.wav")

    def speak(self, voice, sentences, pause=0.35):
        """espeak-ng at the clip rate, one sentence after another with a short pause between."""
        parts = []
        for sentence in sentences:
            raw, part = self.temp(), self.temp()
            run("espeak-ng", "-v", voice, "-w", raw, sentence)
            sox(raw, "-r", str(RATE), "-c", "1", "-b", "16", part, "pad", "0", str(pause))
            parts.append(part)
        out = self.temp()
        sox(*parts, out)
        return out

    def silence(self, seconds):
        out = self.temp()
        sox("-n", "-r", str(RATE), "-c", "1", "-b", "16", out, "trim", "0", str(seconds))
        return out

    def pad_to(self, wav, seconds, before=0.0):
        out = self.temp()
        sox(wav, out, "pad", str(before), str(seconds), "trim", "0", str(seconds))
        return out

    def noise(self, seconds, colour="pinknoise", level="0.2"):
        out = self.temp()
        sox("-n", "-r", str(RATE), "-c", "1", "-b", "16", out, "synth", str(seconds), colour,
            "vol", level)
        return out

    def music(self, seconds, level):
        """A slow I–vi–IV–V progression of plucked triads with a bass, repeated to the length."""
        chords = [(130.81, 261.63, 329.63, 392.00), (110.00, 220.00, 261.63, 329.63),
                  (87.31, 174.61, 220.00, 261.63), (98.00, 196.00, 246.94, 293.66)]
        bars = []
        for chord in chords:
            bar = self.temp()
            tones = []
            for frequency in chord:
                tones += ["pluck", f"{frequency}"]
            # One synth channel per tone, mixed down; sox plucks only at 44.1–48 kHz.
            sox("-r", "48000", "-c", str(len(chord)), "-n", "-r", str(RATE), "-c", "1", "-b", "16", bar,
                "synth", "2.0", *tones, "remix", "-", "fade", "0.01", "2.0", "0.3", "norm", "-3", "rate", str(RATE))
            bars.append(bar)
        loop, out = self.temp(), self.temp()
        sox(*bars, loop)
        repeats = int(seconds // 8)
        sox(loop, out, "repeat", str(repeats), "trim", "0", str(seconds), "vol", level)
        return out

    def mix(self, *wavs):
        out = self.temp()
        sox("-m", *wavs, out)
        return out

    def gain(self, wav, decibels):
        # sox clips what goes past full scale, as an overdriven microphone does; its warning is expected.
        out = self.temp()
        subprocess.run(["sox", "-R", wav, out, "gain", str(decibels)], check=True, capture_output=True)
        return out

    def concat(self, *wavs):
        out = self.temp()
        sox(*wavs, out)
        return out

    def duration(self, wav):
        return float(subprocess.run(["soxi", "-D", wav], check=True, capture_output=True, text=True).stdout)


def clips(maker):
    """Yields (name, languages, words, kind, voice, wav)."""
    for name, languages, voice, kind, sentences in SPEECH:
        yield name, languages, " ".join(sentences), kind, voice, maker.speak(voice, sentences)

    yield "silence_10s", "", "", "silence", "", maker.silence(10)
    yield "noise_10s", "", "", "noise", "", maker.noise(10)
    yield "music_10s", "", "", "music", "", maker.music(10, "0.5")

    quiet = ["I'm whispering because the baby is sleeping.", "Call me back in an hour, okay?"]
    yield ("quiet_en", "en", " ".join(quiet), "quiet", "en-us",
           maker.gain(maker.speak("en-us", quiet), -36))

    loud = ["¡Oye! ¿Dónde estás?", "Te estoy esperando en la puerta del restaurante."]
    yield ("clipped_es", "es", " ".join(loud), "clipped", "es",
           maker.gain(maker.speak("es", loud), 18))

    late = ["Entschuldigung, ich war kurz weg.", "Wir treffen uns morgen um neun am Park."]
    yield ("late_speech_de", "de", " ".join(late), "late-speech", "de",
           maker.concat(maker.silence(8), maker.speak("de", late)))

    yield ("long_en_90s", "en", " ".join(LONG_SENTENCES), "long", "en-gb",
           maker.pad_to(maker.speak("en-gb", LONG_SENTENCES, pause=2.0), 90, before=0.5))

    yield ("short_en_3s", "en", "Okay, see you soon.", "short", "en-us+f2",
           maker.pad_to(maker.speak("en-us+f2", ["Okay, see you soon."]), 3, before=0.4))
    yield ("short_it_3s", "it", "Sì, arrivo subito.", "short", "it",
           maker.pad_to(maker.speak("it", ["Sì, arrivo subito."]), 3, before=0.4))

    english = ["I am at the station now.", "The train leaves in ten minutes."]
    spanish = ["Mi madre viene conmigo.", "Hasta luego."]
    yield ("switch_en_es", "en,es", " ".join(english + spanish), "switch", "en-us;es",
           maker.concat(maker.speak("en-us", english), maker.speak("es", spanish)))
    french = ["Salut, je suis dans le bus.", "J'arrive bientôt."]
    german = ["Ich bringe den Kuchen mit.", "Bis später."]
    yield ("switch_fr_de", "fr,de", " ".join(french + german), "switch", "fr-fr;de",
           maker.concat(maker.speak("fr-fr", french), maker.speak("de", german)))

    over = ["Happy birthday, my friend!", "We are all at the party and we miss you.", "Come and join us soon."]
    speech = maker.speak("en-gb+m3", over)
    yield ("music_under_en", "en", " ".join(over), "music", "en-gb+m3",
           maker.mix(speech, maker.music(maker.duration(speech), "0.25")))


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "clips")
    out_dir.mkdir(parents=True, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as work:
        maker = ClipMaker(work)
        for serial, (name, languages, words, kind, voice, wav) in enumerate(clips(maker), start=1):
            # A fixed serial number keeps opusenc's output the same from run to run.
            run("opusenc", "--quiet", "--bitrate", str(BITRATE_KBPS), "--serial", str(serial),
                wav, str(out_dir / f"{name}.opus"))
            rows.append((name, languages, words, kind, voice, f"{maker.duration(wav):.2f}"))
    with open(out_dir / "clips.tsv", "w", newline="", encoding="utf-8") as table:
        writer = csv.writer(table, delimiter="\t", lineterminator="\n", quoting=csv.QUOTE_NONE)
        writer.writerow(("name", "languages", "words", "kind", "voice", "seconds"))
        writer.writerows(rows)
    print(f"{len(rows)} clips in {out_dir}")


if __name__ == "__main__":
    main()
