/*
 * Pins what callers see of a failure: its kind, the kind's numeric tag and the exact message text.
 * A table of errors feeds one parameterized test, which checks the text both as a returned string
 * and as written to a sink. Separate tests cover the tag numbers and IoError, which carries either
 * a system code or a category with its own description.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "error/error.hpp"

namespace tavelin {
namespace {

struct MessageCase {
    std::string name;
    // The table puts payload structs such as errors::WindowTooLarge here, which compiles only
    // while they convert to Error implicitly.
    Error error;
    ErrorKind kind;
    std::string message;
};

// Failure output names the case; without this GoogleTest would dump the object's bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class ErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ErrorMessage, KindAndTextByteForByte) {
    const MessageCase& c = GetParam();
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.to_string(), c.message);
    // Writing appends to what the sink already holds.
    std::string sink = "prefix|";
    // A write_to that assigned or cleared the string would lose the prefix.
    c.error.write_to(sink);
    EXPECT_EQ(sink, "prefix|" + c.message);
}

// Sign, all exponent bits and the top fraction bit are set: a quiet NaN with a minus sign, which
// the message must not show.
double negative_nan() { return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}); }
// One above the bits of +infinity (0x7FF0000000000000): the fraction is not zero but its top bit
// is clear, which makes a signalling NaN. It is built from bits because arithmetic would yield a
// quiet one.
double payload_nan() { return std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}); }

// Supplies only the fixed text; each case spells out the number as it must appear, so no second
// formatter decides the expectation.
std::string threshold_message(const std::string& value) {
    return "Threshold must be >= 0 and not NaN (got " + value + ")";
}

// The smallest subnormal is about 4.94e-324, and its shortest round-trip digit is a 5 in decimal
// place 324: 323 zeros after the point, then the 5.
const std::string SMALLEST_SUBNORMAL = "-0." + std::string(323, '0') + "5";

// Thresholds are written in plain decimal without an exponent: -1e20 becomes a 1 with 20 zeros,
// and -1e-7 has six zeros between the point and the 1. NaN loses its sign and payload, while minus
// infinity keeps its sign. Bytes appear as decimal numbers, so '-' is 45 and 0xFF is 255. After a
// failed read, the text behind the colon is the system's for a code such as EISDIR, or the given
// description for a category.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, ErrorMessage,
    ::testing::Values(
        MessageCase{"crossed_lengths", errors::InvalidWindowLengths{5, 3},
                    ErrorKind::InvalidWindowLengths,
                    "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"},
        MessageCase{"crossed_lengths_at_64_bits",
                    errors::InvalidWindowLengths{18446744073709551615ULL, 9223372036854775808ULL},
                    ErrorKind::InvalidWindowLengths,
                    "Window lengths must satisfy 1 <= mindn <= maxdn (got "
                    "mindn=18446744073709551615, maxdn=9223372036854775808)"},
        MessageCase{"threshold_minus_one", errors::InvalidThreshold{-1.0},
                    ErrorKind::InvalidThreshold, threshold_message("-1")},
        MessageCase{"threshold_minus_quarter", errors::InvalidThreshold{-0.25},
                    ErrorKind::InvalidThreshold, threshold_message("-0.25")},
        MessageCase{"threshold_minus_1e_7", errors::InvalidThreshold{-1e-7},
                    ErrorKind::InvalidThreshold, threshold_message("-0.0000001")},
        MessageCase{"threshold_minus_1e20", errors::InvalidThreshold{-1e20},
                    ErrorKind::InvalidThreshold,
                    threshold_message("-100000000000000000000")},
        MessageCase{"threshold_minus_0_1", errors::InvalidThreshold{-0.1},
                    ErrorKind::InvalidThreshold, threshold_message("-0.1")},
        // The shortest digits, padded: not the exact integer 99999999999999991611392.
        MessageCase{"threshold_minus_1e23", errors::InvalidThreshold{-1e23},
                    ErrorKind::InvalidThreshold, threshold_message("-100000000000000000000000")},
        MessageCase{"threshold_smallest_subnormal",
                    errors::InvalidThreshold{-std::numeric_limits<double>::denorm_min()},
                    ErrorKind::InvalidThreshold, threshold_message(SMALLEST_SUBNORMAL)},
        MessageCase{"threshold_nan", errors::InvalidThreshold{std::numeric_limits<double>::quiet_NaN()},
                    ErrorKind::InvalidThreshold, threshold_message("NaN")},
        MessageCase{"threshold_negative_nan", errors::InvalidThreshold{negative_nan()},
                    ErrorKind::InvalidThreshold, threshold_message("NaN")},
        MessageCase{"threshold_signalling_nan", errors::InvalidThreshold{payload_nan()},
                    ErrorKind::InvalidThreshold, threshold_message("NaN")},
        MessageCase{"threshold_minus_inf",
                    errors::InvalidThreshold{-std::numeric_limits<double>::infinity()},
                    ErrorKind::InvalidThreshold, threshold_message("-inf")},
        MessageCase{"window_too_large", errors::WindowTooLarge{9223372036854775808ULL},
                    ErrorKind::WindowTooLarge,
                    "Maximum window length is too large: 9223372036854775808 dinucleotides"},
        MessageCase{"byte_nul", errors::InvalidNucleotide{0}, ErrorKind::InvalidNucleotide,
                    "Invalid nucleotide byte: 0"},
        MessageCase{"byte_hyphen", errors::InvalidNucleotide{'-'}, ErrorKind::InvalidNucleotide,
                    "Invalid nucleotide byte: 45"},
        MessageCase{"byte_u", errors::InvalidNucleotide{'U'}, ErrorKind::InvalidNucleotide,
                    "Invalid nucleotide byte: 85"},
        MessageCase{"byte_x", errors::InvalidNucleotide{'x'}, ErrorKind::InvalidNucleotide,
                    "Invalid nucleotide byte: 120"},
        MessageCase{"byte_ff", errors::InvalidNucleotide{0xFF}, ErrorKind::InvalidNucleotide,
                    "Invalid nucleotide byte: 255"},
        MessageCase{"sequence_too_long", errors::SequenceTooLong{}, ErrorKind::SequenceTooLong,
                    "Sequence and window context exceed the supported length"},
        MessageCase{"zero_stream_size", errors::ZeroStreamSize{}, ErrorKind::ZeroStreamSize,
                    "Stream size cannot be zero"},
        MessageCase{"no_predictions_left", errors::NoPredictionsLeft{},
                    ErrorKind::NoPredictionsLeft, "No predictions left"},
        MessageCase{"stream_poisoned", errors::StreamPoisoned{}, ErrorKind::StreamPoisoned,
                    "The prediction stream cannot continue after an earlier internal failure; "
                    "create a new stream"},
        MessageCase{"read_failed_os", errors::ReadFailed{IoError::from_os(EISDIR)},
                    ErrorKind::ReadFailed, "Unable to read sequence: Is a directory"},
        MessageCase{"read_failed_category",
                    errors::ReadFailed{IoError::from_category(IoCategory::PermissionDenied,
                                                              "no access to the test sequence")},
                    ErrorKind::ReadFailed,
                    "Unable to read sequence: no access to the test sequence"}),
    [](const auto& info) { return info.param.name; });

// The numbers are spelled out, so an enumerator inserted or moved among these nine shifts a tag
// and fails; one added after ReadFailed goes unnoticed here.
TEST(ErrorKind, TagsFollowTheTable) {
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidWindowLengths), 0);
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidThreshold), 1);
    EXPECT_EQ(static_cast<int>(ErrorKind::WindowTooLarge), 2);
    EXPECT_EQ(static_cast<int>(ErrorKind::InvalidNucleotide), 3);
    EXPECT_EQ(static_cast<int>(ErrorKind::SequenceTooLong), 4);
    EXPECT_EQ(static_cast<int>(ErrorKind::ZeroStreamSize), 5);
    EXPECT_EQ(static_cast<int>(ErrorKind::NoPredictionsLeft), 6);
    EXPECT_EQ(static_cast<int>(ErrorKind::StreamPoisoned), 7);
    EXPECT_EQ(static_cast<int>(ErrorKind::ReadFailed), 8);
}

TEST(IoError, OsCodeOrCategory) {
    const IoError os = IoError::from_os(EBADF);
    // Asserted because dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(os.os_code().has_value());
    EXPECT_EQ(*os.os_code(), EBADF);
    EXPECT_EQ(os.description(), "Bad file descriptor");
    EXPECT_FALSE(os.is_interrupted());

    // Without a system code os_code() stays empty, so callers have to test it before use.
    const IoError category = IoError::from_category(IoCategory::NotFound, "gone");
    EXPECT_FALSE(category.os_code().has_value());
    EXPECT_EQ(category.category(), IoCategory::NotFound);
    EXPECT_FALSE(category.is_interrupted());

    // An interruption counts in either form, so a reader can ask is_interrupted() without knowing
    // how the error was made.
    EXPECT_TRUE(IoError::from_os(EINTR).is_interrupted());
    EXPECT_TRUE(IoError::from_category(IoCategory::Interrupted, "signal").is_interrupted());
}

}  // namespace
}  // namespace tavelin
