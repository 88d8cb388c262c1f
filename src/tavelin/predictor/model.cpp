/*
 * Turns a conformation's step factors into a linking difference, and that into a score. The
 * bisection first reduces the factors to logarithms of run sums, then evaluates the expected
 * linking at each trial x against the values laid down by fill_linking.
 */
#include "tavelin/predictor/model.hpp"

#include <cmath>

namespace tavelin {

void fill_linking(std::vector<double>& linking, std::size_t maxdn) {
    linking.clear();
    linking.reserve(maxdn);
    double running = LINKING_START;
    for (std::size_t n = 0; n < maxdn; ++n) {
        // Added before the push, so the first entry is 0.8 + 0.357 = 1.157.
        running = running + LINKING_STEP;
        linking.push_back(running);
    }
}

double expected_linking(const double* linking, const double* log_sums, double* exponents,
                        std::size_t L, double x) {
    for (std::size_t n = 0; n < L; ++n) {
        const double d = x - linking[n];
        exponents[n] = (d * d) * -PULL + log_sums[n];
    }
    double m = 0.0;
    for (std::size_t n = 0; n < L; ++n) {
        if (exponents[n] < m) m = exponents[n];
    }
    // The shift multiplies numerator and denominator alike, so the ratio is unchanged: a lowest
    // exponent of -700 gives a shift of 100.
    const double shift = m < LOWEST_EXPONENT ? LOWEST_EXPONENT - m : 0.0;
    double s0 = 0.0;
    double s1 = 0.0;
    for (std::size_t n = 0; n < L; ++n) {
        const double u = std::exp(exponents[n] + shift);
        s0 = s0 + u;
        s1 = s1 + u * linking[n];
    }
    const double b = std::exp(((x * -PULL) * x + NO_Z) + shift);
    return s1 / (b + s0);
}

double linking_difference(const double* w, const double* linking, double* runs,
                          double* log_sums, double* exponents, std::size_t L) {
    for (std::size_t j = 0; j < L; ++j) runs[j] = 1.0;
    for (std::size_t i = 0; i < L; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j + i < L; ++j) {
            // After round i, runs[j] is the product of the i + 1 factors from step j; with L = 3,
            // round 1 sums w0*w1 + w1*w2.
            runs[j] = w[i + j] * runs[j];
            s = s + runs[j];
        }
        log_sums[i] = std::log(s);
    }

    const double c = target(L);
    const double f10 = c - expected_linking(linking, log_sums, exponents, L, BRACKET_LOW);
    const double f50 = c - expected_linking(linking, log_sums, exponents, L, BRACKET_HIGH);
    // Without a sign change the upper end is returned; L = 0 lands here, as both differences are
    // 0.
    if (f50 * f10 >= 0.0) return BRACKET_HIGH;
    double r = BRACKET_HIGH;
    double h = BRACKET_LOW - BRACKET_HIGH;
    if (f10 < 0.0) {
        r = BRACKET_LOW;
        h = BRACKET_HIGH - BRACKET_LOW;
    }
    for (;;) {
        h = h * 0.5;
        const double x = r + h;
        // r moves only to points that reach the target. Starting from 50 the first trial is 30,
        // and 16 halvings bring the step of 40 under 0.001.
        if (c <= expected_linking(linking, log_sums, exponents, L, x)) r = x;
        if (std::fabs(h) <= BISECTION_STOP) break;
    }
    return r;
}

double score_from_linking(double x) {
    const double z = std::fabs(x - LINKING_MEAN) / LINKING_DEVIATION;
    const double t = z * INVERSE_SQRT2;
    const double q2 = z * z;
    double sum = 0.0;
    double term = t;
    double k = 1.0;
    do {
        sum = sum + term;
        k = k + 2.0;
        // Series for the normal distribution's tail; it stops once a term no longer changes the
        // sum.
        term = (q2 / k) * term;
    } while (sum < sum + term);
    const double p = (std::exp(-t * t) * -INVERSE_SQRT_PI) * sum + 0.5;
    return x > LINKING_MEAN ? p : 1.0 / p;
}

float search_sentinel(std::uint64_t maxdn, bool any_position) {
    float sentinel = static_cast<float>(maxdn);
    if (any_position) sentinel = sentinel * 10.0f;
    return sentinel;
}

}  // namespace tavelin
