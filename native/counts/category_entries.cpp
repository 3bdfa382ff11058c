// Kernel of the counts area: the entries of a node's category sides, each category's rows counted per feature
// class and target class in both tables, and the node without them.
#include "counts/counts.hpp"

#include <algorithm>
#include <vector>

namespace vexo::counts {

std::vector<std::int64_t> category_entries(const std::int64_t* base_side, const std::int64_t* base_codes,
                                           std::size_t n_base, const std::int64_t* comparison_side,
                                           const std::int64_t* comparison_codes, std::size_t n_comparison,
                                           std::size_t n_sides, std::size_t n_targets, std::size_t n_features,
                                           const std::int64_t* base_node, const std::int64_t* comparison_node,
                                           std::size_t& entries) {
    // Each side's rows gathered by one counting pass, as (class, table, target) in one number. The scratch stays
    // with the thread: its pages are met once, not at every call.
    thread_local std::vector<std::int64_t> starts, rows, fill;
    starts.assign(n_sides + 1, 0);
    for (std::size_t i = 0; i < n_base; ++i)
        if (base_side[i] >= 0) ++starts[static_cast<std::size_t>(base_side[i]) + 1];
    for (std::size_t i = 0; i < n_comparison; ++i)
        if (comparison_side[i] >= 0) ++starts[static_cast<std::size_t>(comparison_side[i]) + 1];
    for (std::size_t s = 0; s < n_sides; ++s) starts[s + 1] += starts[s];
    rows.resize(static_cast<std::size_t>(starts[n_sides]));
    fill.assign(starts.begin(), starts.end() - 1);
    const std::int64_t features = static_cast<std::int64_t>(n_features), targets = static_cast<std::int64_t>(n_targets);
    for (std::size_t table = 0; table < 2; ++table) {
        const std::int64_t* side = table ? comparison_side : base_side;
        const std::int64_t* codes = table ? comparison_codes : base_codes;
        const std::size_t n = table ? n_comparison : n_base;
        for (std::size_t i = 0; i < n; ++i) {
            if (side[i] < 0) continue;
            const std::int64_t target = codes[i] / features, feature = codes[i] - target * features;
            rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(side[i])]++)] =
                (feature * 2 + static_cast<std::int64_t>(table)) * targets + target;
        }
    }
    // Each side's rows in order: an entry at each new class.
    entries = 0;
    for (std::size_t s = 0; s < n_sides; ++s) {
        std::int64_t* begin = rows.data() + starts[s];
        std::int64_t* end = rows.data() + starts[s + 1];
        std::sort(begin, end);
        std::int64_t current = -1;
        for (std::int64_t* row = begin; row < end; ++row) {
            const std::int64_t feature = *row / (2 * targets);
            if (feature != current) {
                current = feature;
                ++entries;
            }
        }
    }
    // One buffer: sides, classes, then the four [entries, n_targets] tables.
    const std::size_t cells = entries * n_targets;
    std::vector<std::int64_t> found(2 * entries + 4 * cells, 0);
    std::int64_t* entry_side = found.data();
    std::int64_t* entry_class = entry_side + entries;
    std::int64_t* left[2] = {entry_class + entries, entry_class + entries + cells};
    std::int64_t* right_base = entry_class + entries + 2 * cells;
    std::int64_t* right_comparison = right_base + cells;
    std::int64_t entry = -1;
    for (std::size_t s = 0; s < n_sides; ++s) {
        std::int64_t current = -1;
        for (std::int64_t k = starts[s]; k < starts[s + 1]; ++k) {
            const std::int64_t row = rows[static_cast<std::size_t>(k)];
            const std::int64_t feature = row / (2 * targets), rest = row - feature * 2 * targets;
            if (feature != current) {
                current = feature;
                ++entry;
                entry_side[entry] = static_cast<std::int64_t>(s);
                entry_class[entry] = feature;
            }
            const std::size_t table = rest >= targets ? 1 : 0;
            ++left[table][static_cast<std::size_t>(entry) * n_targets +
                          static_cast<std::size_t>(rest - static_cast<std::int64_t>(table) * targets)];
        }
    }
    // The node without the category: its counts in the entry's class less the category's.
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t feature = static_cast<std::size_t>(entry_class[e]);
        for (std::size_t t = 0; t < n_targets; ++t) {
            right_base[e * n_targets + t] = base_node[t * n_features + feature] - left[0][e * n_targets + t];
            right_comparison[e * n_targets + t] =
                comparison_node[t * n_features + feature] - left[1][e * n_targets + t];
        }
    }
    return found;
}

}  // namespace vexo::counts
