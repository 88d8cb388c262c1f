#include "tavelin/predictor/fast_solve.hpp"

#include <algorithm>
#include <cmath>

#include "tavelin/predictor/predictor.hpp"
#include "tavelin/predictor/solve_constants.hpp"

namespace tavelin {

void LinkingSolver::prepare(Predictor& predictor, const ConformationSearch& search,
                            std::size_t maxdn) {
    predictor_ = &predictor;
    search_ = &search;
    table_ = &linking_grid_table();
    const std::size_t bounded = std::min(maxdn, BOUNDED_MAX_LENGTH);
    kappa_.resize(bounded);
    for (std::size_t n = 0; n < bounded; ++n) {
        const double l = predictor.linking[n];
        kappa_[n] = std::exp(-(PULL * (l * l)));
    }
    runs_.resize(maxdn);
    sums_.resize(maxdn);
    den_.resize(bounded);
    num_.resize(bounded);
    best_conformation_.reserve(maxdn);
    tolerance_ = 2.0 * (BOUNDED_ERROR + LITERAL_ERROR) * bound_scale;
    summed_ = 0;
}

void LinkingSolver::start_window() {
    best_ = GRID_LAST;
    best_length_ = 0;
    best_conformation_.clear();
}

// Run sums of a conformation that extends the previous one extend bit for
// bit: the literal sums add the run ending at the last step last.
void LinkingSolver::extend_run_sums(std::size_t steps, std::size_t unchanged) {
    if (unchanged < summed_ || steps < summed_) summed_ = 0;
    const std::vector<double>& w = search_->weights();
    for (std::size_t m = summed_; m < steps; ++m) {
        for (std::size_t i = m; i > 0; --i) runs_[i] = w[m] * runs_[i - 1];
        runs_[0] = w[m] * 1.0;
        for (std::size_t i = 0; i < m; ++i) sums_[i] = sums_[i] + runs_[i];
        sums_[m] = 0.0 + runs_[m];
    }
    summed_ = steps;
    logs_ready_ = false;
}

void LinkingSolver::visit(std::size_t steps, std::size_t unchanged) {
    ++counts.lengths;
    extend_run_sums(steps, unchanged);
    solve(steps);
}

LinkingSolver::Decision LinkingSolver::bounded(std::size_t L, std::size_t j, double c) const {
    if (L > BOUNDED_MAX_LENGTH) return Decision::Unknown;
    const double q = table_->q[j];
    double d = den_[L - 1];
    double n = num_[L - 1];
    for (std::size_t k = L - 1; k-- > 0;) {
        d = den_[k] + q * d;
        n = num_[k] + q * n;
    }
    const double value = (q * n) / (table_->no_z[j] + q * d);
    if (value * (1.0 + tolerance_) < c) return Decision::Below;
    if (value * (1.0 - tolerance_) > c) return Decision::Reached;
    return Decision::Unknown;
}

double LinkingSolver::exact(std::size_t L, double x) {
    if (!logs_ready_) {
        for (std::size_t n = 0; n < L; ++n) predictor_->log_sums[n] = std::log(sums_[n]);
        logs_ready_ = true;
    }
    return predictor_->expected_linking(L, x);
}

void LinkingSolver::solve(std::size_t L) {
    const double c = static_cast<double>(L) * 0.1785;
    // Grid indices known to lie below the target (<= below) or to reach it (>= reached).
    std::ptrdiff_t below = -1;
    std::ptrdiff_t reached = GRID_LAST + 1;
    auto decide = [&](std::size_t j) -> Decision {
        if (static_cast<std::ptrdiff_t>(j) <= below) return Decision::Below;
        if (static_cast<std::ptrdiff_t>(j) >= reached) return Decision::Reached;
        const Decision d = bounded(L, j, c);
        if (d == Decision::Below) below = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Reached) reached = static_cast<std::ptrdiff_t>(j);
        if (d == Decision::Unknown) {
            ++counts.exact;
        } else {
            ++counts.bounded;
        }
        return d;
    };

    if (L <= BOUNDED_MAX_LENGTH) {
        for (std::size_t n = 0; n < L; ++n) {
            den_[n] = sums_[n] * kappa_[n];
            num_[n] = den_[n] * predictor_->linking[n];
        }
        // The largest grid point at which this length would still win: if
        // the target is not reached there, the result lies above it.
        if (best_ == 0 && !(L < best_length_)) {
            ++counts.dropped;
            return;
        }
        const std::size_t last_win = L < best_length_ ? best_ : best_ - 1;
        if (decide(last_win) == Decision::Below) {
            ++counts.dropped;
            return;
        }
    }

    // Signs of f10 = c - E(10) and f50 = c - E(50).
    bool start_low;
    const Decision at10 = decide(0);
    const Decision at50 = at10 == Decision::Below ? decide(GRID_LAST) : Decision::Unknown;
    if (at10 == Decision::Reached) return;  // both f negative: 50
    if (at10 == Decision::Below && at50 == Decision::Below) return;  // both positive: 50
    if (at10 == Decision::Below && at50 == Decision::Reached) {
        start_low = false;
    } else {
        const double f10 = c - exact(L, 10.0);
        const double f50 = c - exact(L, 50.0);
        if (f50 * f10 >= 0.0) return;
        start_low = f10 < 0.0;
    }

    std::size_t r = start_low ? 0 : GRID_LAST;
    for (std::size_t step = GRID_LAST / 2;; step /= 2) {
        const std::size_t j = start_low ? r + step : r - step;
        const Decision d = decide(j);
        bool reaches;
        if (d == Decision::Unknown) {
            reaches = c <= exact(L, grid_point(j));
        } else {
            reaches = d == Decision::Reached;
        }
        if (reaches) r = j;
        if (step == 1) break;
        // The remaining half-steps sum to step - 1 grid points.
        const std::size_t lowest = start_low ? r : r - (step - 1);
        if (!could_win(lowest, L)) return;
    }
    if (!could_win(r, L)) return;
    best_ = r;
    best_length_ = L;
    const std::vector<DiNucleotide>& path = search_->path();
    best_conformation_.assign(path.begin(), path.begin() + L);
}

}  // namespace tavelin
