#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "error/error.hpp"
#include "tavelin/byte_source.hpp"
#include "tavelin/engine.hpp"
#include "tavelin/input.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

// The mutable state of one stream.
struct IteratorState {
    Input input;
    Predictor predictor;
    std::uint64_t cursor;

    static std::expected<IteratorState, Error> create(const Engine& engine, ByteSource& sequence);
};

// A chunk, or std::nullopt at the end of the stream.
using StreamOutput = std::expected<std::optional<Prediction>, Error>;

// One sequence scanned a chunk of start positions at a time, by any number of
// threads; the mutex serialises them.
class Stream {
public:
    static constexpr std::uint64_t DEFAULT_CHUNK = 1024;
    static constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

    static std::expected<std::unique_ptr<Stream>, Error> create(const Engine& engine,
                                                               ByteSource& sequence,
                                                               std::uint64_t chunk);

    // Scans the next run of at most `limit` start positions. An internal
    // failure during the scan poisons the stream and propagates.
    StreamOutput next_output(std::uint64_t limit);

    // Ordinary request: end of stream is a normal result.
    StreamOutput next_chunk() { return next_output(chunk_); }
    // Everything that is left: end of stream becomes NoPredictionsLeft.
    std::expected<Prediction, Error> consume();

    const Engine& engine() const { return engine_; }
    std::uint64_t chunk() const { return chunk_; }

private:
    Stream(const Engine& engine, std::uint64_t chunk, IteratorState state)
        : engine_(engine), chunk_(chunk), state_(std::move(state)) {}

    const Engine engine_;
    const std::uint64_t chunk_;
    std::mutex mutex_;
    bool poisoned_ = false;
    IteratorState state_;
};

}  // namespace tavelin
