/*
 * Turns a desktop entry into the path of the program it launches. DesktopEntry::read collects the
 * relevant keys line by line, and program later takes the first word of exec. Two layers of
 * escaping are undone in a fixed order: the string escapes while reading, the Exec quoting when
 * the program is asked for. A file that cannot be opened and a name not found in PATH both come
 * back as nullopt.
 */
#include "platform/DesktopEntry.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quorvel::platform {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Undoes the escapes every string value may hold (\s, \n, \t, \r, \\).
std::string unescapedValue(const std::string& value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            text += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': text += ' '; break;
            case 'n': text += '\n'; break;
            case 't': text += '\t'; break;
            case 'r': text += '\r'; break;
            case '\\': text += '\\'; break;
            // Unknown escapes keep their backslash, so \" reaches firstArgument intact and can be
            // decoded there as quoting.
            default: text += '\\'; text += value[i]; break;
        }
    }
    return text;
}

// The first argument of an Exec line: up to the first unquoted space; inside double quotes a
// backslash keeps the next character; "%%" is a literal '%'.
std::string firstArgument(const std::string& exec) {
    std::string argument;
    bool quoted = false;
    // For a blank line the search gives npos, the loop never runs and the result is empty. For
    // "/opt/My App/run" %U, with the quotes, it gives /opt/My App/run, because the space inside
    // the quotes does not end the word.
    for (std::size_t i = exec.find_first_not_of(" \t"); i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            argument += exec[++i];
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            argument += exec[++i];
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            break;
        } else {
            argument += c;
        }
    }
    return argument;
}

std::optional<std::filesystem::path> findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty()) continue;
        const auto candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        // The error_code overload keeps a missing or unreadable folder from throwing; the search
        // just goes on to the next one. Folder order decides between programs of the same name.
        if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    DesktopEntry entry;
    bool inMainGroup = false;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off again, so an Exec in an action's group
            // cannot replace the main one.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) continue;
        const auto key = trimmed(line.substr(0, equals));
        const auto value = trimmed(line.substr(equals + 1));
        // A repeated key overwrites the earlier value, so the last one counts.
        if (key == "Exec") entry.exec = unescapedValue(value);
        if (key == "Hidden") entry.hidden = value == "true";
    }
    return entry;
}

std::optional<std::filesystem::path> DesktopEntry::program() const {
    if (hidden) return std::nullopt;
    const auto argument = firstArgument(exec);
    if (argument.empty()) return std::nullopt;
    if (argument.find('/') == std::string::npos) return findInPath(argument);
    const std::filesystem::path program(argument);
    // A relative path with a slash, such as bin/tool, is refused, as there is no folder to resolve
    // it against.
    if (!program.is_absolute()) return std::nullopt;
    return program;
}

}  // namespace quorvel::platform
