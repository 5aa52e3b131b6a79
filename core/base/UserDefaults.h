#pragma once

#include <optional>
#include <string>

namespace quorvel::UserDefaults {

// The program's few persistent preferences, kept through QSettings in the native format.
std::optional<std::string> string(const std::string& key);
void setString(const std::string& key, const std::string& value);

std::optional<bool> boolean(const std::string& key);
void setBoolean(const std::string& key, bool value);

void remove(const std::string& key);

}  // namespace quorvel::UserDefaults
