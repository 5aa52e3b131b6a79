/*
 * Stores a model as one file and loads it back. The writer builds the whole header in memory
 * first, because its table must give every array's offset before an array is written, then streams
 * the arrays while a running checksum follows each byte. The loader goes from cheap to costly
 * checks (magic, version, trailer, checksum), parses the header through a cursor that refuses to
 * run past the end, and hands out the arrays as views into the buffer it read. Both directions
 * copy values in the machine's own byte layout and in one fixed field order, so a change on one
 * side needs the same change on the other and a new format version.
 */
#include "engine/PreparedBundle.h"

#include "engine/FileBuffer.h"
#include "engine/PrivateFile.h"

#include <cstring>
#include <cstdio>
#include <system_error>

#include <zlib.h>

namespace quorvel::engine::preparedBundle {
namespace {

// Eight separate characters with no terminating zero, so sizeof gives exactly the bytes stored.
constexpr char magic[8] = {'Q', 'V', 'W', 'H', 'P', 'R', 'E', 'P'};
// 2: arrays keep their model file's element type. 3: the special and suppressed tokens, and a
// trailer with the CRC-32 of everything before it.
constexpr std::uint32_t formatVersion = 3;
constexpr char trailerMagic[4] = {'Q', 'V', 'C', 'K'};
// Four bytes of CRC followed by the four marker bytes.
constexpr std::size_t trailerBytes = 8;

// Passing the previous result back as `sum` continues the checksum, so feeding the file in pieces
// gives the same value as one pass over the whole. The size_t length of crc32_z lets an array of
// over 4 GiB go through in one call.
std::uint32_t crc(std::uint32_t sum, const void* data, std::size_t size) {
    return std::uint32_t(crc32_z(sum, static_cast<const Bytef*>(data), size));
}
constexpr std::size_t alignment = 64;

// Rounds up to the next multiple of 64 and leaves exact multiples alone: 100 becomes 163 / 64 * 64
// = 128, and 128 stays 128.
std::size_t aligned(std::size_t n) { return (n + alignment - 1) / alignment * alignment; }

class Writer {
public:
    // Copies the object's bytes as they lie in memory, so T must be trivially copyable and free of
    // padding. HyperParameters qualifies: eleven 32-bit integers, 44 bytes.
    template <class T>
    void value(T v) { bytes(&v, sizeof v); }
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const char*>(data);
        out.insert(out.end(), p, p + size);
    }
    std::string out;
};

// One flag byte, eleven 32-bit numbers, then two lists that each carry their count in front; with
// both lists empty that is 1 + 44 + 4 + 4 = 53 bytes. Nothing labels the fields, so their order
// here must equal the one in readTokens.
void writeTokens(Writer& out, const SpecialTokens& t) {
    out.value(std::uint8_t(t.multilingual));
    for (int id : {t.endOfText, t.startOfTranscript, t.firstLanguage, t.languageCount, t.translate, t.transcribe, t.startOfLm,
                   t.startOfPrevious, t.noSpeech, t.noTimestamps, t.firstTimestamp}) {
        out.value(std::int32_t(id));
    }
    for (const auto* list : {&t.suppressTokens, &t.beginSuppressTokens}) {
        out.value(std::uint32_t(list->size()));
        for (int id : *list) out.value(std::int32_t(id));
    }
}

class Reader {
public:
    explicit Reader(std::span<const std::byte> data) : data_(data) {}
    template <class T>
    T value() {
        T v;
        // Copied rather than read in place, since strings of arbitrary length come earlier and
        // leave later numbers at unaligned addresses.
        std::memcpy(&v, take(sizeof v), sizeof v);
        return v;
    }
    const std::byte* take(std::size_t n) {
        // Compares with what is left instead of adding n to the position, so a huge length from
        // the file cannot wrap round and pass. The position never exceeds the size, which keeps
        // the subtraction valid.
        if (n > data_.size() - at_) throw ModelFormatError("The prepared model is truncated.");
        const std::byte* p = data_.data() + at_;
        at_ += n;
        return p;
    }

private:
    std::span<const std::byte> data_;
    std::size_t at_ = 0;
};

SpecialTokens readTokens(Reader& in, int nVocab) {
    SpecialTokens t;
    t.multilingual = in.value<std::uint8_t>() != 0;
    for (int* id : {&t.endOfText, &t.startOfTranscript, &t.firstLanguage, &t.languageCount, &t.translate, &t.transcribe,
                    &t.startOfLm, &t.startOfPrevious, &t.noSpeech, &t.noTimestamps, &t.firstTimestamp}) {
        *id = in.value<std::int32_t>();
    }
    for (auto* list : {&t.suppressTokens, &t.beginSuppressTokens}) {
        const auto count = in.value<std::uint32_t>();
        // Bounds the loop below by the vocabulary size, which the caller has validated by then.
        if (count > std::uint32_t(nVocab)) throw ModelFormatError("The prepared model's token lists are damaged.");
        for (std::uint32_t i = 0; i < count; ++i) list->push_back(in.value<std::int32_t>());
    }
    return t;
}

}  // namespace

