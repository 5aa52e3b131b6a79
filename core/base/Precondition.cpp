#include "core/base/Precondition.h"

#include <cstdio>
#include <cstdlib>

namespace quorvel {

void preconditionFailed(const char* condition, const char* file, int line) {
    // Straight to the standard error: the log's writer may be what is broken.
    std::fprintf(stderr, "%s:%d: precondition failed: %s\n", file, line, condition);
    std::fflush(stderr);
    std::abort();
}

}  // namespace quorvel
