// Kernel of the counts area: each row's values at or below every value of two merged rows, the counts behind
// the earth mover's distance of many pairs of distributions at once.
#include "counts/counts.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vexo::counts {

namespace {

// NaN after every number, as numpy sorts it; numbers by their value (-0.0 and 0.0 equal).
bool before(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Stable: of equal values the one met first stays first, as numpy's stable sort keeps them.
void stable_sort(double* values, std::size_t n) {
    if (n <= 64) {
        for (std::size_t i = 1; i < n; ++i) {
            const double value = values[i];
            std::size_t j = i;
            for (; j > 0 && before(value, values[j - 1]); --j) values[j] = values[j - 1];
            values[j] = value;
        }
        return;
    }
    std::stable_sort(values, values + n, before);
}

// Up to this many values a row, each merged value's place and counts are found by comparing it with every
// value (no branch to mispredict); past it the rows are sorted.
constexpr std::size_t kCompared = 16;

// A row of few values without NaN: value i goes to the place of the values before it (the smaller ones, and
// the equal ones met earlier), and its counts are the values of each row at or below it. Every count is a sum
// of comparisons over all the values, which the compiler runs several at a time.
bool compared_row(const double* pr, const double* qr, std::size_t n, double* m, std::int64_t* pb, std::int64_t* qb) {
    double values[2 * kCompared];
    std::copy(pr, pr + n, values);
    std::copy(qr, qr + n, values + n);
    const std::size_t width = 2 * n;
    for (std::size_t i = 0; i < width; ++i)
        if (std::isnan(values[i])) return false;
    for (std::size_t i = 0; i < width; ++i) {
        const double v = values[i];
        std::int64_t earlier = 0, later = 0, p_count = 0, q_count = 0;
        for (std::size_t j = 0; j < i; ++j) earlier += values[j] <= v;
        for (std::size_t j = i + 1; j < width; ++j) later += values[j] < v;
        for (std::size_t k = 0; k < n; ++k) p_count += pr[k] <= v;
        for (std::size_t k = 0; k < n; ++k) q_count += qr[k] <= v;
        const std::size_t place = static_cast<std::size_t>(earlier + later);
        m[place] = v;
        if (place + 1 < width) {
            pb[place] = p_count;
            qb[place] = q_count;
        }
    }
    return true;
}

}  // namespace

void sorted_below(const double* p, const double* q, std::size_t rows, std::size_t n, double* merged,
                  std::int64_t* p_below, std::int64_t* q_below) {
    std::vector<double> ps(n), qs(n);
    const std::size_t width = 2 * n;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* pr = p + r * n;
        const double* qr = q + r * n;
        double* m = merged + r * width;
        if (n <= kCompared && compared_row(pr, qr, n, m, p_below + r * (width - 1), q_below + r * (width - 1)))
            continue;
        std::copy(pr, pr + n, m);
        std::copy(qr, qr + n, m + n);
        stable_sort(m, width);
        std::copy(pr, pr + n, ps.begin());
        std::copy(qr, qr + n, qs.begin());
        stable_sort(ps.data(), n);
        stable_sort(qs.data(), n);
        // Numbers of each row: its NaN sort last and lie at or below nothing, nor anything at or below them.
        const std::size_t p_numbers = static_cast<std::size_t>(
            std::find_if(ps.begin(), ps.end(), [](double v) { return std::isnan(v); }) - ps.begin());
        const std::size_t q_numbers = static_cast<std::size_t>(
            std::find_if(qs.begin(), qs.end(), [](double v) { return std::isnan(v); }) - qs.begin());
        std::int64_t* pb = p_below + r * (width - 1);
        std::int64_t* qb = q_below + r * (width - 1);
        std::size_t pi = 0, qi = 0;
        for (std::size_t j = 0; j + 1 < width; ++j) {
            const double at = m[j];
            if (std::isnan(at)) {
                pb[j] = 0;
                qb[j] = 0;
                continue;
            }
            // The merged values rise, so each row's count of values at or below them only grows.
            while (pi < p_numbers && !(at < ps[pi])) ++pi;
            while (qi < q_numbers && !(at < qs[qi])) ++qi;
            pb[j] = static_cast<std::int64_t>(pi);
            qb[j] = static_cast<std::int64_t>(qi);
        }
    }
}

}  // namespace vexo::counts

namespace vexo::counts {

void earth_mover_terms(const double* p, const double* q, std::size_t rows, std::size_t n, double* weights,
                       double* gaps) {
    // A block of rows merged and counted at a time into scratch kept with the thread, then their terms.
    constexpr std::size_t kBlock = 256;
    const std::size_t width = 2 * n;
    thread_local std::vector<double> merged;
    thread_local std::vector<std::int64_t> p_below, q_below;
    merged.resize(kBlock * width);
    p_below.resize(kBlock * (width - 1));
    q_below.resize(kBlock * (width - 1));
    const double count = static_cast<double>(n);
    for (std::size_t begin = 0; begin < rows; begin += kBlock) {
        const std::size_t block = std::min(kBlock, rows - begin);
        sorted_below(p + begin * n, q + begin * n, block, n, merged.data(), p_below.data(), q_below.data());
        for (std::size_t r = 0; r < block; ++r) {
            const double* m = merged.data() + r * width;
            const std::int64_t* pb = p_below.data() + r * (width - 1);
            const std::int64_t* qb = q_below.data() + r * (width - 1);
            double* w = weights + (begin + r) * (width - 1);
            double* g = gaps + (begin + r) * (width - 1);
            for (std::size_t j = 0; j + 1 < width; ++j) {
                w[j] = std::fabs(static_cast<double>(pb[j]) / count - static_cast<double>(qb[j]) / count);
                g[j] = m[j + 1] - m[j];
            }
        }
    }
}

}  // namespace vexo::counts