void write(const WhisperModel& model, const std::filesystem::path& path) {
    // Header: magic, version, hyper-parameters, vocabulary, table of arrays, total size.
    Writer header;
    header.bytes(magic, sizeof magic);
    header.value(formatVersion);
    header.value(model.hparams());
    writeTokens(header, model.specialTokens());
    header.value(std::uint32_t(model.vocabulary().size()));
    for (const auto& token : model.vocabulary()) {
        header.value(std::uint32_t(token.size()));
        header.bytes(token.data(), token.size());
    }
    const auto& entries = model.weights().entries();
    std::size_t tableBytes = 4;
    // Must match byte for byte what the loop below writes per array: name length 4, the name, type
    // 4, offset and value count 8 each. A 10-byte name thus takes 34 bytes.
    for (const auto& [name, array] : entries) tableBytes += 4 + name.size() + 4 + 16;
    // The extra 8 are the total size that closes the header. With 1000 bytes so far and one array
    // with a 10-byte name, the table takes 38, the header ends at 1046 and the first array starts
    // at 1088.
    std::size_t offset = aligned(header.out.size() + tableBytes + 8);
    header.value(std::uint32_t(entries.size()));
    for (const auto& [name, array] : entries) {
        header.value(std::uint32_t(name.size()));
        header.bytes(name.data(), name.size());
        header.value(std::int32_t(array.type));
        header.value(std::uint64_t(offset));
        header.value(std::uint64_t(array.elements));
        // An array of 100 bytes at 1088 ends at 1188, so the next one starts at 1216.
        offset = aligned(offset + array.bytes.size());
    }
    // By now the offset is the padded end of the last array, which is the file's length without
    // its trailer; the loader compares the two.
    header.value(std::uint64_t(offset));

    // The temporary file sits beside the target, so the final rename stays within one directory.
    const std::filesystem::path temporary = path.string() + ".part";
    std::FILE* out = createFresh(temporary);
    if (out == nullptr) throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
    const std::string padding(alignment, '\0');
    std::uint32_t sum = crc(0, nullptr, 0);
    // Everything the checksum must cover goes through here. An empty piece counts as success,
    // since fwrite returns 0 for it.
    const auto put = [&](const void* data, std::size_t size) {
        sum = crc(sum, data, size);
        return std::fwrite(data, 1, size, out) == size;
    };
    bool ok = put(header.out.data(), header.out.size());
    std::size_t written = header.out.size();
    for (const auto& [name, array] : entries) {
        if (!ok) break;
        // Walks the same entries in the same order as the table, so padding `written` up to the
        // next boundary lands each array on the offset recorded for it. The gap is at most 63
        // bytes, within the 64 zeros of `padding`.
        const std::size_t gap = aligned(written) - written;
        ok = put(padding.data(), gap) && put(array.bytes.data(), array.bytes.size());
        written = aligned(written) + array.bytes.size();
    }
    // Pads after the last array too, because the total in the header is a rounded one.
    const std::size_t tail = aligned(written) - written;
    ok = ok && put(padding.data(), tail);
    // Written directly, not through put, as the checksum cannot include itself.
    ok = ok && std::fwrite(&sum, 1, 4, out) == 4 && std::fwrite(trailerMagic, 1, 4, out) == 4;
    // Saved before fclose, which may overwrite errno.
    int writeError = ok ? 0 : errno;
    // Closing flushes what stdio still buffers, so a full disk may show up only at this point.
    if (std::fclose(out) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw std::system_error(writeError ? writeError : EIO, std::generic_category(), "cannot write " + path.string());
    }
    // Reached only after a successful close, so a failed write leaves a bundle already at `path`
    // as it was.
    std::filesystem::rename(temporary, path);
}

