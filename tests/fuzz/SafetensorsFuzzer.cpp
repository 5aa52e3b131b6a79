// libFuzzer target for the safetensors reader of hub checkpoints, whose weights come from a server:
// any file must be read with every tensor inside it and filling its byte range, or refused with a
// ModelFormatError. Built and run by scripts/fuzz.sh.
#include "engine/ModelFile.h"
#include "engine/SafetensorsFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using namespace quorvel::engine;

namespace {

const std::string path = "/dev/shm/quorvel-safetensors-fuzz-" + std::to_string(::getpid());

std::size_t elementBytes(SafetensorsType type) { return type == SafetensorsType::f32 ? 4 : 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) std::abort();
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    try {
        const auto file = SafetensorsFile::open(path);
        const auto whole = file.storage()->bytes();
        for (const auto& tensor : file.tensors()) {
            if (tensor.data.data() < whole.data() || tensor.data.data() + tensor.data.size() > whole.data() + whole.size()) std::abort();
            if (tensor.type != SafetensorsType::other && tensor.data.size() != tensor.elements * elementBytes(tensor.type)) std::abort();
            volatile std::uint8_t sum = 0;
            for (const auto byte : tensor.data) sum = std::uint8_t(sum + std::uint8_t(byte));
        }
    } catch (const ModelFormatError& error) {
        if (std::string_view(error.what()).empty()) std::abort();
    }
    return 0;
}
