#pragma once

#include <chrono>

namespace quorvel {

// Core Data keeps time points as seconds (real) since 2001-01-01 00:00:00 UTC. These two functions
// are the only place where that reference date appears.

double coreDataSeconds(std::chrono::system_clock::time_point time);

// Values beyond what a time point can hold (a damaged row) are clamped to the nearest one it can.
std::chrono::system_clock::time_point timeFromCoreDataSeconds(double seconds);

}  // namespace quorvel
