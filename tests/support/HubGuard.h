#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorvel::test {

// CI reaches the hub and sets QUORVEL_REQUIRE_HUB=1, so that a hub that does not answer fails
// instead of skipping.
bool hubRequired();

// Empty when the hub serves the tiny checkpoint here; else why not.
std::string hubUnavailable();

}  // namespace quorvel::test

// Skips the test where the model hub does not answer, or fails it when the hub is required.
#define REQUIRE_HUB()                                                                                \
    do {                                                                                             \
        const std::string why = ::quorvel::test::hubUnavailable();                                   \
        if (!why.empty() && ::quorvel::test::hubRequired()) FAIL() << why << "; QUORVEL_REQUIRE_HUB=1 asks for it"; \
        if (!why.empty()) GTEST_SKIP() << "skipped: " << why;                                        \
    } while (false)
