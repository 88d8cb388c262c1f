// The text forms of every error kind with arbitrary payloads: each message
// is read back and must give the payload again.
//
// Input layout: byte 0 picks the kind, the rest is its payload.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "error/error.hpp"

using namespace tavelin;

namespace {

// Aborting turns a failed check into a crash that the fuzzer can record together with its input.
// The view need not end in a NUL, so its length is passed as the `%.*s` precision; printing still
// stops at the first NUL inside the text.
[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz_error_text: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view text) {
    if (!ok) fail(what, text);
}

struct Reader {
    const std::uint8_t* data;
    std::size_t size;

    // Takes up to eight bytes in the machine's byte order. With fewer left, the untouched bytes of
    // `v` stay zero, so short input still gives a value: on a little-endian machine the bytes 01
    // 02 give 0x0201, and an exhausted reader gives 0.
    std::uint64_t u64() {
        std::uint64_t v = 0;
        const std::size_t n = std::min<std::size_t>(8, size);
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    // Hands over whatever is left, NULs and newlines included; a later u64() then finds size 0 and
    // returns 0.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(data), size);
        size = 0;
        return s;
    }
};

// What follows `prefix` up to `suffix`, which must end the text.
std::string_view between(std::string_view text, std::string_view prefix, std::string_view suffix) {
    check(text.starts_with(prefix), "wrong message start", text);
    // The size test rejects a text whose prefix and suffix share characters, and keeps the
    // subtraction below from wrapping round: "ab" starts with "ab" and ends with "b", yet 2 < 3.
    // An empty suffix matches any text.
    check(text.ends_with(suffix) && text.size() >= prefix.size() + suffix.size(),
          "wrong message end", text);
    return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// Plain decimal: digits only, no leading zero, and it reads back as `value`.
void check_decimal(std::string_view digits, std::uint64_t value, std::string_view text) {
    check(!digits.empty(), "empty number", text);
    for (char c : digits) check(c >= '0' && c <= '9', "not a plain decimal", text);
    // The round trip alone would miss this, because from_chars reads "007" as 7.
    check(digits.size() == 1 || digits[0] != '0', "leading zero", text);
    std::uint64_t read = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), read);
    check(result.ec == std::errc() && result.ptr == digits.data() + digits.size() && read == value,
          "number does not read back", text);
}

// Shortest positional decimal that reads back as the same double.
void check_threshold_text(std::string_view t, double value, std::string_view text) {
    // NaN has to leave early: its text keeps neither sign nor payload bits, so the bit comparison
    // at the end could not hold for every NaN.
    if (std::isnan(value)) {
        check(t == "NaN", "NaN not written NaN", text);
        return;
    }
    if (std::isinf(value)) {
        check(t == (value < 0 ? "-inf" : "inf"), "infinity misspelt", text);
        return;
    }
    std::string_view body = t;
    if (body.starts_with('-')) body.remove_prefix(1);
    check(!body.empty(), "no digits", text);
    const std::size_t dot = body.find('.');
    const std::string_view whole = body.substr(0, dot);
    check(!whole.empty(), "no integral digits", text);
    check(whole.size() == 1 || whole[0] != '0', "leading zero", text);
    for (char c : whole) check(c >= '0' && c <= '9', "not positional (exponent or junk)", text);
    if (dot != std::string_view::npos) {
        const std::string_view fraction = body.substr(dot + 1);
        // Must come before `back()` and before the precision below, which is the fraction's length
        // minus one and so cannot be negative.
        check(!fraction.empty(), "empty fraction", text);
        for (char c : fraction) check(c >= '0' && c <= '9', "not positional (exponent or junk)", text);
        // This also means that a whole number carries no point: 1 must be written "1", since "1.0"
        // fails here.
        check(fraction.back() != '0', "trailing zero in the fraction", text);
        // One digit fewer must no longer give the value back.
        char shorter[400];
        // Rounds the value to one fraction digit fewer. For 0.1 written "0.1" that gives "0",
        // another double, so the text passes. Written "0.10000000000000001" it gives
        // "0.1000000000000000", which still reads as 0.1, so the text is refused.
        const auto r = std::to_chars(shorter, shorter + sizeof shorter, value,
                                     std::chars_format::fixed,
                                     static_cast<int>(fraction.size()) - 1);
        check(r.ec == std::errc(), "to_chars failed", text);
        *r.ptr = '\0';
        const double again = std::strtod(shorter, nullptr);
        check(std::bit_cast<std::uint64_t>(again) != std::bit_cast<std::uint64_t>(value),
              "fraction longer than needed", text);
    }
    // Either spelling of zero passes here, since -0.0 < 0 is false; the bit comparison below tells
    // "0" from "-0".
    check(value < 0 ? t.starts_with('-') : !t.starts_with('-') || value == 0.0, "wrong sign", text);
    // strtod needs a terminating NUL, which a view into the middle of the message does not have.
    const std::string copy(t);
    char* end = nullptr;
    const double read = std::strtod(copy.c_str(), &end);
    check(end == copy.c_str() + copy.size(), "strtod stopped early", text);
    check(std::bit_cast<std::uint64_t>(read) == std::bit_cast<std::uint64_t>(value),
          "does not read back as the same double", text);
}

