/*
 * Reads the whole sequence once when a stream is created, then scans it in consecutive ranges of
 * start positions. Each request takes the lock, cuts its range at the cursor, and moves the cursor
 * only after the prediction succeeds, so no range is skipped or handed out twice. Consuming is the
 * same request without a limit.
 */
#include "tavelin/iterator.hpp"

#include <algorithm>
#include <new>

namespace tavelin {

std::expected<IteratorState, Error> IteratorState::create(const Engine& engine,
                                                          ByteSource& sequence) {
    auto input = Input::create(sequence, engine.context, engine.wrap);
    if (!input) return std::unexpected(std::move(input.error()));
    return IteratorState{std::move(*input), Predictor::create(), 0};
}

std::expected<std::unique_ptr<Stream>, Error> Stream::create(const Engine& engine,
                                                             ByteSource& sequence,
                                                             std::uint64_t chunk) {
    // A chunk of 0 would never move the cursor, so it is refused before the source is read.
    if (chunk == 0) return std::unexpected(errors::ZeroStreamSize{});
    auto state = IteratorState::create(engine, sequence);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::unique_ptr<Stream>(new Stream(engine, chunk, std::move(*state)));
}

StreamOutput Stream::next_output(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(errors::StreamPoisoned{});
    const std::uint64_t positions = state_.input.positions();
    if (state_.cursor == positions) return std::optional<Prediction>();
    // Limiting the remainder, not cursor + limit, keeps NO_LIMIT from overflowing. With 2500
    // positions and a limit of 1024, the chunks end at 1024, 2048 and 2500.
    const std::uint64_t chunk_end = state_.cursor + std::min(positions - state_.cursor, limit);
    try {
        const auto span = state_.input.span(state_.cursor, chunk_end);
        Prediction chunk = state_.predictor.predict(engine_, span, state_.cursor, chunk_end);
        state_.cursor = chunk_end;
        return std::optional<Prediction>(std::move(chunk));
    } catch (const std::bad_alloc&) {
        // The cursor has not moved and the next request prepares the predictor
        // again, so running out of memory leaves the stream usable.
        throw;
    } catch (...) {
        // Set while the lock is still held, so the next request gets StreamPoisoned instead of
        // scanning.
        poisoned_ = true;
        throw;
    }
}

std::expected<Prediction, Error> Stream::consume() {
    auto output = next_output(NO_LIMIT);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!*output) return std::unexpected(errors::NoPredictionsLeft{});
    return std::move(**output);
}

}  // namespace tavelin
