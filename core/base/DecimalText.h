#pragma once

#include <string>

namespace quorvel {

// The fewest digits that read back as the same double, in plain decimal with at least one fraction
// digit (42.0, 100000.0, 0.00000015); "inf", "-inf", "nan".
std::string shortestDecimal(double value);

}  // namespace quorvel
