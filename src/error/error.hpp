#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavelin {

// Category of an I/O failure that carries no operating-system error number.
enum class IoCategory : std::uint8_t {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    TimedOut,
    Interrupted,
    OutOfMemory,
};

// The failure reported by a byte source: an operating-system error number,
// or a category with a description.
class IoError {
public:
    static IoError from_os(int code);
    static IoError from_category(IoCategory category, std::string description);

    std::optional<int> os_code() const { return os_code_; }
    IoCategory category() const { return category_; }
    const std::string& description() const { return description_; }
    bool is_interrupted() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(std::optional<int> code, IoCategory category, std::string description)
        : os_code_(code), category_(category), description_(std::move(description)) {}

    std::optional<int> os_code_;
    IoCategory category_;
    std::string description_;
};

enum class ErrorKind : std::uint8_t {
    InvalidWindowLengths = 0,
    InvalidThreshold = 1,
    WindowTooLarge = 2,
    InvalidNucleotide = 3,
    SequenceTooLong = 4,
    ZeroStreamSize = 5,
    NoPredictionsLeft = 6,
    StreamPoisoned = 7,
    ReadFailed = 8,
};

namespace errors {
struct InvalidWindowLengths {
    std::uint64_t mindn;
    std::uint64_t maxdn;
    friend bool operator==(const InvalidWindowLengths&, const InvalidWindowLengths&) = default;
};
struct InvalidThreshold {
    double threshold;
    // Bitwise, so that NaN payloads compare equal to themselves in tests.
    friend bool operator==(const InvalidThreshold& a, const InvalidThreshold& b);
};
struct WindowTooLarge {
    std::uint64_t maxdn;
    friend bool operator==(const WindowTooLarge&, const WindowTooLarge&) = default;
};
struct InvalidNucleotide {
    std::uint8_t byte;
    friend bool operator==(const InvalidNucleotide&, const InvalidNucleotide&) = default;
};
struct SequenceTooLong {
    friend bool operator==(const SequenceTooLong&, const SequenceTooLong&) = default;
};
struct ZeroStreamSize {
    friend bool operator==(const ZeroStreamSize&, const ZeroStreamSize&) = default;
};
struct NoPredictionsLeft {
    friend bool operator==(const NoPredictionsLeft&, const NoPredictionsLeft&) = default;
};
struct StreamPoisoned {
    friend bool operator==(const StreamPoisoned&, const StreamPoisoned&) = default;
};
struct ReadFailed {
    IoError source;
    friend bool operator==(const ReadFailed&, const ReadFailed&) = default;
};
}  // namespace errors

// The core's one error type: the alternative's index is the kind's tag.
class Error {
public:
    using Payload = std::variant<errors::InvalidWindowLengths, errors::InvalidThreshold,
                                 errors::WindowTooLarge, errors::InvalidNucleotide,
                                 errors::SequenceTooLong, errors::ZeroStreamSize,
                                 errors::NoPredictionsLeft, errors::StreamPoisoned,
                                 errors::ReadFailed>;

    template <class Kind>
        requires std::is_constructible_v<Payload, Kind>
    Error(Kind kind) : payload_(std::move(kind)) {}

    ErrorKind kind() const { return static_cast<ErrorKind>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    template <class Kind>
    const Kind* get() const { return std::get_if<Kind>(&payload_); }

    // The message of the kind, without trailing newline or full stop.
    std::string to_string() const;
    void write_to(std::string& sink) const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Payload payload_;
};

// Shortest decimal that reads back as the same double, positional, integral
// values without a fraction; NaN as "NaN", infinities as "inf" / "-inf".
std::string format_threshold_positional(double value);

}  // namespace tavelin
