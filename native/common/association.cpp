// Kernels of the association area used by the rule engine's feature
// reduction: the Spearman matrix of dense ranks and the Pearson chi-square
// statistic of a contingency table (contract in common/association.hpp).
#include "common/association.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace vexo::association {

namespace {

// Below these amounts of work one thread does it all: starting workers would
// cost more than it saves.
constexpr std::size_t kMinParallelCells = std::size_t(1) << 16;
constexpr std::size_t kMinParallelProducts = std::size_t(1) << 20;
constexpr std::size_t kMinParallelTable = std::size_t(1) << 18;
constexpr std::size_t kNoThreads = std::numeric_limits<std::size_t>::max();

struct Keyed {
    double value;
    std::size_t row;
};

// Deviations of column c's dense ranks from their mean, written to dev[0, n).
// NaNs go last in position order; the numbers are ordered by value, equal
// values (-0.0 and 0.0 too) by position: exactly a stable sort.
void rank_deviations(const double* data, std::size_t n, std::size_t k, std::size_t c, double* dev,
                     std::vector<Keyed>& keyed, std::vector<double>& ranks) {
    keyed.clear();
    std::size_t nan_count = 0;
    for (std::size_t r = 0; r < n; ++r) {
        const double v = data[r * k + c];
        if (std::isnan(v)) {
            ++nan_count;
        } else {
            keyed.push_back(Keyed{v, r});
        }
    }
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.value < b.value) return true;
        if (b.value < a.value) return false;
        return a.row < b.row;
    });
    if (nan_count > 0) {
        for (std::size_t r = 0; r < n; ++r) {
            const double v = data[r * k + c];
            if (std::isnan(v)) keyed.push_back(Keyed{v, r});
        }
    }
    ranks.assign(n, 0.0);
    double current = 1.0;
    ranks[keyed[0].row] = current;
    for (std::size_t p = 1; p < n; ++p) {
        // NaN differs from everything, itself included.
        if (keyed[p].value != keyed[p - 1].value) current += 1.0;
        ranks[keyed[p].row] = current;
    }
    double sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) sum += ranks[r];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t r = 0; r < n; ++r) dev[r] = ranks[r] - mean;
}

inline double sequential_dot(const double* a, const double* b, std::size_t n) {
    double total = 0.0;
    for (std::size_t r = 0; r < n; ++r) total += a[r] * b[r];
    return total;
}

}  // namespace

void spearman_matrix(const double* data, std::size_t n, std::size_t k, double* out) {
    if (k == 0) return;
    // Deviations column by column, each column contiguous for the dot products.
    std::vector<double> dev(n * k);
    for_each_block(
        k, 1,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            std::vector<Keyed> keyed;
            keyed.reserve(n);
            std::vector<double> ranks;
            for (std::size_t c = begin; c < end; ++c) rank_deviations(data, n, k, c, dev.data() + c * n, keyed, ranks);
        },
        n * k >= kMinParallelCells ? 0 : kNoThreads);

    std::vector<double> squares(k);
    for_each_block(
        k, 1,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t c = begin; c < end; ++c) {
                const double* d = dev.data() + c * n;
                squares[c] = sequential_dot(d, d, n);
            }
        },
        n * k >= kMinParallelProducts ? 0 : kNoThreads);

    // Cells on and above the diagonal, row by row.
    const std::size_t pairs = k * (k + 1) / 2;
    std::vector<std::pair<std::size_t, std::size_t>> cells;
    cells.reserve(pairs);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = i; j < k; ++j) cells.emplace_back(i, j);
    for_each_block(
        pairs, 1,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                const auto [i, j] = cells[p];
                const double numerator = i == j ? squares[i]
                                                : sequential_dot(dev.data() + i * n, dev.data() + j * n, n);
                const double denominator = std::sqrt(squares[i] * squares[j]);
                const double value = denominator == 0.0 ? 0.0 : numerator / denominator;
                out[i * k + j] = value;
                out[j * k + i] = value;
            }
        },
        pairs * n >= kMinParallelProducts ? 0 : kNoThreads);
}

Chi2 contingency_chi2(const double* table, std::size_t rows, std::size_t cols) {
    Chi2 result;
    const std::size_t cells = rows * cols;
    if (cells == 0) return result;
    std::vector<double> row_sums(rows, 0.0), col_sums(cols, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = table + i * cols;
        for (std::size_t j = 0; j < cols; ++j) {
            total += row[j];
            row_sums[i] += row[j];
            col_sums[j] += row[j];
        }
    }
    result.total = total;

    auto term = [&](std::size_t i, std::size_t j) {
        const double expected = row_sums[i] * col_sums[j] / total;
        if (!(expected > 0.0)) return 0.0;
        const double diff = table[i * cols + j] - expected;
        return diff * diff / expected;
    };
    // A skipped cell adds +0.0, which leaves the sum's bits unchanged: the sum
    // starts at +0.0 and no term is negative.
    double chi2 = 0.0;
    if (cells < kMinParallelTable) {
        for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) chi2 += term(i, j);
    } else {
        // Terms in parallel, summed in row-major order afterwards.
        std::vector<double> terms(cells);
        for_each_block(
            rows, 1,
            [&](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    for (std::size_t j = 0; j < cols; ++j) terms[i * cols + j] = term(i, j);
            },
            0);
        for (std::size_t c = 0; c < cells; ++c) chi2 += terms[c];
    }
    result.chi2 = chi2;
    return result;
}

}  // namespace vexo::association
