/*
 * Builds the project's error values and turns them into text. IoError holds either an
 * operating-system number with the system's message or a category with a caller's description, and
 * Error wraps one of the errors alternatives, of which ReadFailed carries an IoError.
 * Error::to_string goes through write_to, which visits the payload with MessageWriter, and a
 * rejected threshold passes through format_threshold_positional on the way.
 */
#include "error/error.hpp"

#include <bit>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <cmath>
#include <system_error>

namespace tavelin {

// The category stays Other here, so the number is what identifies the failure; code that asks for
// the kind must look at os_code() first, as is_interrupted does.
IoError IoError::from_os(int code) {
    return IoError(code, IoCategory::Other, std::system_category().message(code));
}

IoError IoError::from_category(IoCategory category, std::string description) {
    return IoError(std::nullopt, category, std::move(description));
}

bool IoError::is_interrupted() const {
    return os_code_ ? *os_code_ == EINTR : category_ == IoCategory::Interrupted;
}

namespace errors {
// Comparing bits also separates 0.0 from -0.0, which the ordinary == would call equal.
bool operator==(const InvalidThreshold& a, const InvalidThreshold& b) {
    return std::bit_cast<std::uint64_t>(a.threshold) == std::bit_cast<std::uint64_t>(b.threshold);
}
}  // namespace errors

std::string format_threshold_positional(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-tripping digits, placed positionally. Fixed to_chars
    // is not used: for large values it prints the exact integer (1e23 as
    // 99999999999999991611392), which is no shorter in digits.
    char buffer[64];
    // No precision is given, so this yields the shortest digits that round-trip, at most 24
    // characters as in -1.2345678901234567e-300, which fits the buffer.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e = text.find('e');
    int exponent = 0;
    // from_chars accepts a leading minus but not a plus, so the plus of 1.5e+03 is skipped while
    // the minus of 5e-02 is kept.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);

    std::string out;
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (const char c : mantissa) {
        if (c != '.') digits += c;
    }
    // value = 0.d1d2d3... * 10^(exponent + 1)
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    // With 0.05 the digits are 5 and point is -1, which gives 0. followed by one zero and the 5.
    // With 1500 they are 15 and point is 4, so two zeros follow; with 12.5 they are 125 and point
    // is 2, so the dot falls inside.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

namespace {

// Needs an overload for each alternative of Error::Payload, because std::visit does not compile
// when one is unhandled. Text is appended to the caller's string, whose earlier content stays.
struct MessageWriter {
    std::string& sink;

    void operator()(const errors::InvalidWindowLengths& e) const {
        sink += "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=";
        sink += std::to_string(e.mindn);
        sink += ", maxdn=";
        sink += std::to_string(e.maxdn);
        sink += ")";
    }
    void operator()(const errors::InvalidThreshold& e) const {
        sink += "Threshold must be >= 0 and not NaN (got ";
        sink += format_threshold_positional(e.threshold);
        sink += ")";
    }
    void operator()(const errors::WindowTooLarge& e) const {
        sink += "Maximum window length is too large: ";
        sink += std::to_string(e.maxdn);
        sink += " dinucleotides";
    }
    void operator()(const errors::InvalidNucleotide& e) const {
        sink += "Invalid nucleotide byte: ";
        sink += std::to_string(static_cast<unsigned>(e.byte));
    }
    void operator()(const errors::SequenceTooLong&) const {
        sink += "Sequence and window context exceed the supported length";
    }
    void operator()(const errors::ZeroStreamSize&) const { sink += "Stream size cannot be zero"; }
    void operator()(const errors::NoPredictionsLeft&) const { sink += "No predictions left"; }
    void operator()(const errors::StreamPoisoned&) const {
        sink += "The prediction stream cannot continue after an earlier internal failure; "
                "create a new stream";
    }
    void operator()(const errors::ReadFailed& e) const {
        sink += "Unable to read sequence: ";
        sink += e.source.description();
    }
};

}  // namespace

void Error::write_to(std::string& sink) const { std::visit(MessageWriter{sink}, payload_); }

std::string Error::to_string() const {
    std::string text;
    write_to(text);
    return text;
}

}  // namespace tavelin