WhisperModel map(const std::filesystem::path& path) {
    auto file = std::make_shared<const FileBuffer>(path);
    const auto whole = file->bytes();
    if (whole.size() < sizeof magic || std::memcmp(whole.data(), magic, sizeof magic) != 0) {
        throw ModelFormatError("This is not a prepared model (wrong magic number).");
    }
    std::uint32_t version = 0;
    // A file too short to hold a version keeps 0 and is turned away as another version.
    if (whole.size() >= sizeof magic + 4) std::memcpy(&version, whole.data() + sizeof magic, 4);
    // Comes before the trailer check because earlier versions have no trailer and would otherwise
    // be reported as truncated.
    if (version != formatVersion) throw ModelFormatError("The prepared model is of another format version.");
    // Damage anywhere (a scribbled array as much as a cut file) is found before anything is used.
    if (whole.size() < trailerBytes || std::memcmp(whole.data() + whole.size() - 4, trailerMagic, 4) != 0) {
        throw ModelFormatError("The prepared model is truncated.");
    }
    // Drops only the end, so offsets from the table, counted from the start of the file, apply to
    // this span unchanged.
    const auto bytes = whole.first(whole.size() - trailerBytes);
    std::uint32_t stored;
    std::memcpy(&stored, whole.data() + bytes.size(), 4);
    if (crc(crc(0, nullptr, 0), bytes.data(), bytes.size()) != stored) {
        throw ModelFormatError("The prepared model is damaged (its checksum does not match).");
    }
    Reader in(bytes);
    in.take(sizeof magic + 4);
    const auto hparams = in.value<HyperParameters>();
    // Must come before the token lists and vocabulary, whose counts are checked against nVocab.
    validate(hparams);
    SpecialTokens special = readTokens(in, hparams.nVocab);
    const auto tokens = in.value<std::uint32_t>();
    if (tokens > std::uint32_t(hparams.nVocab)) throw ModelFormatError("The prepared model's vocabulary is too large.");
    std::vector<std::string> vocabulary;
    vocabulary.reserve(tokens);
    for (std::uint32_t i = 0; i < tokens; ++i) {
        const auto length = in.value<std::uint32_t>();
        const auto* data = in.take(length);
        vocabulary.emplace_back(reinterpret_cast<const char*>(data), length);
    }
    const auto count = in.value<std::uint32_t>();
    struct Entry {
        std::string name;
        std::int32_t type;
        std::uint64_t offset, values;
    };
    std::vector<Entry> table;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto length = in.value<std::uint32_t>();
        if (length > 256) throw ModelFormatError("The prepared model's table is damaged.");
        const auto* name = in.take(length);
        const auto type = in.value<std::int32_t>();
        const auto offset = in.value<std::uint64_t>();
        const auto values = in.value<std::uint64_t>();
        table.push_back({std::string(reinterpret_cast<const char*>(name), length), type, offset, values});
    }
    // Ties the header to the actual length: even with a matching checksum, the file must be as
    // long as the writer planned.
    if (in.value<std::uint64_t>() != bytes.size()) throw ModelFormatError("The prepared model is truncated.");
    WeightStore weights;
    for (const auto& entry : table) {
        const auto type = tensorTypeFromCode(entry.type);
        if (!type) throw ModelFormatError("The prepared model's array " + entry.name + " has an unknown element type.");
        // Every type takes at least half a byte per value: a count beyond that cannot be in the file.
        const std::size_t size = entry.values <= bytes.size() * 2 ? storageBytes(*type, std::size_t(entry.values)) : 0;
        // A size of 0 for a nonzero count marks one that was too large to convert; an array with
        // no values passes. The offset is compared with the length before the subtraction, which
        // would otherwise wrap.
        if ((size == 0 && entry.values != 0) || entry.offset % alignment != 0 || entry.offset > bytes.size() ||
            size > bytes.size() - entry.offset) {
            throw ModelFormatError("The prepared model's array " + entry.name + " lies outside the file.");
        }
        // The buffer is handed over with each view because a span owns nothing.
        weights.addView(entry.name, {*type, bytes.subspan(std::size_t(entry.offset), size), std::size_t(entry.values)}, file);
    }
    return WhisperModel(hparams, std::move(special), std::move(vocabulary), std::move(weights));
}

}  // namespace quorvel::engine::preparedBundle
