#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::engine {

// The bytes a byte-level BPE token stands for. Its vocabulary writes each byte as one printable
// character (the printable Latin-1 bytes as themselves, the others as U+0100 onwards in byte
// order); `token` is that spelling in UTF-8. Empty when a character stands for no byte.
std::optional<std::string> decodeByteLevel(std::string_view token);

}  // namespace quorvel::engine
