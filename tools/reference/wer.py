"""Word error rate of the reference transcripts against the words spoken, and the reference's own
hallucinations (text where nobody speaks, loops). Writes vectors/transcripts.tsv and vectors/wer.txt;
`python3 wer.py [VECTORS_DIR]` writes wer.txt again from transcripts.tsv alone.
"""
import csv
import pathlib
import sys
import unicodedata
import zlib

COLUMNS = ["model", "clip", "kind", "languages", "language", "behaviour", "words", "transcript",
           "floor_transcript", "ffmpeg_transcript",
           "product_zero_language", "product_zero_behaviour", "product_zero_transcript",
           "product_floor_language", "product_floor_behaviour", "product_floor_transcript",
           "product_floor_greedy_language", "product_floor_greedy_behaviour", "product_floor_greedy_transcript"]
COMPRESSION_RATIO_THRESHOLD = 2.4


def words(text):
    """Lower-cased words with punctuation removed; an apostrophe inside a word joins it (it's, c'est)."""
    kept = []
    for ch in text.lower():
        category = unicodedata.category(ch)
        if ch in "'’":
            kept.append("'")
        elif category.startswith("P") or category.startswith("S"):
            kept.append(" ")
        else:
            kept.append(ch)
    return [w.strip("'") for w in "".join(kept).split() if w.strip("'")]


def edit_distance(reference, hypothesis):
    previous = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, start=1):
        current = [i]
        for j, h in enumerate(hypothesis, start=1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h)))
        previous = current
    return previous[-1]


def word_errors(spoken, transcript):
    """(errors, words spoken): substitutions, deletions and insertions against the spoken words."""
    reference = words(spoken)
    return edit_distance(reference, words(transcript)), len(reference)


def compression_ratio(text):
    data = text.encode("utf-8")
    return len(data) / len(zlib.compress(data)) if data else 0.0


def loops(text, longest=8, repeats=3):
    """A phrase of up to `longest` words said at least `repeats` times in a row."""
    w = words(text)
    for size in range(1, longest + 1):
        for start in range(len(w) - size * repeats + 1):
            phrase = w[start:start + size]
            if all(w[start + k * size:start + (k + 1) * size] == phrase for k in range(repeats)):
                return " ".join(phrase)
    return None


def hallucination(row):
    """Why a transcript has text nobody said, or None."""
    transcript = row["transcript"]
    if not row["words"] and words(transcript):
        return f"text on {row['kind']}"
    loop = loops(transcript)
    if loop:
        return f"loop of '{loop}'"
    if compression_ratio(transcript) > COMPRESSION_RATIO_THRESHOLD:
        return "repetitive"
    errors, spoken = word_errors(row["words"], transcript)
    if spoken and len(words(transcript)) > 1.5 * spoken + 2:
        return "more words than spoken"
    return None


def rate(pairs):
    errors = sum(e for e, _ in pairs)
    spoken = sum(n for _, n in pairs)
    return f"{errors / spoken:.3f}" if spoken else "-"


def table(rows, column="transcript"):
    models = list(dict.fromkeys(r["model"] for r in rows))
    out = [f"Word error rate of openai-whisper's transcribe() ({column}) against the words spoken",
           "(lower-cased, punctuation removed; errors / words spoken, summed over the clips of a row).", ""]
    out.append("\t".join(["group"] + models))
    languages = sorted({r["languages"] for r in rows if r["kind"] == "speech"})
    for language in languages:
        cells = [rate([word_errors(r["words"], r[column]) for r in rows
                       if r["model"] == m and r["kind"] == "speech" and r["languages"] == language]) for m in models]
        out.append("\t".join([f"speech {language}"] + cells))
    cells = [rate([word_errors(r["words"], r[column]) for r in rows if r["model"] == m and r["kind"] == "speech"])
             for m in models]
    out.append("\t".join(["speech, all six languages"] + cells))
    out.append("")
    out.append("\t".join(["hard case (clip)"] + models))
    for clip in dict.fromkeys(r["clip"] for r in rows if r["kind"] != "speech"):
        kind = next(r["kind"] for r in rows if r["clip"] == clip)
        cells = []
        for m in models:
            row = next(r for r in rows if r["model"] == m and r["clip"] == clip)
            if row["words"]:
                cells.append(rate([word_errors(row["words"], row[column])]))
            else:
                cells.append(f"{len(words(row[column]))} words")
        out.append("\t".join([f"{clip} ({kind})"] + cells))
    out.append("")
    out.append("Hallucinations of the reference (text on silence/noise/music, loops, far more words than spoken):")
    found = False
    for row in rows:
        reason = hallucination({**row, "transcript": row[column]})
        if reason:
            found = True
            out.append(f"  {row['model']}\t{row['clip']}\t{reason}\t{row[column]}")
    if not found:
        out.append("  none")
    wrong = [r for r in rows if r["languages"] and r["language"] not in r["languages"].split(",")]
    out.append("")
    out.append("Language detected is none of those spoken:")
    out += [f"  {r['model']}\t{r['clip']}\t{r['language']} for {r['languages']}\t{r[column]}" for r in wrong] or ["  none"]
    return out


def write_table(rows, out_dir):
    out_dir = pathlib.Path(out_dir)
    with open(out_dir / "transcripts.tsv", "w", encoding="utf-8", newline="") as tsv:
        writer = csv.DictWriter(tsv, COLUMNS, delimiter="\t", lineterminator="\n", quoting=csv.QUOTE_NONE,
                                escapechar="\\", extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    lines = table(rows)
    lines += ["", "The same with transcribe() filling each window past the note with the mel of the appended",
              "zeros, as the product does (transcribe() itself fills it with zeros):", ""]
    lines += table(rows, "floor_transcript")[3:]
    if all(r.get("product_zero_transcript") is not None for r in rows):
        for padding, how in (("zero", "with zeros, as transcribe() does"),
                             ("floor", "with the mel of the appended zeros, as the product does")):
            lines += ["", "With the product's decoding options (no blank or symbol suppression, no control token in",
                      "the text, a first token under log-probability -1.5 falls back), windows filled past the note",
                      f"{how}:", ""]
            lines += table(rows, f"product_{padding}_transcript")[3:]
    if all(r.get("product_floor_greedy_transcript") is not None for r in rows):
        lines += ["", "The same options and padding with the temperature fallback off (temperature 0 only):", ""]
        lines += table(rows, "product_floor_greedy_transcript")[3:]
    (out_dir / "wer.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")


def main():
    out_dir = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "vectors")
    with open(out_dir / "transcripts.tsv", encoding="utf-8", newline="") as tsv:
        rows = list(csv.DictReader(tsv, delimiter="\t", quoting=csv.QUOTE_NONE, escapechar="\\"))
    write_table(rows, out_dir)


if __name__ == "__main__":
    main()
