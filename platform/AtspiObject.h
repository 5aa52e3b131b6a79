#pragma once

#include <string>

namespace quorvel::platform {

// An accessible object on the accessibility bus: the connection that serves it and its path there.
struct AtspiObject {
    std::string bus;
    std::string path;

    // Bus names never contain '/' and paths start with it, so the two joined name one object.
    std::string identity() const { return bus + path; }
};

}  // namespace quorvel::platform
