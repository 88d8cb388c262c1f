/*
 * For each start position, turns the window into dinucleotide classes, lets the recursive search
 * leave the lowest-energy conformation of each length in states, and solves those lengths for the
 * smallest linking value, which sets the score.
 */
#include "tavelin/fault.hpp"
#include "tavelin/internal_failure.hpp"
#include "tavelin/predictor/predictor.hpp"
#include "tavelin/predictor/scan_rows.hpp"

namespace tavelin {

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
        // The search replaces a record only for a strictly lower energy, so records left by the
        // previous window would block this one's.
        for (State& state : states) state.energy = sentinel;
        energy = 0.0f;
        find_optimal_conformation(0, maxdn);

        double best = 50.0;
        std::size_t best_length = 0;
        // Ties keep the shorter length. Ending at maxdn also leaves the shared weights buffer that
        // long for the next window's search.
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
