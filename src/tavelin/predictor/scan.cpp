#include <string>

#include "tavelin/fault.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

namespace {

void check_window(std::uint64_t i, std::uint64_t context, std::size_t span_size) {
    const std::uint64_t stop = i + context;
    if (stop < i || stop > span_size) {
        throw InternalFailure("window at relative position " + std::to_string(i) +
                              " runs past the span of " + std::to_string(span_size));
    }
}

void append_row(Prediction& result, std::uint64_t position, std::size_t length, double score,
                std::span<const Nucleotide> window, const std::vector<DiNucleotide>& conformation) {
    result.start.push_back(position);
    result.end.push_back(position + 2 * length);
    result.tvscore.push_back(score);
    result.sequence.emplace_back(window.begin(), window.begin() + 2 * length);
    result.conformation.push_back(conformation);
}

}  // namespace

Prediction Predictor::predict(const Engine& engine, std::span<const Nucleotide> span,
                              std::uint64_t start, std::uint64_t end) {
    return predict_literal(engine, span, start, end);
}

Prediction Predictor::predict_literal(const Engine& engine, std::span<const Nucleotide> span,
                                      std::uint64_t start, std::uint64_t end) {
    prepare(engine);
    const std::size_t maxdn = engine.maxdn;
    const float sentinel = search_sentinel(maxdn, end > start);
    Prediction result;
    if (end <= start) return result;

    for (std::uint64_t i = 0; i < end - start; ++i) {
        fault::point(fault::Site::Scan);
        check_window(i, engine.context, span.size());
        classes.clear();
        for (std::size_t k = 0; k < maxdn; ++k) {
            classes.push_back(dinucleotide_class(span[i + 2 * k], span[i + 2 * k + 1]));
        }
        for (State& state : states) state.energy = sentinel;
        energy = 0.0f;
        find_optimal_conformation(0, maxdn);

        double best = 50.0;
        std::size_t best_length = 0;
        for (std::size_t L = engine.mindn; L <= maxdn; ++L) {
            const double x = linking_difference(L);
            if (x < best) {
                best = x;
                best_length = L;
            }
        }
        const double score = score_from_linking(best);
        if (engine.threshold > score) continue;
        append_row(result, start + i, best_length, score, span.subspan(i),
                   states[best_length].conformation);
    }
    return result;
}

}  // namespace tavelin
