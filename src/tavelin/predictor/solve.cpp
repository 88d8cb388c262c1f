/*
 * Finds the linking value at which a conformation's expected linking meets L * 0.1785, then maps
 * such a value to a score. The run sums must be in log_sums before expected_linking is called,
 * since each trial x reads them.
 */
#include <cmath>

#include "tavelin/predictor/predictor.hpp"

namespace tavelin {

double Predictor::expected_linking(std::size_t L, double x) {
    for (std::size_t n = 0; n < L; ++n) {
        const double d = x - linking[n];
        exponents[n] = (d * d) * -0.2521201 + log_sums[n];
    }
    double m = 0.0;
    for (std::size_t n = 0; n < L; ++n) {
        if (exponents[n] < m) m = exponents[n];
    }
    // Lifts the smallest exponent to -600 so its exp does not underflow: m = -800 gives a shift of
    // 200. Numerator and denominator carry the same factor, so the ratio holds.
    const double shift = m < -600.0 ? -600.0 - m : 0.0;
    double s0 = 0.0;
    double s1 = 0.0;
    for (std::size_t n = 0; n < L; ++n) {
        const double u = std::exp(exponents[n] + shift);
        s0 = s0 + u;
        s1 = s1 + u * linking[n];
    }
    const double b = std::exp(((x * -0.2521201) * x + 16.94800353) + shift);
    return s1 / (b + s0);
}

double Predictor::linking_difference(std::size_t L) {
    const std::vector<double>& w = states[L].weights;
    weights.clear();
    weights.resize(L, 1.0);
    for (std::size_t i = 0; i < L; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j + i < L; ++j) {
            weights[j] = w[i + j] * weights[j];
            s = s + weights[j];
        }
        log_sums[i] = std::log(s);
    }

    const double c = static_cast<double>(L) * 0.1785;
    const double f10 = c - expected_linking(L, 10.0);
    const double f50 = c - expected_linking(L, 50.0);
    // Without a sign change there is no crossing to bisect; the scan's best starts at 50, so this
    // length cannot win.
    if (f50 * f10 >= 0.0) return 50.0;
    double r = 50.0;
    double h = -40.0;
    if (f10 < 0.0) {
        r = 10.0;
        h = 40.0;
    }
    // r moves only to points where c <= E holds. The steps are 20, 10, 5 and so on, sixteen in all
    // before |h| is at most 0.001.
    for (;;) {
        h = h * 0.5;
        const double x = r + h;
        if (c <= expected_linking(L, x)) r = x;
        if (std::fabs(h) <= 0.001) break;
    }
    return r;
}

double score_from_linking(double x) {
    const double z = std::fabs(x - 29.6537135) / 2.71997;
    const double t = z * 0.7071067811865476;
    const double q2 = z * z;
    double sum = 0.0;
    double term = t;
    double k = 1.0;
    do {
        sum = sum + term;
        k = k + 2.0;
        term = (q2 / k) * term;
    } while (sum < sum + term);
    const double p = (std::exp(-t * t) * -0.564189583546) * sum + 0.5;
    // At the centre p is 0.5 and the score 2; above it the score is p itself, so a smaller x
    // scores higher on both sides.
    return x > 29.6537135 ? p : 1.0 / p;
}

}  // namespace tavelin
