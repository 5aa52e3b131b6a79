/*
 * Maps a weights file, parses its JSON header and turns each entry into a tensor description whose
 * data is a view into the mapping. Sizes and offsets come from the file, so each is checked before
 * it is used for a slice, and the first bad one abandons the whole file with an exception. The
 * result holds the mapping through a shared pointer, and the views are valid only while someone
 * holds it.
 */
#include "engine/SafetensorsFile.h"

#include "engine/ModelFile.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstring>

namespace quorvel::engine {
namespace {

// The format's own bound on the header.
constexpr std::uint64_t maxHeaderBytes = 100'000'000;

// Meaningful only for the three known types; `other` would also give 2, which is why open skips
// the size check for it.
std::size_t elementBytes(SafetensorsType type) { return type == SafetensorsType::f32 ? 4 : 2; }

SafetensorsType typeOf(const QString& name) {
    if (name == QLatin1String("F32")) return SafetensorsType::f32;
    if (name == QLatin1String("F16")) return SafetensorsType::f16;
    if (name == QLatin1String("BF16")) return SafetensorsType::bf16;
    return SafetensorsType::other;
}

std::string fail(const std::filesystem::path& path, const std::string& why) {
    return "The weights file " + path.filename().string() + " is damaged: " + why + ".";
}

}  // namespace

SafetensorsFile SafetensorsFile::open(const std::filesystem::path& path) {
    SafetensorsFile result;
    result.file_ = std::make_shared<const MappedFile>(path);
    const auto bytes = result.file_->bytes();
    std::uint64_t headerBytes = 0;
    if (bytes.size() < 8) throw ModelFormatError(fail(path, "it is shorter than its header"));
    std::memcpy(&headerBytes, bytes.data(), 8);
    // The length check above guarantees at least 8 bytes, so the subtraction cannot wrap.
    if (headerBytes > maxHeaderBytes || headerBytes > bytes.size() - 8) throw ModelFormatError(fail(path, "its header runs past its end"));
    const auto header = bytes.subspan(8, std::size_t(headerBytes));
    const auto data = bytes.subspan(8 + std::size_t(headerBytes));

    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(header.data()), qsizetype(header.size())), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) throw ModelFormatError(fail(path, "its header is not a JSON object"));
    const QJsonObject entries = document.object();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it.key() == QLatin1String("__metadata__")) continue;
        // An entry that is not an object becomes an empty one, has no byte range and is rejected
        // below.
        const QJsonObject entry = it.value().toObject();
        SafetensorsTensor tensor;
        tensor.name = it.key().toStdString();
        tensor.typeName = entry.value("dtype").toString().toStdString();
        tensor.type = typeOf(entry.value("dtype").toString());
        // Starts at one so that a scalar, whose shape is empty, counts as one element.
        tensor.elements = 1;
        for (const auto extent : entry.value("shape").toArray()) {
            const double value = extent.toDouble(-1);
            // A value that is not a number reads as -1 and fails here. The upper bound also keeps
            // the conversions to integers within range.
            if (value < 0 || value > double(bytes.size())) throw ModelFormatError(fail(path, "tensor " + tensor.name + " has an impossible shape"));
            tensor.shape.push_back(std::int64_t(value));
            // The bound on single extents does not bound their product: in a 4 GiB file two
            // extents of 2^32 would pass, and multiply to 2^64, which wraps to 0.
            if (__builtin_mul_overflow(tensor.elements, std::size_t(value), &tensor.elements)) {
                throw ModelFormatError(fail(path, "tensor " + tensor.name + " has an impossible shape"));
            }
        }
        const QJsonArray range = entry.value("data_offsets").toArray();
        // A missing or malformed range turns into -1 and is caught by the next check.
        const double begin = range.size() == 2 ? range[0].toDouble(-1) : -1;
        const double end = range.size() == 2 ? range[1].toDouble(-1) : -1;
        if (begin < 0 || end < begin || end > double(data.size())) throw ModelFormatError(fail(path, "tensor " + tensor.name + " lies outside the file"));
        // Ranges count from the end of the header, this offset from the start of the file: with a
        // 1000-byte header, begin 256 gives 1264.
        tensor.offset = 8 + std::size_t(headerBytes) + std::size_t(begin);
        tensor.data = data.subspan(std::size_t(begin), std::size_t(end - begin));
        // For example, shape [80, 3] in F16 is 240 elements and must span exactly 480 bytes.
        if (tensor.type != SafetensorsType::other && tensor.data.size() != tensor.elements * elementBytes(tensor.type)) {
            throw ModelFormatError(fail(path, "tensor " + tensor.name + " does not fill its byte range"));
        }
        result.tensors_.push_back(std::move(tensor));
    }
    return result;
}

}  // namespace quorvel::engine
