#pragma once

#include <optional>
#include <string_view>

// How many cores the engine may keep busy: the CPUs this process may run on (its affinity mask),
// the CPU time its cgroup grants, and the user's cap, whichever is least.
namespace quorvel::engine::cpuBudget {

// The environment variable that caps the engine's threads (a whole number ≥ 1).
inline constexpr const char* threadsVariable = "QUORVEL_THREADS";

// Cores' worth of CPU time a cgroup grants: "quota period" (cgroup v2's cpu.max) or the quota
// and period files of cgroup v1 read into the same form; none for "max" or a negative quota.
std::optional<double> quotaCores(std::string_view quotaAndPeriod);

// The least of the affinity's CPUs, the quota rounded up and the cap; at least one.
unsigned usableCores(unsigned affinityCores, std::optional<double> quota, std::optional<unsigned> cap);

// A cap as the environment variable gives it: none when absent or not a whole number ≥ 1.
std::optional<unsigned> parseCap(const char* value);

// The CPUs in the calling thread's affinity mask.
unsigned affinityCores();

// The tightest quota of this process's cgroup and its parents, where the system shows one.
std::optional<double> cgroupQuota();

// usableCores of this process as it runs now, with the cap from the environment.
unsigned engineThreads();

}  // namespace quorvel::engine::cpuBudget
