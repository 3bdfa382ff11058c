// Kernel of the counts area: the entries of a node's category sides, each category's rows counted per feature
// class and target class in both tables, and the node without them.
#include "counts/counts.hpp"

#include <algorithm>
#include <vector>

namespace vexo::counts {

std::size_t category_entries(const std::int64_t* base_side, const std::int64_t* base_codes, std::size_t n_base,
                             const std::int64_t* comparison_side, const std::int64_t* comparison_codes,
                             std::size_t n_comparison, std::size_t n_sides, std::size_t n_targets,
                             std::size_t n_features, const std::int64_t* base_node, const std::int64_t* comparison_node,
                             std::int64_t* entry_side, std::int64_t* entry_class, std::int64_t* left_base,
                             std::int64_t* left_comparison, std::int64_t* right_base,
                             std::int64_t* right_comparison) {
    // Each side's rows gathered by one counting pass, as (class, table, target) in one number.
    std::vector<std::int64_t> starts(n_sides + 1, 0);
    for (std::size_t i = 0; i < n_base; ++i)
        if (base_side[i] >= 0) ++starts[static_cast<std::size_t>(base_side[i]) + 1];
    for (std::size_t i = 0; i < n_comparison; ++i)
        if (comparison_side[i] >= 0) ++starts[static_cast<std::size_t>(comparison_side[i]) + 1];
    for (std::size_t s = 0; s < n_sides; ++s) starts[s + 1] += starts[s];
    std::vector<std::int64_t> rows(static_cast<std::size_t>(starts[n_sides]));
    std::vector<std::int64_t> fill(starts.begin(), starts.end() - 1);
    const std::int64_t features = static_cast<std::int64_t>(n_features), targets = static_cast<std::int64_t>(n_targets);
    for (std::size_t table = 0; table < 2; ++table) {
        const std::int64_t* side = table ? comparison_side : base_side;
        const std::int64_t* codes = table ? comparison_codes : base_codes;
        const std::size_t n = table ? n_comparison : n_base;
        for (std::size_t i = 0; i < n; ++i) {
            if (side[i] < 0) continue;
            const std::int64_t target = codes[i] / features, feature = codes[i] % features;
            rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(side[i])]++)] =
                (feature * 2 + static_cast<std::int64_t>(table)) * targets + target;
        }
    }
    std::size_t entries = 0;
    for (std::size_t s = 0; s < n_sides; ++s) {
        std::int64_t* begin = rows.data() + starts[s];
        std::int64_t* end = rows.data() + starts[s + 1];
        std::sort(begin, end);
        std::int64_t current = -1;
        for (std::int64_t* row = begin; row < end; ++row) {
            const std::int64_t feature = *row / (2 * targets);
            const std::int64_t table = (*row / targets) % 2, target = *row % targets;
            if (feature != current) {
                current = feature;
                entry_side[entries] = static_cast<std::int64_t>(s);
                entry_class[entries] = feature;
                std::fill(left_base + entries * n_targets, left_base + (entries + 1) * n_targets, 0);
                std::fill(left_comparison + entries * n_targets, left_comparison + (entries + 1) * n_targets, 0);
                ++entries;
            }
            ++(table ? left_comparison : left_base)[(entries - 1) * n_targets + static_cast<std::size_t>(target)];
        }
    }
    // The node without the category: its counts in the entry's class less the category's.
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t feature = static_cast<std::size_t>(entry_class[e]);
        for (std::size_t t = 0; t < n_targets; ++t) {
            right_base[e * n_targets + t] = base_node[t * n_features + feature] - left_base[e * n_targets + t];
            right_comparison[e * n_targets + t] =
                comparison_node[t * n_features + feature] - left_comparison[e * n_targets + t];
        }
    }
    return entries;
}

}  // namespace vexo::counts
