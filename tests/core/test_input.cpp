/*
 * Tests how a nucleotide sequence becomes an Input: bytes are validated and upper-cased, circular
 * sequences are extended, and spans are then cut from the stored array. Bytes come from memory,
 * from a ScriptedSource that plays back data and errors step by step, or from a descriptor through
 * FdSource. Reading ends in an Input or an Error compared by value, except where memory runs out
 * and std::bad_alloc is expected. The number passed along with the sequence is the context, the
 * window length 2 * maxdn.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <string>
#include <string_view>
#include <unistd.h>

#include "support/core_support.hpp"
#include "tavelin/input.hpp"
#include "tavelin/internal_failure.hpp"

namespace tavelin {
namespace {

using test::as_bytes;
using test::nucleotides_of;
using test::read_input;
using test::repeat;
using test::ScriptedSource;

// 2^63 - 1. Doubled into a context it gives 2^64 - 2, which still fits in 64 bits.
constexpr std::uint64_t MAX_MAXDN = 9223372036854775807ULL;

std::string letters(const Input& input) { return nucleotides_to_string(input.nucleotides()); }

// A linear sequence of n nucleotides is stored as it is and has n - 2 * maxdn + 1 start positions,
// or none when it is shorter than the window. A circular one that isn't empty has n positions and
// is extended by 2 * maxdn - 1 nucleotides, so that the window at the last position is complete.
struct CountCase {
    std::string name;
    std::string sequence;
    std::uint64_t maxdn;
    bool wrap;
    std::string nucleotides;  // the array after reading
    std::uint64_t positions;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class InputCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(InputCount, ArrayAndPositions) {
    const CountCase& c = GetParam();
    const auto input = read_input(c.sequence, 2 * c.maxdn, c.wrap);
    ASSERT_TRUE(input.has_value()) << input.error().to_string();
    EXPECT_EQ(letters(*input), c.nucleotides);
    EXPECT_EQ(input->positions(), c.positions);
    EXPECT_EQ(input->context(), 2 * c.maxdn);
    // The span over all positions must be a view of the whole array, even for linear_5_of_6, where
    // it is span(0, 0) and still covers five nucleotides.
    const auto whole = input->span(0, input->positions());
    EXPECT_EQ(whole.data(), input->nucleotides().data());
    EXPECT_EQ(whole.size(), input->nucleotides().size());
}

// In circular_acg the context is 8, so 7 nucleotides follow the 3 that were read, going round as
// often as needed: ACG ACG ACG A. An empty circular sequence has nothing to repeat and stays empty
// even at the largest window.
INSTANTIATE_TEST_SUITE_P(
    Table, InputCount,
    ::testing::Values(
        CountCase{"linear_empty", "", 1, false, "", 0},
        CountCase{"circular_empty", "", 3, true, "", 0},
        CountCase{"circular_empty_largest_window", "", MAX_MAXDN, true, "", 0},
        CountCase{"linear_5_of_6", "ACGTA", 3, false, "ACGTA", 0},
        CountCase{"linear_6_of_6", "ACGTAC", 3, false, "ACGTAC", 1},
        CountCase{"linear_10_of_6", "ACGTACGTAC", 3, false, "ACGTACGTAC", 5},
        CountCase{"linear_lowercase", "acgtn", 1, false, "ACGTN", 4},
        CountCase{"circular_acg", "ACG", 4, true, "ACGACGACGA", 3},
        CountCase{"circular_single", "G", 2, true, "GGGG", 1},
        CountCase{"circular_maxdn_1", "ACGT", 1, true, "ACGTA", 4},
        CountCase{"circular_longer_than_window", "ACGTTGCA", 2, true, "ACGTTGCAACG", 8},
        CountCase{"circular_lowercase", "ac", 3, true, "ACACACA", 2}),
    [](const auto& info) { return info.param.name; });

TEST(InputCircular, TooLongForTheLargestWindow) {
    const auto input = read_input("A", 2 * MAX_MAXDN, true);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::SequenceTooLong{}));
}

TEST(InputCircular, LimitIsOnTheExtendedLength) {
    // context 2^63 - 2, so k = 2^63 - 3: three nucleotides exceed 2^63 - 1 by one.
    const std::uint64_t context = 2 * (MAX_MAXDN / 2);
    const auto input = read_input("ACG", context, true);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::SequenceTooLong{}));
}

// Context 4 extends by 3, and 8 + 3 = 11. The capacity check notices an extension that grows the
// array by plain appending.
TEST(InputCircular, ReservesExactlyTheExtendedLength) {
    // Eight nucleotides fill the initial room; the extension must not double it.
    const auto input = read_input("ACGTTGCA", 4, true);
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->nucleotides().size(), 11u);
    EXPECT_EQ(input->nucleotides().capacity(), 11u);
}

// Tells whether a failed operator new ends the process instead of throwing. Sanitizers are
// recognised at compile time, Valgrind only at run time, by the vgpreload library in LD_PRELOAD.
bool allocator_cannot_throw() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
    return true;
#endif
#endif
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::string_view(preload).find("vgpreload") != std::string_view::npos;
}

TEST(InputCircular, ExtensionWithoutMemoryThrowsBadAlloc) {
    if (allocator_cannot_throw()) {
        GTEST_SKIP() << "this allocator aborts on a failed operator new instead of throwing";
    }
    // Two nucleotides with k = 2^63 - 3 ask for exactly the largest allowed length.
    const std::uint64_t context = 2 * (MAX_MAXDN / 2);
    EXPECT_THROW((void)read_input("AC", context, true), std::bad_alloc);
    // 4 + 2^62 - 1 is under the length limit too, so the request must fail in the allocator and
    // not as SequenceTooLong.
    EXPECT_THROW((void)read_input("ACGT", std::uint64_t{1} << 62, true), std::bad_alloc);
}

struct InvalidCase {
    std::string name;
    std::string sequence;
    std::uint64_t maxdn;
    bool wrap;
    std::uint8_t byte;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class InputInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InputInvalid, FirstInvalidByteWins) {
    const InvalidCase& c = GetParam();
    const auto input = read_input(c.sequence, 2 * c.maxdn, c.wrap);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::InvalidNucleotide{c.byte}));
}

// The nul case passes an explicit length because a plain literal would end at the zero byte. In
// the last case ACGT alone is already too long for the window, which fixes the order of the two
// errors: the invalid byte comes before SequenceTooLong.
INSTANTIATE_TEST_SUITE_P(
    Table, InputInvalid,
    ::testing::Values(InvalidCase{"uracil", "ACGU", 1, false, 85},
                      InvalidCase{"space", "AC GT", 1, false, 32},
                      InvalidCase{"first_of_two", "AXY", 1, false, 88},
                      InvalidCase{"trailing_line_feed", "ACGT\n", 1, false, 10},
                      InvalidCase{"carriage_return", "AC\r\nGT", 1, false, 13},
                      InvalidCase{"nul", std::string("AC\0GT", 5), 1, false, 0},
                      InvalidCase{"high_byte", "ACG\x80", 1, false, 0x80},
                      InvalidCase{"byte_ff", "\xff", 1, true, 0xFF},
                      InvalidCase{"iupac_r", "ACGTR", 1, false, 'R'},
                      InvalidCase{"digit", "ACGT1", 1, false, '1'},
                      // The valid part offers no start position, yet the byte is reported.
                      InvalidCase{"no_position_linear", "Ax", 100, false, 'x'},
                      InvalidCase{"no_position_circular_too_long", "ACGT-", MAX_MAXDN, true, '-'}),
    [](const auto& info) { return info.param.name; });

TEST(InputRead, UsesAnEightKilobyteBuffer) {
    ScriptedSource source({repeat("A", 20000)});
    const auto input = Input::create(source, 2, false);
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(input->positions(), 19999u);
    ASSERT_FALSE(source.buffer_sizes.empty());
    for (const std::size_t size : source.buffer_sizes) EXPECT_EQ(size, Input::READ_BUFFER_SIZE);
    EXPECT_EQ(Input::READ_BUFFER_SIZE, 8192u);
    // 8192 + 8192 + 3616, then the end.
    EXPECT_EQ(source.buffer_sizes.size(), 4u);
}

class InputBufferBoundary : public ::testing::TestWithParam<std::size_t> {};

// Plants three invalid bytes and expects the first in sequence order. At 8191, 'u' is the last
// byte of the first 8192 and 'v' opens the next, so the answer must not depend on how the bytes
// are split over reads.
TEST_P(InputBufferBoundary, InvalidByteAroundTheEdgeOfOneRead) {
    const std::size_t at = GetParam();
    std::string sequence = repeat("ACGT", 5000);
    sequence[at] = 'u';
    sequence[at + 1] = 'v';
    sequence[sequence.size() - 1] = 'w';
    for (const bool wrap : {false, true}) {
        const auto input = read_input(sequence, 8, wrap);
        ASSERT_FALSE(input.has_value());
        EXPECT_EQ(input.error(), Error(errors::InvalidNucleotide{'u'}));
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, InputBufferBoundary,
                         ::testing::Values(0, 8190, 8191, 8192, 8193, 16383, 16384));

TEST(InputRead, StopsReadingAtTheFirstInvalidByte) {
    ScriptedSource source({std::string("ACGT"), std::string("AC-G"), std::string("ACGT"),
                           IoError::from_os(EIO)});
    const auto input = Input::create(source, 2, false);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::InvalidNucleotide{'-'}));
    // The last ACGT and the EIO step are untouched, so a later failure can't replace the error
    // already found.
    EXPECT_EQ(source.steps_left(), 2u);
}

// An interruption is recognised as EINTR or by its category alone, and may repeat. Bytes read
// before it are kept: ACG and tn join to ACGTN, and context 2 adds one A.
TEST(InputRead, InterruptedReadsAreRetried) {
    ScriptedSource source({IoError::from_os(EINTR), std::string("ACG"),
                           IoError::from_category(IoCategory::Interrupted, "signal"),
                           IoError::from_os(EINTR), std::string("tn")});
    const auto input = Input::create(source, 2, true);
    ASSERT_TRUE(input.has_value()) << input.error().to_string();
    EXPECT_EQ(letters(*input), "ACGTNA");
    EXPECT_EQ(input->positions(), 5u);
}

// Good bytes before a failure don't yield a partial Input. The error carries the source's IoError,
// and one built from a category has no os_code.
TEST(InputRead, SourceFailureAfterGoodBytes) {
    const IoError failure = IoError::from_category(IoCategory::PermissionDenied, "test says no");
    ScriptedSource source({std::string("ACGTACGT"), failure, std::string("ACGT")});
    const auto input = Input::create(source, 2, false);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::ReadFailed{failure}));
    EXPECT_EQ(input.error().to_string(), "Unable to read sequence: test says no");
    const auto* payload = input.error().get<errors::ReadFailed>();
    ASSERT_NE(payload, nullptr);
    EXPECT_FALSE(payload->source.os_code().has_value());
    EXPECT_EQ(payload->source.category(), IoCategory::PermissionDenied);
}

TEST(InputRead, InvalidByteBeforeAFailingRead) {
    ScriptedSource source({std::string("ACGTN!"), IoError::from_os(EIO)});
    const auto input = Input::create(source, 2, false);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error(), Error(errors::InvalidNucleotide{'!'}));
}

// Returns void because it uses ASSERT macros. On failure they leave only this function, so the
// caller goes on and still closes its descriptor.
void expect_os_failure(int fd, int code, const std::string& message) {
    FdSource source(fd);
    const auto input = Input::create(source, 4, true);
    ASSERT_FALSE(input.has_value());
    EXPECT_EQ(input.error().kind(), ErrorKind::ReadFailed);
    const auto* payload = input.error().get<errors::ReadFailed>();
    ASSERT_NE(payload, nullptr);
    ASSERT_TRUE(payload->source.os_code().has_value());
    EXPECT_EQ(*payload->source.os_code(), code);
    EXPECT_EQ(input.error().to_string(), "Unable to read sequence: " + message);
}

TEST(InputFileDescriptor, DirectoryFailsWithItsErrorNumber) {
    const int fd = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    expect_os_failure(fd, EISDIR, "Is a directory");
    ::close(fd);
}

TEST(InputFileDescriptor, ClosedDescriptorFails) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    // Nothing may open a descriptor between the close and this call, since the system hands out
    // the lowest free number again.
    expect_os_failure(pipe_ends[0], EBADF, "Bad file descriptor");
}

TEST(InputFileDescriptor, ReadsAFileLikeMemory) {
    const std::string sequence = test::random_sequence(30000, 7, "ACGTNacgtn");
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(sequence.data(), 1, sequence.size(), file), sequence.size());
    // Reading through the descriptor bypasses the stdio buffer, so the data must be flushed first,
    // and then rewound because both share one file offset.
    ASSERT_EQ(std::fflush(file), 0);
    std::rewind(file);
    FdSource source(::fileno(file));
    const auto from_file = Input::create(source, 10, true);
    std::fclose(file);
    ASSERT_TRUE(from_file.has_value());
    const auto from_memory = read_input(sequence, 10, true);
    ASSERT_TRUE(from_memory.has_value());
    EXPECT_EQ(from_file->nucleotides(), from_memory->nucleotides());
    EXPECT_EQ(from_file->positions(), 30000u);
}

// A span for positions [begin, end) holds end - begin + context - 1 nucleotides, enough for the
// window of the last position. For span(2, 5) that is 3 + 6 - 1 = 8, indices 2 to 9. The empty
// range at the end still gives the 5 nucleotides after the last start.
TEST(InputSpan, CoversEveryNucleotideOfItsWindows) {
    const auto input = read_input("ACGTACGTACGT", 6, false);
    ASSERT_TRUE(input.has_value());
    ASSERT_EQ(input->positions(), 7u);
    const auto middle = input->span(2, 5);
    EXPECT_EQ(middle.data(), input->nucleotides().data() + 2);
    EXPECT_EQ(middle.size(), 3u + 6u - 1u);
    EXPECT_EQ(input->span(7, 7).size(), 5u);
    EXPECT_EQ(input->span(0, 1).size(), 6u);
}

TEST(InputSpan, OutOfBoundsIsAnInternalFailure) {
    const auto input = read_input("ACGTACGTACGT", 6, false);
    ASSERT_TRUE(input.has_value());
    EXPECT_THROW((void)input->span(3, 2), InternalFailure);
    EXPECT_THROW((void)input->span(0, 8), InternalFailure);
    // An empty range is refused as well when it begins past the 7 positions, while span(7, 7) is
    // allowed.
    EXPECT_THROW((void)input->span(8, 8), InternalFailure);

    const auto empty = read_input("ACG", 6, false);
    ASSERT_TRUE(empty.has_value());
    // Without positions the usual 5 nucleotides would be more than exist, so the span is cut to
    // the 3 there are.
    EXPECT_EQ(empty->span(0, 0).size(), 3u);
    EXPECT_THROW((void)empty->span(0, 1), InternalFailure);
}

}  // namespace
}  // namespace tavelin
