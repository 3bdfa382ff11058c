// Per-cell type counts of an object column (the contract is in text.hpp).
//
// A column rarely holds more than a handful of types and cells of one type
// come in runs, so each block remembers the type of the previous cell and
// otherwise searches a short list; a block that meets many types indexes
// them in a hash map.  Blocks are merged in block order, which keeps the
// order of first appearance of the whole column.
#include "text/text.hpp"

#include "common/parallel.hpp"

#include <unordered_map>

namespace vexo::text {

namespace {

constexpr std::size_t kTypeBlock = std::size_t(1) << 16;
// Above this many distinct types a block looks them up in a hash map.
constexpr std::size_t kLinearTypes = 16;

struct BlockTypes {
    std::vector<const void*> types;
    std::vector<std::size_t> first;
    std::vector<std::int64_t> counts;
    std::unordered_map<const void*, std::size_t> index;

    std::size_t slot(const void* type, std::size_t position) {
        if (types.size() <= kLinearTypes) {
            for (std::size_t k = 0; k < types.size(); ++k)
                if (types[k] == type) return k;
        } else {
            auto found = index.find(type);
            if (found != index.end()) return found->second;
        }
        types.push_back(type);
        first.push_back(position);
        counts.push_back(0);
        if (types.size() == kLinearTypes + 1) {
            for (std::size_t k = 0; k < types.size(); ++k) index.emplace(types[k], k);
        } else if (types.size() > kLinearTypes + 1) {
            index.emplace(type, types.size() - 1);
        }
        return types.size() - 1;
    }
};

void count_block(const void* const* cells, std::size_t begin, std::size_t end, BlockTypes& out) {
    const void* last = nullptr;
    std::size_t last_slot = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const void* type = cells[i];
        if (type == nullptr) continue;
        if (type != last) {
            last = type;
            last_slot = out.slot(type, i);
        }
        ++out.counts[last_slot];
    }
}

}  // namespace

TypeCounts type_counts(const void* const* types, std::size_t n) {
    const std::size_t blocks = n == 0 ? 0 : (n + kTypeBlock - 1) / kTypeBlock;
    std::vector<BlockTypes> found(blocks);
    for_each_block(n, kTypeBlock, [&](std::size_t b, std::size_t begin, std::size_t end) {
        count_block(types, begin, end, found[b]);
    });

    TypeCounts result;
    BlockTypes merged;
    for (const BlockTypes& block : found) {
        for (std::size_t k = 0; k < block.types.size(); ++k) {
            const std::size_t slot = merged.slot(block.types[k], block.first[k]);
            merged.counts[slot] += block.counts[k];
        }
    }
    std::int64_t present = 0;
    for (std::int64_t count : merged.counts) present += count;
    result.differing = merged.counts.empty() ? 0 : present - merged.counts[0];
    result.types = std::move(merged.types);
    result.first = std::move(merged.first);
    result.counts = std::move(merged.counts);
    return result;
}

}  // namespace vexo::text