// The tag drawn from the input must equal the numeric value of the error's kind, so renumbering
// the kinds means renumbering the switch cases as well.
void check_common(const Error& error, std::uint8_t tag, const std::string& text) {
    check(static_cast<std::uint8_t>(error.kind()) == tag, "kind is not its tag", text);
    check(!text.empty(), "empty message", text);
    // write_to appends to whatever the sink holds.
    std::string sink = "x";
    error.write_to(sink);
    check(sink == "x" + text, "write_to does not append the message", sink);
    Error copy = error;
    check(copy == error && copy.to_string() == text, "a copy differs", text);
}

// Applied to kinds 0 to 7. ReadFailed is left out because its description may be built from raw
// input bytes.
void check_plain(const std::string& text) {
    check(text.find('\0') == std::string::npos, "NUL in message", text);
    check(!text.ends_with('\n') && !text.ends_with('.'), "trailing newline or full stop", text);
}

}  // namespace

// One byte is enough to run a case, as missing payload reads as zero. The remainder by 9 spreads
// the first byte over cases 0 to 8: 200 gives 2.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t tag = data[0] % 9;
    Reader in{data + 1, size - 1};

    switch (tag) {
    case 0: {
        const std::uint64_t mindn = in.u64();
        const std::uint64_t maxdn = in.u64();
        // The error is built directly, without validation, so pairs that satisfy the rule, such as
        // 3 and 5, are formatted too.
        const Error e = errors::InvalidWindowLengths{mindn, maxdn};
        const std::string text = e.to_string();
        check_common(e, tag, text);
        check_plain(text);
        const auto inner = between(text, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=", ")");
        const std::size_t comma = inner.find(", maxdn=");
        check(comma != std::string_view::npos, "no maxdn", text);
        check_decimal(inner.substr(0, comma), mindn, text);
        // 8 is the length of ", maxdn=". In "5, maxdn=3" the comma is at 1, so the second number
        // starts at 9.
        check_decimal(inner.substr(comma + 8), maxdn, text);
        break;
    }
    case 1: {
        // Reinterpreting the bits lets the input reach NaNs, infinities, subnormals and -0.0.
        const double threshold = std::bit_cast<double>(in.u64());
        const Error e = errors::InvalidThreshold{threshold};
        const std::string text = e.to_string();
        check_common(e, tag, text);
        check_plain(text);
        const auto value = between(text, "Threshold must be >= 0 and not NaN (got ", ")");
        check_threshold_text(value, threshold, text);
        check(format_threshold_positional(threshold) == value, "formatter and message disagree", text);
        break;
    }
    case 2: {
        const std::uint64_t maxdn = in.u64();
        const Error e = errors::WindowTooLarge{maxdn};
        const std::string text = e.to_string();
        check_common(e, tag, text);
        check_plain(text);
        check_decimal(between(text, "Maximum window length is too large: ", " dinucleotides"), maxdn,
                      text);
        break;
    }
    case 3: {
        const std::uint8_t byte = static_cast<std::uint8_t>(in.u64());
        const Error e = errors::InvalidNucleotide{byte};
        const std::string text = e.to_string();
        check_common(e, tag, text);
        check_plain(text);
        check_decimal(between(text, "Invalid nucleotide byte: ", ""), byte, text);
        break;
    }
    case 4:
    case 5:
    case 6:
    case 7: {
        // Indexed by tag - 4, so the order must follow kinds 4 to 7; check_common fails on a swap.
        static const Error FIXED[] = {errors::SequenceTooLong{}, errors::ZeroStreamSize{},
                                      errors::NoPredictionsLeft{}, errors::StreamPoisoned{}};
        // Must stay below FIXED, whose last element it reads while being initialised.
        static const std::string EXPECTED[] = {
            "Sequence and window context exceed the supported length", "Stream size cannot be zero",
            "No predictions left", FIXED[3].to_string()};
        const Error& e = FIXED[tag - 4];
        const std::string text = e.to_string();
        check_common(e, tag, text);
        check_plain(text);
        check(text == EXPECTED[tag - 4], "fixed message changed", text);
        break;
    }
    case 8: {
        const std::uint64_t selector = in.u64();
        // A placeholder that both branches replace. Bit 0 of the selector picks the branch.
        IoError source = IoError::from_os(0);
        if (selector & 1) {
            // The upper half is the code, negative values included: selector 0x0000000200000001
            // gives 2.
            source = IoError::from_os(static_cast<int>(selector >> 32));
            check(source.os_code() == static_cast<int>(selector >> 32), "os code lost",
                  source.description());
            check(source.description().find('\0') == std::string::npos, "NUL in OS description",
                  source.description());
        } else {
            // Maps the bits above the lowest eight onto categories 0 to 13: selector 0x0300 gives
            // 3.
            const auto category = static_cast<IoCategory>((selector >> 8) % 14);
            source = IoError::from_category(category, in.rest());
            check(!source.os_code() && source.category() == category, "category lost",
                  source.description());
        }
        const Error e = errors::ReadFailed{source};
        const std::string text = e.to_string();
        check_common(e, tag, text);
        // `source` was copied into the error, so it is still intact here as the reference.
        check(between(text, "Unable to read sequence: ", "") == source.description(),
              "source description not carried verbatim", text);
        break;
    }
    }
    return 0;
}
