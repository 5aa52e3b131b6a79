#include "core/base/DecimalText.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace quorvel {

namespace {

// `digits` with the decimal point after the first `integerDigits` of them (before them when it is
// zero or negative), padded with zeros and always with a fraction digit.
std::string plainDecimal(const std::string& digits, int integerDigits) {
    if (integerDigits <= 0) return "0." + std::string(static_cast<size_t>(-integerDigits), '0') + digits;
    const auto split = static_cast<size_t>(integerDigits);
    if (split >= digits.size()) return digits + std::string(split - digits.size(), '0') + ".0";
    return digits.substr(0, split) + "." + digits.substr(split);
}

}  // namespace

std::string shortestDecimal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Scientific notation gives the fewest digits that read back as the same double ("-1.5e-07");
    // fixed notation would spell out every digit of large values instead.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<size_t>(end - buffer));
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    const int exponent = std::stoi(std::string(text.substr(e + 1)));
    return (negative ? "-" : "") + plainDecimal(digits, exponent + 1);
}

}  // namespace quorvel
