#include "tavelin/engine.hpp"

#include "tavelin/input.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

namespace {

constexpr std::uint64_t KEPT_PREDICTOR_MAXDN = 64;

}  // namespace

std::expected<Engine, Error> Engine::create(std::uint64_t mindn, std::uint64_t maxdn,
                                            double threshold, bool wrap) {
    if (mindn == 0 || maxdn == 0) throw InternalFailure("window lengths must be non-zero");
    if (mindn > maxdn) return std::unexpected(errors::InvalidWindowLengths{mindn, maxdn});
    if (!(threshold >= 0.0)) return std::unexpected(errors::InvalidThreshold{threshold});
    if (maxdn > MAX_MAXDN) return std::unexpected(errors::WindowTooLarge{maxdn});
    return Engine{mindn, maxdn, 2 * maxdn, threshold, wrap};
}

std::expected<Prediction, Error> Engine::predict(ByteSource& sequence) const {
    auto input = Input::create(sequence, context, wrap);
    if (!input) return std::unexpected(std::move(input.error()));
    if (input->positions() == 0) return Prediction{};
    const auto span = input->span(0, input->positions());
    // The scan's buffers and the threshold's grid limit (a walk over the
    // whole score grid) outlive the call, one set a thread: on a short
    // sequence they cost many times its windows. Every call prepares them
    // afresh for its engine, as a stream does between chunks. Long windows
    // get their own: their buffers grow with maxdn, and their sequences are
    // long enough to pay for them.
    if (maxdn > KEPT_PREDICTOR_MAXDN) {
        Predictor predictor = Predictor::create();
        return predictor.predict(*this, span, 0, input->positions());
    }
    thread_local Predictor predictor = Predictor::create();
    return predictor.predict(*this, span, 0, input->positions());
}

}  // namespace tavelin
