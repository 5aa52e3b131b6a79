#pragma once

// QUORVEL_EXPECTS(condition): what a function needs of its caller. Checked in every build: each
// check is a comparison or two against work at least as large as what it guards, and a broken one
// would otherwise read or write past a buffer. A violation is a fault in the calling code, so it
// ends the program with the condition and its place instead of returning an error.
#define QUORVEL_EXPECTS(condition) \
    ((condition) ? static_cast<void>(0) : ::quorvel::preconditionFailed(#condition, __FILE__, __LINE__))

namespace quorvel {

[[noreturn]] void preconditionFailed(const char* condition, const char* file, int line);

}  // namespace quorvel
