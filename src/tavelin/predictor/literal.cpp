/*
 * Scores each window by brute force: a depth-first walk tries both states of every step, and the
 * record of each length keeps the lowest-energy prefix found. A bisection per length then gives
 * its linking difference, and the least of these becomes the score and, if it passes the
 * threshold, a row. Walk and bisection share the member buffers, so prepare must run first, and
 * expdbzed must already be set because prepare leaves it alone.
 */
#include "tavelin/predictor/literal.hpp"

#include <algorithm>

#include "tavelin/fault.hpp"
#include "tavelin/predictor/model.hpp"
#include "tavelin/predictor/scan_rows.hpp"

namespace tavelin {

void LiteralPredictor::prepare(const Engine& engine) {
    const std::size_t maxdn = engine.maxdn;
    fill_linking(linking, maxdn);
    log_sums.resize(maxdn, 0.0);
    exponents.resize(maxdn, 0.0);
    energy = 0.0f;
    weights.resize(maxdn, 0.0);
    conformation.resize(maxdn, DiNucleotide::AS);
    classes.clear();
    // Indexed by length, so length 0 has a record too, with an empty conformation.
    states.resize(maxdn + 1);
    for (std::size_t L = 0; L <= maxdn; ++L) {
        states[L].energy = 0.0f;
        states[L].conformation.resize(L, DiNucleotide::AS);
        states[L].weights.resize(L, 0.0);
    }
}

Prediction LiteralPredictor::predict_literal(const Engine& engine, std::span<const Nucleotide> span,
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
        // Energies from the previous window would otherwise block this window's higher ones; the
        // stale conformations are overwritten once an energy beats the sentinel.
        for (State& state : states) state.energy = sentinel;
        energy = 0.0f;
        find_optimal_conformation(0, maxdn);

        double best = BRACKET_HIGH;
        std::size_t best_length = 0;
        for (std::size_t L = engine.mindn; L <= maxdn; ++L) {
            const double x = linking_difference(L);
            // Strict, so the shortest length wins a tie. If no length falls below 50, best_length
            // stays 0 and the row would carry the empty conformation.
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

void LiteralPredictor::find_optimal_conformation(std::size_t d, std::size_t a) {
    const float saved = energy;
    State& record = states[d];
    // Every depth is a finished conformation of d steps, so one walk to maxdn serves all lengths.
    // Among equal energies the first found stays, which favours AS.
    if (saved < record.energy) {
        record.energy = saved;
        std::copy_n(conformation.begin(), d, record.conformation.begin());
        std::copy_n(weights.begin(), d, record.weights.begin());
    }
    if (d == a) return;

    const std::size_t c = classes[d];
    const std::optional<DiNucleotide> p =
        d > 0 ? std::optional<DiNucleotide>(conformation[d - 1]) : std::nullopt;

    conformation[d] = DiNucleotide::AS;
    std::size_t r = transition_row(DiNucleotide::AS, p);
    const float e = static_cast<float>(DBZED[r][c]);
    energy = saved + e;
    weights[d] = (*expdbzed)[r][c];
    find_optimal_conformation(d + 1, a);
    // Not reset to `saved`: the round trip may differ in the last bit, and
    // the SA branch starts from it.
    energy = energy - e;

    conformation[d] = DiNucleotide::SA;
    r = transition_row(DiNucleotide::SA, p);
    // Summed in double and rounded once, unlike the AS branch, which rounds the table value first;
    // the last bit can decide a tie.
    energy = static_cast<float>(static_cast<double>(energy) + DBZED[r][c]);
    weights[d] = (*expdbzed)[r][c];
    find_optimal_conformation(d + 1, a);

    // The caller's subtraction after its AS branch relies on getting back exactly the energy it
    // passed down.
    energy = saved;
}

double LiteralPredictor::expected_linking(std::size_t L, double x) {
    return tavelin::expected_linking(linking.data(), log_sums.data(), exponents.data(), L, x);
}

// `weights` is the run products' scratch here: the best conformations'
// factors are in the records.
double LiteralPredictor::linking_difference(std::size_t L) {
    // The last length solved is maxdn, which leaves the buffer at full size for the next window's
    // walk.
    weights.resize(L);
    return tavelin::linking_difference(states[L].weights.data(), linking.data(), weights.data(),
                                       log_sums.data(), exponents.data(), L);
}

}  // namespace tavelin
