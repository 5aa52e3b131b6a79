#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// A chat name as WhatsApp shows it, reduced to what two spellings of the same name share: no
// direction marks or isolates, no-break spaces as plain spaces, no spaces or tabs at either end.
// Letter case and inner spacing are kept.
std::string cleanChatName(std::string_view name);

// The numeric characters of `text` in order (digits of any script), or "" when `text` contains a
// letter: "+49 (151) 234-5678" gives "491512345678", "Team 42" gives "".
std::string phoneDigits(std::string_view text);

}  // namespace quorvel
