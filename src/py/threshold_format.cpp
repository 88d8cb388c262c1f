/*
 * Turns a double into text by handling infinities and NaN first, then choosing fixed or scientific
 * digits by magnitude.
 */
#include "py/threshold_format.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tavelin::py {

std::string format_threshold(double value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (std::isnan(value)) return "nan";
    char buffer[400];
    const double magnitude = std::fabs(value);
    // Zero is below 1e-4, so it needs its own test to stay positional.
    if (value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        std::string text(buffer, result.ptr);
        // Fixed output drops an empty fraction: 25.0 comes out as "25" and becomes "25.0".
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    // Scientific to_chars gives the shortest digits as d[.ddd]e±XX.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    int exponent = 0;
    // from_chars accepts a minus but no plus, so only the plus is skipped; reparsing drops
    // padding, turning "1e-05" into "1e-5".
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    return std::string(text.substr(0, e)) + "e" + std::to_string(exponent);
}

}  // namespace tavelin::py
