// Kernels of the counts area behind the concept drift tree's sparse sides: each side given by the feature classes
// where its [target class] counts differ from a default table's. The classes' distributions are laid out here and
// measured by the caller; each side's score is then chosen from its own classes and the default ones.
#include "counts/counts.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace vexo::counts {

std::size_t entry_columns(const std::int64_t* entry_base, const std::int64_t* entry_comparison,
                          const std::int64_t* entry_side, std::size_t n_entries, std::size_t n_targets,
                          const std::int64_t* base_rows, const std::int64_t* comparison_rows, std::int8_t* kind,
                          std::int64_t* base_target, std::int64_t* comparison_target, std::int64_t* others,
                          double* base_columns, double* comparison_columns) {
    std::size_t n_others = 0;
    for (std::size_t e = 0; e < n_entries; ++e) {
        const std::int64_t* b = entry_base + e * n_targets;
        const std::int64_t* c = entry_comparison + e * n_targets;
        std::int64_t b_sum = 0, c_sum = 0, b_held = 0, c_held = 0, b_at = 0, c_at = 0;
        for (std::size_t t = 0; t < n_targets; ++t) {
            b_sum += b[t];
            c_sum += c[t];
            // The first target class holding rows, as argmax finds the only one.
            if (b[t] > 0 && b_held++ == 0) b_at = static_cast<std::int64_t>(t);
            if (c[t] > 0 && c_held++ == 0) c_at = static_cast<std::int64_t>(t);
        }
        base_target[e] = b_at;
        comparison_target[e] = c_at;
        if (b_held == 1 && c_held == 1) {
            kind[e] = 1;
            continue;
        }
        if (b_sum <= 0 || c_sum <= 0) {
            kind[e] = 0;
            continue;
        }
        kind[e] = 2;
        // A count over the side's rows, over the class's share of them: the conditional table's operations, each
        // rounded once as numpy rounds them.
        const std::size_t side = static_cast<std::size_t>(entry_side[e]);
        const double b_rows = static_cast<double>(base_rows[side]);
        const double c_rows = static_cast<double>(comparison_rows[side]);
        const double b_share = static_cast<double>(b_sum) / b_rows;
        const double c_share = static_cast<double>(c_sum) / c_rows;
        double* bo = base_columns + n_others * n_targets;
        double* co = comparison_columns + n_others * n_targets;
        for (std::size_t t = 0; t < n_targets; ++t) {
            bo[t] = static_cast<double>(b[t]) / b_rows / b_share;
            co[t] = static_cast<double>(c[t]) / c_rows / c_share;
        }
        others[n_others++] = static_cast<std::int64_t>(e);
    }
    return n_others;
}

namespace {

// The first ``depth`` of ``positions`` by distance in ``values`` from the largest, a later class first among
// equal distances, into ``out``.
void top_of_row(const double* values, const std::int64_t* positions, std::size_t n_positions, std::size_t depth,
                std::vector<std::int64_t>& scratch, std::int64_t* out) {
    const auto before = [values](std::int64_t a, std::int64_t b) {
        const double va = values[a], vb = values[b];
        return va > vb || (va == vb && a > b);
    };
    scratch.assign(positions, positions + n_positions);
    std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(depth), scratch.end(), before);
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(depth), out);
}

}  // namespace

void top_positions(const double* values, std::size_t n_rows, std::size_t n_classes, const std::int64_t* positions,
                   std::size_t n_positions, std::size_t depth, std::int64_t* out) {
    std::vector<std::int64_t> scratch;
    for (std::size_t r = 0; r < n_rows; ++r)
        top_of_row(values + r * n_classes, positions, n_positions, depth, scratch, out + r * depth);
}

void sparse_largest(const double* pair_values, std::size_t n_classes, const std::int64_t* positions,
                    std::size_t n_positions, const std::int64_t* top, std::size_t depth, const std::int64_t* row_of,
                    std::size_t n_sides, const std::int64_t* entry_side, const std::int64_t* entry_class,
                    const double* entry_value, const std::uint8_t* entry_known, std::size_t n_entries,
                    double* scores) {
    const double lowest = -std::numeric_limits<double>::infinity();
    // Each side's entries, and per row the most classes a side of it may look at.
    std::vector<std::size_t> side_start(n_sides + 1, 0);
    for (std::size_t e = 0; e < n_entries; ++e) ++side_start[static_cast<std::size_t>(entry_side[e]) + 1];
    for (std::size_t s = 0; s < n_sides; ++s) side_start[s + 1] += side_start[s];
    std::size_t n_rows = 0;
    for (std::size_t s = 0; s < n_sides; ++s) n_rows = std::max(n_rows, static_cast<std::size_t>(row_of[s]) + 1);
    std::vector<std::size_t> looked(n_rows, 0);
    for (std::size_t s = 0; s < n_sides; ++s) {
        std::size_t& most = looked[static_cast<std::size_t>(row_of[s])];
        most = std::max(most, std::min(side_start[s + 1] - side_start[s] + 1, n_positions));
    }
    // A row's first classes in order: those given where they reach far enough, else found here.
    std::vector<const std::int64_t*> order_of(n_rows, nullptr);
    std::vector<std::size_t> found_start(n_rows + 1, 0);
    for (std::size_t r = 0; r < n_rows; ++r)
        found_start[r + 1] = found_start[r] + (looked[r] > depth ? looked[r] : 0);
    std::vector<std::int64_t> found(found_start[n_rows]), scratch;
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (looked[r] <= depth) {
            order_of[r] = top + r * depth;
            continue;
        }
        top_of_row(pair_values + r * n_classes, positions, n_positions, looked[r], scratch,
                   found.data() + found_start[r]);
        order_of[r] = found.data() + found_start[r];
    }
    for (std::size_t s = 0; s < n_sides; ++s) {
        const std::size_t begin = side_start[s], end = side_start[s + 1];
        const std::int64_t* classes = entry_class + begin;
        const std::size_t own = end - begin;
        const std::size_t row = static_cast<std::size_t>(row_of[s]);
        const std::int64_t* order = order_of[row];
        const std::size_t seen = std::min(own + 1, n_positions);
        // The first default class, by distance from the largest, that the side does not hold apart: among the
        // first (own classes + 1), as each own class hides at most one of them.
        std::int64_t default_at = -1;
        double default_value = lowest;
        for (std::size_t o = 0; o < seen; ++o) {
            const std::int64_t position = order[o];
            if (!std::binary_search(classes, classes + own, position)) {
                default_at = position;
                default_value = pair_values[row * n_classes + static_cast<std::size_t>(position)];
                break;
            }
        }
        double largest = default_value;
        for (std::size_t k = begin; k < end; ++k)
            if (entry_known[k] && entry_value[k] > largest) largest = entry_value[k];
        // The score is the distance of the last class holding the largest one.
        const std::int64_t at_default = (default_at >= 0 && default_value == largest) ? default_at : -1;
        std::int64_t own_at = -1;
        double own_value = 0.0;
        for (std::size_t k = begin; k < end; ++k)
            if (entry_known[k] && entry_value[k] == largest && entry_class[k] > own_at) {
                own_at = entry_class[k];
                own_value = entry_value[k];
            }
        scores[s] = own_at > at_default ? own_value : default_value;
    }
}

}  // namespace vexo::counts
