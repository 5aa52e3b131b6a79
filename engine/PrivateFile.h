#pragma once

#include <cstdio>
#include <filesystem>

namespace quorvel::engine {

// Files the engine writes into the model folder. Anything planted at their paths (a link to some
// other file, a named pipe) is never written through.

// Creates `path` afresh: what is at the path is removed first (a link itself, never its target),
// then the file is created exclusively. nullptr with errno set on failure.
std::FILE* createFresh(const std::filesystem::path& path);

// Opens an existing regular file at `path` for appending, or nullptr with errno set (ELOOP for a
// link, EINVAL for anything else that is not a regular file).
std::FILE* openForAppend(const std::filesystem::path& path);

}  // namespace quorvel::engine
