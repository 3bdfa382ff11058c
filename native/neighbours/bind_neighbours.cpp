// Python bindings of the neighbours area (vexo_lanthor._native.neighbours).
#include "registry.hpp"

#include "common/parallel.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

using Row64 = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Row32 = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using Points = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Lists = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using RowFlags = nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The lists' shapes: [rows, k] and a flag a row, with 1 <= k <= rows.
void check_lists(std::size_t n, std::int64_t k, const Lists& lists, const RowFlags& tied) {
    if (k < 1 || static_cast<std::size_t>(k) > n) throw std::invalid_argument("k must lie between 1 and the rows");
    if (lists.shape(0) != n || lists.shape(1) != static_cast<std::size_t>(k) || tied.shape(0) != n)
        throw std::invalid_argument("lists must be [rows, k] and tied [rows]");
}

// The order of (distance, row) pairs, nearer first and equal distances by row: the pairs' own order, written out
// so that it compiles to two comparisons of plain values (false both ways where a distance is NaN, as there).
struct Closer {
    bool operator()(const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) const {
        return a.first < b.first || (a.first == b.first && a.second < b.second);
    }
};

// ``found`` sorted by (distance, row) through buckets of equal width up to its farthest distance: a distance's
// bucket grows with it and equal distances share one, so the pairs laid out bucket by bucket and each bucket
// sorted by (distance, row) are in that order, at far fewer comparisons (whose outcomes follow no pattern) than a
// sort of them all.  A NaN or infinite distance, or every distance 0, sorts them the plain way.
struct BucketSort {
    std::vector<std::uint32_t> bucket;
    std::vector<std::uint32_t> starts;
    std::vector<std::pair<double, std::int64_t>> laid;

    // Each pair's bucket (``bucket``) and how many pairs each holds (``starts[b + 1]``), as many buckets as pairs
    // of equal width up to the farthest distance; false (nothing filled) where a distance is NaN or infinite, or
    // every distance 0.
    bool fill_buckets(const std::vector<std::pair<double, std::int64_t>>& found) {
        const std::size_t size = found.size();
        double top = 0.0;
        bool numbers = true;
        for (const auto& entry : found) {
            top = std::max(top, entry.first);
            numbers &= entry.first == entry.first;
        }
        if (!numbers || !(top > 0.0) || !std::isfinite(top)) return false;
        const std::size_t buckets = size;
        const double scale = static_cast<double>(buckets) / top;
        bucket.resize(size);
        starts.assign(buckets + 1, 0);
        for (std::size_t e = 0; e < size; ++e) {
            const std::size_t b = std::min(buckets - 1, static_cast<std::size_t>(found[e].first * scale));
            bucket[e] = static_cast<std::uint32_t>(b);
            ++starts[b + 1];
        }
        return true;
    }

    void operator()(std::vector<std::pair<double, std::int64_t>>& found) {
        const std::size_t size = found.size();
        if (size <= 32 || !fill_buckets(found)) {
            std::sort(found.begin(), found.end(), Closer{});
            return;
        }
        const std::size_t buckets = size;
        for (std::size_t b = 0; b < buckets; ++b) starts[b + 1] += starts[b];
        laid.resize(size);
        for (std::size_t e = 0; e < size; ++e) laid[starts[bucket[e]]++] = found[e];
        // starts[b] is now where bucket b ends.
        std::size_t begin = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::size_t end = starts[b];
            if (end - begin > 16) {  // many equal or near distances: sorted the plain way
                std::sort(laid.begin() + static_cast<std::ptrdiff_t>(begin),
                          laid.begin() + static_cast<std::ptrdiff_t>(end), Closer{});
                begin = end;
                continue;
            }
            for (std::size_t e = begin + 1; e < end; ++e) {
                const auto entry = laid[e];
                std::size_t at = e;
                while (at > begin && Closer{}(entry, laid[at - 1])) {
                    laid[at] = laid[at - 1];
                    --at;
                }
                laid[at] = entry;
            }
            begin = end;
        }
        found.swap(laid);
    }

    // ``found`` cut to its ``kept`` smallest (distance, row) pairs (kept < size), the kept-th last and the others
    // in no order: the buckets below the one the kept-th falls in are kept whole, and of that bucket its smallest.
    void keep(std::vector<std::pair<double, std::int64_t>>& found, std::size_t kept) {
        if (!fill_buckets(found)) {
            const auto nth = found.begin() + static_cast<std::ptrdiff_t>(kept - 1);
            std::nth_element(found.begin(), nth, found.end(), Closer{});
            found.resize(kept);
            return;
        }
        const std::size_t size = found.size();
        // The bucket holding the kept-th: every pair of a bucket below it is nearer than every pair of it.
        std::size_t edge = 0, before = 0;
        while (before + starts[edge + 1] < kept) {
            before += starts[edge + 1];
            ++edge;
        }
        laid.clear();
        std::size_t held = 0;
        for (std::size_t e = 0; e < size; ++e) {
            if (bucket[e] < edge) found[held++] = found[e];
            else if (bucket[e] == edge) laid.push_back(found[e]);
        }
        const std::size_t need = kept - held;
        const auto nth = laid.begin() + static_cast<std::ptrdiff_t>(need - 1);
        std::nth_element(laid.begin(), nth, laid.end(), Closer{});
        found.resize(kept);
        std::copy(laid.begin(), laid.begin() + static_cast<std::ptrdiff_t>(need),
                  found.begin() + static_cast<std::ptrdiff_t>(held));
    }
};

// Offers (distance, row) to the ``kept`` nearest so far, a heap whose top is the farthest kept (ties by row).
inline void offer_kept(std::vector<std::pair<double, std::int64_t>>& found, std::size_t kept,
                       const std::pair<double, std::int64_t>& entry) {
    if (found.size() < kept) {
        found.push_back(entry);
        std::push_heap(found.begin(), found.end(), Closer{});
    } else if (entry.first <= found.front().first && Closer{}(entry, found.front())) {
        std::pop_heap(found.begin(), found.end(), Closer{});
        found.back() = entry;
        std::push_heap(found.begin(), found.end(), Closer{});
    }
}

// A row's list from its ``kept`` nearest, sorted: its first ``kk`` rows, and whether two of the kept lie closer
// than a rounding error can tell apart (then the order is a matter of how ties are broken).
inline void write_row(const std::vector<std::pair<double, std::int64_t>>& found, std::size_t kept, std::size_t kk,
                      std::uint8_t* flag, std::int64_t* out) {
    bool close = false;
    for (std::size_t r = 1; r < kept && !close; ++r) {
        const double near = std::sqrt(found[r - 1].first), far = std::sqrt(found[r].first);
        close = !(far - near > 1e-9 * (1.0 + far));
    }
    *flag = close ? 1 : 0;
    for (std::size_t r = 0; r < kk; ++r) out[r] = found[r].second;
}

// sums[r] = the squared distance of ``point`` to row r of ``columns`` (d features, each a run of ``stride`` values),
// r < length: summed feature by feature from 0, as a pair's distance is summed everywhere here.  Compiled for
// wider vector units too, taken where the machine has them: the same additions in the same order, each exact to
// the last bit as the narrow ones (no fused multiply-add), only more of them at once.
__attribute__((target_clones("avx2", "default"), noinline))
void chunk_distances(const double* point, const double* columns, std::size_t stride, std::size_t d,
                     std::size_t length, double* sums) {
    for (std::size_t r = 0; r < length; ++r) sums[r] = 0.0;
    for (std::size_t f = 0; f < d; ++f) {
        const double value = point[f];
        const double* column = columns + f * stride;
        for (std::size_t r = 0; r < length; ++r) {
            const double gap = value - column[r];
            sums[r] += gap * gap;
        }
    }
}

// Each row's k nearest rows (itself among them) by squared euclidean distance, nearest first, every pair
// compared.  A distance is summed feature by feature in column order, as a ball tree sums it.  A row whose
// k + 1 nearest distances hold two closer than a rounding error can tell apart is flagged: its list's order
// (or which rows it holds) is then a matter of how ties are broken, which the caller leaves to its ball tree.
void nearest_rows(Points points, std::int64_t k, Lists lists, RowFlags tied) {
    const std::size_t n = points.shape(0), d = points.shape(1);
    check_lists(n, k, lists, tied);
    const double* x = points.data();
    std::int64_t* out = lists.data();
    std::uint8_t* flags = tied.data();
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t kept = std::min(n, kk + 1);
    nb::gil_scoped_release release;
    // The features column by column, so a row's distances to every row are summed feature by feature over
    // contiguous memory (the same additions, in the same order, as summing each pair's features in turn).
    std::vector<double> columns(n * d);
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t f = 0; f < d; ++f) columns[f * n + j] = x[j * d + f];
    // Each row's list is its own: blocks of rows are searched on several threads, each with scratch of its own,
    // and give the lists one thread gives.  The pairs compared, rows x rows, decide whether threads pay.
    constexpr std::size_t kBlockRows = 64;
    const std::size_t threaded = n * n * std::max<std::size_t>(d, 1) >= (std::size_t(1) << 20) ? 0 : n + 1;
    vexo::for_each_block(n, kBlockRows, [&](std::size_t, std::size_t first, std::size_t stop) {
    std::vector<double> distances(n), scratch(n);
    // The k + 1 nearest so far as a heap whose top is the farthest kept (ties by row): a row farther than it is
    // passed over at one comparison, so a row's search costs its distances, not a sort of them.
    std::vector<std::pair<double, std::int64_t>> found;
    found.reserve(n);
    constexpr std::size_t kBuckets = 256;
    std::vector<std::size_t> starts(kBuckets + 1), fill(kBuckets + 1);
    std::vector<std::uint32_t> bucket(n);
    for (std::size_t i = first; i < stop; ++i) {
        const double* xi = x + i * d;
        chunk_distances(xi, columns.data(), n, d, n, distances.data());
        found.clear();
        double top = 0.0;
        bool numbers = true;
        if (kept > 16 && kept < n)
            for (std::size_t j = 0; j < n; ++j) {
                top = std::max(top, distances[j]);
                numbers &= distances[j] == distances[j];
            }
        if (kept > 16 && kept < n && numbers && top > 0.0 && std::isfinite(top)) {
            // Many kept: the distances counted into buckets of equal width up to the farthest (a distance's bucket
            // grows with it, equal distances share one), the rows laid out bucket by bucket, and only the buckets
            // up to the one holding the (k + 1)-th nearest sorted by (distance, row) within themselves.
            const double scale = static_cast<double>(kBuckets) / top;
            std::fill(starts.begin(), starts.end(), 0);
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t b = std::min(kBuckets - 1, static_cast<std::size_t>(distances[j] * scale));
                bucket[j] = static_cast<std::uint32_t>(b);
                ++starts[b + 1];
            }
            std::size_t last = 0;
            for (std::size_t b = 0; b < kBuckets; ++b) {
                starts[b + 1] += starts[b];
                if (starts[b] < kept) last = b;
            }
            found.resize(n);
            std::copy(starts.begin(), starts.end(), fill.begin());
            for (std::size_t j = 0; j < n; ++j)
                found[fill[bucket[j]]++] = {distances[j], static_cast<std::int64_t>(j)};
            for (std::size_t b = 0; b <= last; ++b) {
                const auto begin = found.begin() + static_cast<std::ptrdiff_t>(starts[b]);
                const auto end = found.begin() + static_cast<std::ptrdiff_t>(starts[b + 1]);
                if (end - begin > 1) std::sort(begin, end, Closer{});
            }
            found.resize(kept);
        } else if (kept > 16 && kept < n) {
            // Many kept: the (k + 1)-th smallest distance found in a copy bounds them, and the rows within it are
            // sorted (a heap would be reshuffled at every nearer row).
            std::copy(distances.begin(), distances.end(), scratch.begin());
            std::nth_element(scratch.begin(), scratch.begin() + (kept - 1), scratch.end());
            const double bound = scratch[kept - 1];
            for (std::size_t j = 0; j < n; ++j)
                if (distances[j] <= bound) found.emplace_back(distances[j], static_cast<std::int64_t>(j));
            std::sort(found.begin(), found.end(), Closer{});
            found.resize(kept);
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                offer_kept(found, kept, {distances[j], static_cast<std::int64_t>(j)});
            }
            std::sort_heap(found.begin(), found.end(), Closer{});
        }
        write_row(found, kept, kk, flags + i, out + i * kk);
    }
    }, threaded);
}

// ``nearest_rows`` found through a k-d tree of the rows instead of every pair: the same lists and flags.  A row's
// distances are summed as there (feature by feature in column order), and a box of rows is passed over only when
// the least distance any of its rows can have, summed the same way from the gaps to the box (each no larger,
// rounded, than the gap to a row inside it), exceeds the farthest of the k + 1 kept; so the kept are the k + 1
// smallest (distance, row) pairs, as the pairwise search keeps them.
// Rows times kept from which the tree's searches are shared among threads (below it, starting them costs more).
constexpr std::size_t kTreeThreadedWork = std::size_t(1) << 13;

// The search of the k-d tree of the ``n`` rows of ``x``: ``write(i, found)`` for each asked row i (every row
// where ``asked`` is null, else the ``q`` rows it names), found its ``kept`` smallest (distance, row) pairs,
// sorted.  Called without the GIL.
template <class Write>
void search_tree(const double* x, std::size_t n, std::size_t d, std::size_t kept, const std::int64_t* asked,
                 std::size_t q, Write&& write) {
    constexpr std::size_t kLeaf = 48;
    struct Node {
        std::size_t begin, end, left, right;  // left == 0: a leaf (the root is node 0, never a child)
    };
    std::vector<std::size_t> order(n);
    for (std::size_t j = 0; j < n; ++j) order[j] = j;
    std::vector<Node> nodes;
    std::vector<double> low, high;  // each node's box, d values a node
    nodes.reserve(2 * (n / kLeaf + 1));
    // Built breadth first from a stack of nodes still to split.
    std::vector<std::size_t> pending;
    auto add = [&](std::size_t begin, std::size_t end) {
        nodes.push_back({begin, end, 0, 0});
        low.resize(nodes.size() * d);
        high.resize(nodes.size() * d);
        double* lo = low.data() + (nodes.size() - 1) * d;
        double* hi = high.data() + (nodes.size() - 1) * d;
        for (std::size_t f = 0; f < d; ++f) lo[f] = hi[f] = x[order[begin] * d + f];
        for (std::size_t j = begin + 1; j < end; ++j)
            for (std::size_t f = 0; f < d; ++f) {
                const double v = x[order[j] * d + f];
                lo[f] = std::min(lo[f], v);
                hi[f] = std::max(hi[f], v);
            }
        return nodes.size() - 1;
    };
    pending.push_back(add(0, n));
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        const std::size_t begin = nodes[at].begin, end = nodes[at].end;
        if (end - begin <= kLeaf) continue;
        std::size_t split = 0;
        double spread = -1.0;
        for (std::size_t f = 0; f < d; ++f) {
            const double gap = high[at * d + f] - low[at * d + f];
            if (gap > spread) spread = gap, split = f;
        }
        if (!(spread > 0.0)) continue;  // every row of the box the same point
        const std::size_t middle = begin + (end - begin) / 2;
        std::nth_element(order.begin() + static_cast<std::ptrdiff_t>(begin),
                         order.begin() + static_cast<std::ptrdiff_t>(middle),
                         order.begin() + static_cast<std::ptrdiff_t>(end),
                         [&](std::size_t a, std::size_t b) { return x[a * d + split] < x[b * d + split]; });
        const std::size_t left = add(begin, middle);
        const std::size_t right = add(middle, end);
        nodes[at].left = left;
        nodes[at].right = right;
        pending.push_back(left);
        pending.push_back(right);
    }
    // The rows laid out in the tree's order, so a leaf's rows lie side by side in memory.
    std::vector<double> laid(n * d);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t f = 0; f < d; ++f) laid[r * d + f] = x[order[r] * d + f];
    // And feature by feature in the same order, so a leaf's values of one feature lie side by side too.
    std::vector<double> columns(n * d);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t f = 0; f < d; ++f) columns[f * n + r] = laid[r * d + f];
    // The rows are asked in the tree's order of them (each row's search is its own, so the order changes no
    // list): a block's rows lie close together and visit the same boxes and rows, which stay in cache.
    constexpr std::size_t kBlockRows = 64;
    constexpr std::size_t kChunk = 64;
    // The asked rows by their places in the tree's order.
    std::vector<std::size_t> places;
    if (asked != nullptr) {
        std::vector<std::size_t> place_of(n);
        for (std::size_t r = 0; r < n; ++r) place_of[order[r]] = r;
        places.resize(q);
        for (std::size_t a = 0; a < q; ++a) places[a] = place_of[static_cast<std::size_t>(asked[a])];
        std::sort(places.begin(), places.end());
    }
    const std::size_t searched = asked == nullptr ? n : q;
    vexo::for_each_block(searched, kBlockRows, [&](std::size_t, std::size_t first, std::size_t stop) {
        std::vector<std::pair<double, std::int64_t>> found;
        found.reserve(2 * kept);
        std::vector<double> chunk(kChunk);
        std::vector<std::pair<double, std::size_t>> stack;
        BucketSort sort_found;
        for (std::size_t at_asked = first; at_asked < stop; ++at_asked) {
            const std::size_t place = asked == nullptr ? at_asked : places[at_asked];
            const std::size_t i = order[place];
            const double* xi = laid.data() + place * d;
            found.clear();
            stack.clear();
            stack.emplace_back(0.0, 0);
            // The rows offered so far within ``farthest``: once twice the kept are held, the kept smallest
            // (distance, row) pairs among them are kept and ``farthest`` becomes the largest kept distance.
            // A row (or box) farther than it cannot be among the kept smallest pairs of all rows.
            double farthest = std::numeric_limits<double>::infinity();
            auto shrink = [&]() {
                sort_found.keep(found, kept);
                farthest = found[kept - 1].first;
            };
            while (!stack.empty()) {
                const auto [bound, at] = stack.back();
                stack.pop_back();
                if (bound > farthest) continue;
                const Node& node = nodes[at];
                if (node.left == 0) {
                    // A chunk of the leaf's rows at a time: their distances summed feature by feature (the
                    // same additions in the same order as one row's), over each feature's contiguous column.
                    for (std::size_t begin = node.begin; begin < node.end; begin += kChunk) {
                        const std::size_t length = std::min(kChunk, node.end - begin);
                        double* sums = chunk.data();
                        chunk_distances(xi, columns.data() + begin, n, d, length, sums);
                        for (std::size_t r = 0; r < length; ++r) {
                            if (sums[r] > farthest) continue;
                            found.emplace_back(sums[r], static_cast<std::int64_t>(order[begin + r]));
                            if (found.size() >= 2 * kept) shrink();
                        }
                    }
                    continue;
                }
                // Both children's least distances; the nearer is searched first (pushed last).
                double least[2];
                const std::size_t child[2] = {node.left, node.right};
                for (int c = 0; c < 2; ++c) {
                    const double* lo = low.data() + child[c] * d;
                    const double* hi = high.data() + child[c] * d;
                    double sum = 0.0;
                    for (std::size_t f = 0; f < d; ++f) {
                        const double gap = xi[f] < lo[f] ? xi[f] - lo[f] : (xi[f] > hi[f] ? xi[f] - hi[f] : 0.0);
                        sum += gap * gap;
                    }
                    least[c] = sum;
                }
                const int nearer = least[1] < least[0] ? 1 : 0;
                stack.emplace_back(least[1 - nearer], child[1 - nearer]);
                stack.emplace_back(least[nearer], child[nearer]);
            }
            if (found.size() > kept) shrink();
            sort_found(found);
            write(i, found);
        }
    }, searched * kept >= kTreeThreadedWork ? 0 : searched + 1);
}

void nearest_rows_tree(Points points, std::int64_t k, Lists lists, RowFlags tied) {
    const std::size_t n = points.shape(0), d = points.shape(1);
    check_lists(n, k, lists, tied);
    const double* x = points.data();
    std::int64_t* out = lists.data();
    std::uint8_t* flags = tied.data();
    const std::size_t kk = static_cast<std::size_t>(k);
    const std::size_t kept = std::min(n, kk + 1);
    nb::gil_scoped_release release;
    using Found = std::vector<std::pair<double, std::int64_t>>;
    search_tree(x, n, d, kept, nullptr, n, [&](std::size_t i, const Found& found) {
        write_row(found, kept, kk, flags + i, out + i * kk);
    });
}

using Candidates = nb::ndarray<std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using CandidatesIn = nb::ndarray<const std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bounds = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using BoundsIn = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Counts = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CountsIn = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// For each asked row i: its ``width`` nearest rows as ``nearest_rows_tree`` finds them (every row where fewer),
// nearest first, in candidates[a]; bound[a] the width-th smallest distance (infinite where every row is held), so
// every row nearer than it is held, and near_bound[a] the near-th (every row nearer than it is among the first
// ``near``; bound[a] where fewer are held); and lists[a] / tied[a] the row's k-list and flag as
// ``nearest_rows_tree`` gives them.
void nearest_candidates(Points points, std::int64_t width, Row64 asked, Candidates candidates, Counts counts,
                        Bounds bound, Lists lists, RowFlags tied, std::int64_t near, Bounds near_bound) {
    const std::size_t n = points.shape(0), d = points.shape(1), q = asked.shape(0), k = lists.shape(1);
    if (width < 1 || k < 1 || k > n || static_cast<std::size_t>(width) < std::min(n, k + 1))
        throw std::invalid_argument("width must hold a k-list's rows and its flag's");
    const std::size_t w = std::min(n, static_cast<std::size_t>(width));
    if (candidates.shape(0) != q || candidates.shape(1) != static_cast<std::size_t>(width) ||
        counts.shape(0) != q || bound.shape(0) != q || lists.shape(0) != q || tied.shape(0) != q ||
        near_bound.shape(0) != q)
        throw std::invalid_argument("candidates, counts, bounds, lists and tied must hold one entry per asked row");
    if (near < 1 || near > width) throw std::invalid_argument("near must lie between 1 and the width");
    const std::int64_t* at = asked.data();
    for (std::size_t a = 0; a < q; ++a)
        if (at[a] < 0 || static_cast<std::size_t>(at[a]) >= n)
            throw std::invalid_argument("an asked row lies outside points");
    // Where each row is asked (rows asked twice answer both).
    std::vector<std::int64_t> first_ask(n, -1), next_ask(q, -1);
    for (std::size_t a = q; a-- > 0;) {
        next_ask[a] = first_ask[static_cast<std::size_t>(at[a])];
        first_ask[static_cast<std::size_t>(at[a])] = static_cast<std::int64_t>(a);
    }
    std::vector<std::int64_t> distinct;
    for (std::size_t r = 0; r < n; ++r)
        if (first_ask[r] >= 0) distinct.push_back(static_cast<std::int64_t>(r));
    const std::size_t kept = std::min(n, k + 1);
    std::int32_t* cand = candidates.data();
    std::int64_t* held = counts.data();
    double* bounds = bound.data();
    double* near_bounds = near_bound.data();
    const std::size_t nearest = static_cast<std::size_t>(near);
    std::int64_t* out = lists.data();
    std::uint8_t* flags = tied.data();
    const std::size_t stride = static_cast<std::size_t>(width);
    nb::gil_scoped_release release;
    search_tree(points.data(), n, d, w, distinct.data(), distinct.size(),
                [&](std::size_t i, const std::vector<std::pair<double, std::int64_t>>& found) {
        for (std::int64_t a = first_ask[i]; a >= 0; a = next_ask[static_cast<std::size_t>(a)]) {
            const std::size_t row = static_cast<std::size_t>(a);
            for (std::size_t r = 0; r < w; ++r) cand[row * stride + r] = static_cast<std::int32_t>(found[r].second);
            held[row] = static_cast<std::int64_t>(w);
            bounds[row] = w < n ? found[w - 1].first : std::numeric_limits<double>::infinity();
            near_bounds[row] = nearest < w ? found[nearest - 1].first : bounds[row];
            write_row(found, kept, k, flags + row, out + row * k);
        }
    });
}

// A node's candidates from its parent node's: row i of the node is row parent_at[i] of the parent, a parent row r
// is row child_at[r] of the node (-1: not of it).  The parent's candidates of each of its rows hold every parent
// row nearer (over the parent's points) than its bound.  Over the node's points every distance is at least
// ``factor`` times the parent's (less ``slack`` for rounding), so the node's rows among a row's parent candidates,
// measured again over the node's points and sorted, hold every node row nearer than factor * bound - slack: they
// are the row's candidates, and that its bound.  A row whose candidates hold a k-list's rows and its flag's
// (min(rows, k + 1)) is proven: its list and flag are written as ``nearest_rows_tree`` gives them; the others are
// left to an exact search.  A row's candidates are in no order but their first min(rows, k + 1), nearest first;
// near_bound[i], of a proven row holding more than ``near``, is its near-th smallest distance (every node row
// nearer than it is among its first ``near``), else its bound.
void derived_candidates(Points points, CandidatesIn parent_candidates, CountsIn parent_counts, BoundsIn parent_bound,
                        Row64 child_at, Row64 parent_at, double factor, double slack, Candidates candidates,
                        Counts counts, Bounds bound, Lists lists, RowFlags tied, RowFlags proven, std::int64_t near,
                        Bounds near_bound) {
    const std::size_t n = points.shape(0), d = points.shape(1), np = parent_candidates.shape(0);
    const std::size_t width = parent_candidates.shape(1), k = lists.shape(1);
    if (parent_counts.shape(0) != np || parent_bound.shape(0) != np || child_at.shape(0) != np ||
        parent_at.shape(0) != n)
        throw std::invalid_argument("the parent's arrays must hold one entry per parent row, parent_at one per row");
    if (candidates.shape(0) != n || candidates.shape(1) != width || counts.shape(0) != n || bound.shape(0) != n ||
        lists.shape(0) != n || tied.shape(0) != n || proven.shape(0) != n || near_bound.shape(0) != n || k < 1 ||
        k > n)
        throw std::invalid_argument("the node's arrays must hold one entry per row, and k lie between 1 and the rows");
    if (near < 1 || static_cast<std::size_t>(near) > std::min(n, k + 1))
        throw std::invalid_argument("near must lie between 1 and a list's rows and its flag's");
    const std::int32_t* pc = parent_candidates.data();
    const std::int64_t* pn = parent_counts.data();
    const std::int64_t* ca = child_at.data();
    const std::int64_t* pa = parent_at.data();
    for (std::size_t r = 0; r < np; ++r) {
        if (pn[r] < 0 || static_cast<std::size_t>(pn[r]) > width)
            throw std::invalid_argument("a count exceeds the width");
        if (ca[r] < -1 || ca[r] >= static_cast<std::int64_t>(n))
            throw std::invalid_argument("a child row lies outside points");
        for (std::int64_t e = 0; e < pn[r]; ++e)
            if (pc[r * width + static_cast<std::size_t>(e)] < 0 ||
                static_cast<std::size_t>(pc[r * width + static_cast<std::size_t>(e)]) >= np)
                throw std::invalid_argument("a candidate lies outside the parent's rows");
    }
    for (std::size_t i = 0; i < n; ++i)
        if (pa[i] < 0 || static_cast<std::size_t>(pa[i]) >= np || ca[pa[i]] != static_cast<std::int64_t>(i))
            throw std::invalid_argument("parent_at and child_at must name each other's rows");
    const double* x = points.data();
    const double* pb = parent_bound.data();
    std::int32_t* cand = candidates.data();
    std::int64_t* held = counts.data();
    double* bounds = bound.data();
    std::int64_t* out = lists.data();
    std::uint8_t* flags = tied.data();
    std::uint8_t* done = proven.data();
    double* near_bounds = near_bound.data();
    const std::size_t nearest = static_cast<std::size_t>(near);
    const std::size_t kept = std::min(n, k + 1);
    nb::gil_scoped_release release;
    constexpr std::size_t kBlockRows = 256;
    vexo::for_each_block(n, kBlockRows, [&](std::size_t, std::size_t first, std::size_t stop) {
        // The row's ``kept`` nearest so far, sorted, and the other rows within its bound.  The parent's
        // candidates come nearest first (their first ``kept`` at least), and the node's distances follow the
        // parent's closely, so a row is mostly placed at one comparison with the farthest kept.
        std::vector<std::pair<double, std::int64_t>> found, rest;
        found.reserve(kept + 1);
        rest.reserve(width);
        std::vector<std::int64_t> rows_of(width + 1);
        std::vector<double> sums_of(width + 1);
        for (std::size_t i = first; i < stop; ++i) {
            const std::size_t p = static_cast<std::size_t>(pa[i]);
            const double limit = pb[p] == std::numeric_limits<double>::infinity()
                                     ? pb[p] : factor * pb[p] - slack;
            const double* xi = x + i * d;
            found.clear();
            rest.clear();
            // First the node's rows among the parent's candidates and their distances (loads independent of
            // each other), then each placed in turn.
            std::size_t among = 0;
            for (std::int64_t e = 0; e < pn[p]; ++e) {
                const std::int64_t j = ca[static_cast<std::size_t>(pc[p * width + static_cast<std::size_t>(e)])];
                rows_of[among] = j;
                among += j >= 0;
            }
            for (std::size_t e = 0; e < among; ++e) {
                const double* xj = x + static_cast<std::size_t>(rows_of[e]) * d;
                double sum = 0.0;
                for (std::size_t f = 0; f < d; ++f) {
                    const double gap = xi[f] - xj[f];
                    sum += gap * gap;
                }
                sums_of[e] = sum;
            }
            for (std::size_t e = 0; e < among; ++e) {
                const double sum = sums_of[e];
                const std::int64_t j = rows_of[e];
                if (!(sum < limit)) continue;
                const std::pair<double, std::int64_t> entry{sum, j};
                if (found.size() == kept) {
                    if (!Closer{}(entry, found.back())) {
                        rest.push_back(entry);
                        continue;
                    }
                    rest.push_back(found.back());
                    found.pop_back();
                }
                // Placed among the kept by moving the farther ones up one.
                std::size_t at = found.size();
                found.push_back(entry);
                while (at > 0 && Closer{}(entry, found[at - 1])) {
                    found[at] = found[at - 1];
                    --at;
                }
                found[at] = entry;
            }
            // The candidates need no order but their first ``kept``, which the list and flag read.
            done[i] = found.size() >= kept ? 1 : 0;
            if (done[i]) write_row(found, kept, k, flags + i, out + i * k);
            const std::size_t total = found.size() + rest.size();
            for (std::size_t r = 0; r < found.size(); ++r)
                cand[i * width + r] = static_cast<std::int32_t>(found[r].second);
            for (std::size_t r = 0; r < rest.size(); ++r)
                cand[i * width + found.size() + r] = static_cast<std::int32_t>(rest[r].second);
            held[i] = static_cast<std::int64_t>(total);
            bounds[i] = limit;
            // A proven row's first ``kept`` are its nearest, sorted: the first ``near`` of them hold every row
            // nearer than the last of them.
            near_bounds[i] = done[i] && nearest < total ? found[nearest - 1].first : limit;
        }
    }, n * width >= (std::size_t(1) << 16) ? 0 : n + 1);
}

using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Sums = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The k - 1 rows of ``rows`` (a list of ``m`` point indexes) nearest the one at position ``self``, nearest
// first (squared euclidean distance summed feature by feature; equal distances by position), left in ``found``
// as (distance, position) pairs.
void nearest_others(const double* x, std::size_t d, const std::int64_t* rows, std::size_t m, std::size_t self,
                    std::size_t others, std::vector<std::pair<double, std::int64_t>>& found) {
    found.clear();
    if (others == 0) return;
    const double* xi = x + static_cast<std::size_t>(rows[self]) * d;
    for (std::size_t j = 0; j < m; ++j) {
        if (j == self) continue;
        const double* xj = x + static_cast<std::size_t>(rows[j]) * d;
        double sum = 0.0;
        for (std::size_t f = 0; f < d; ++f) {
            const double gap = xi[f] - xj[f];
            sum += gap * gap;
        }
        offer_kept(found, others, {sum, static_cast<std::int64_t>(j)});
    }
    std::sort_heap(found.begin(), found.end(), Closer{});
}

// For each query (a position among ``rows``): the sum of the predictions of its row and of the k - 1 rows of
// ``rows`` nearest it (by squared euclidean distance summed feature by feature; equal distances by position),
// added nearest first.
void side_nearest_sums(Points points, Values pred, Row64 rows, Row64 queries, std::int64_t k, Sums sums) {
    const std::size_t n = points.shape(0), d = points.shape(1), m = rows.shape(0), q = queries.shape(0);
    if (pred.shape(0) != n || sums.shape(0) != q) throw std::invalid_argument("pred must be [points], sums [queries]");
    if (k < 1 || static_cast<std::size_t>(k) > m) throw std::invalid_argument("k must lie between 1 and the rows");
    const double* x = points.data();
    const double* p = pred.data();
    const std::int64_t* r = rows.data();
    const std::int64_t* at = queries.data();
    for (std::size_t j = 0; j < m; ++j)
        if (r[j] < 0 || static_cast<std::size_t>(r[j]) >= n) throw std::invalid_argument("a row lies outside points");
    for (std::size_t i = 0; i < q; ++i)
        if (at[i] < 0 || static_cast<std::size_t>(at[i]) >= m) throw std::invalid_argument("a query lies outside rows");
    double* out = sums.data();
    const std::size_t others = static_cast<std::size_t>(k) - 1;
    nb::gil_scoped_release release;
    std::vector<std::pair<double, std::int64_t>> found;
    found.reserve(others + 1);
    for (std::size_t i = 0; i < q; ++i) {
        const std::size_t self = static_cast<std::size_t>(at[i]);
        nearest_others(x, d, r, m, self, others, found);
        double total = p[r[self]];
        for (const auto& entry : found) total += p[r[entry.second]];
        out[i] = total;
    }
}


using ListsIn = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Bytes = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Needed = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Scores = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Deferred = nb::ndarray<std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The gap total of a side's rows whose lists hold too few side entries: each looked up among the side's ``rows``
// (ascending) by its distances, its own prediction first, then its k - 1 nearest others (equal distances by
// position), as ``side_nearest_sums`` adds them.
std::int64_t looked_up_total(const double* x, std::size_t d, const double* p, const std::int64_t* o,
                             const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& shorts,
                             std::size_t k, std::vector<std::pair<double, std::int64_t>>& found) {
    const std::size_t others = k - 1, m = rows.size();
    std::int64_t total = 0;
    // Several lookups: the side's rows feature by feature, side by side, and each lookup's distances summed over
    // them (the same additions in the same order as ``nearest_others``), then its nearest kept as there.
    thread_local std::vector<double> columns, distances;
    const bool gathered = shorts.size() > 1 && others > 0;
    if (gathered) {
        columns.resize(m * d);
        distances.resize(m);
        for (std::size_t j = 0; j < m; ++j) {
            const double* xj = x + static_cast<std::size_t>(rows[j]) * d;
            for (std::size_t f = 0; f < d; ++f) columns[f * m + j] = xj[f];
        }
    }
    for (const std::int64_t q : shorts) {
        const std::size_t self = static_cast<std::size_t>(q);
        if (gathered) {
            const double* xi = x + static_cast<std::size_t>(rows[self]) * d;
            double* sums = distances.data();
            chunk_distances(xi, columns.data(), m, d, m, sums);
            found.clear();
            for (std::size_t j = 0; j < m; ++j) {
                if (j == self) continue;
                offer_kept(found, others, {sums[j], static_cast<std::int64_t>(j)});
            }
            std::sort_heap(found.begin(), found.end(), Closer{});
        } else {
            nearest_others(x, d, rows.data(), m, self, others, found);
        }
        double near = p[rows[self]];
        for (const auto& entry : found) near += p[rows[static_cast<std::size_t>(entry.second)]];
        total += std::llabs(o[rows[self]] - static_cast<std::int64_t>(std::nearbyint(near)));
    }
    return total;
}

// Threshold candidates, row by row.  Entry j of a row's list lies on the right side of candidate c while c is
// below its time, on the left from its time on.  It is among the row's first k right entries exactly while fewer
// than k earlier entries lie right, that is from the k-th largest earlier time on (from 0 with fewer than k
// earlier entries); among the first k left entries exactly while fewer than k earlier entries lie left, that is
// below the k-th smallest earlier time.  So each entry adds its prediction to a run of candidates, a row's side
// total at every candidate follows from one pass over its list and one over the candidates, and the runs end as
// soon as the k-th largest (smallest) earlier time reaches the row's own time, where the row changes sides.  The
// totals are those the list scan takes candidate by candidate (the first k side entries, else a lookup).
// What the candidates of a threshold column share: per candidate and side the gap total of the rows holding k
// side entries and how many rows do not; per member the first candidate from which its right side holds fewer
// than k entries (its time where never) and the first from which its left side holds k (``count`` where never);
// and the members by time.
struct ThresholdSides {
    std::vector<std::int64_t> totals, short_rows, by_time, looked;
    std::vector<std::int32_t> right_short, left_full;
    // What the lookups share (see ``threshold_lookups_setup``).
    std::vector<std::size_t> starts;
    std::vector<std::int64_t> by;
    std::vector<std::uint8_t> looked_up;
    std::vector<double> laid;
    bool any_looked_up = false;
};

// The rows [first, stop) of the members: their gaps added to ``totals`` and their short sides counted in
// ``short_rows`` (2 * cn each), their first short and first full candidates written to ``right_short`` and
// ``left_full`` (one entry a member).  Rows add integers only, so rows taken in blocks and the blocks' sums added
// give the totals one pass over every row gives.
void threshold_prepare_rows(const std::int64_t* o, const std::int64_t* l, const std::int64_t* lp,
                            const std::int32_t* t, std::size_t w, const std::vector<std::int64_t>& members,
                            std::size_t cn, std::size_t kk, std::size_t first, std::size_t stop,
                            std::int64_t* totals, std::int64_t* short_rows, std::int32_t* right_short,
                            std::int32_t* left_full) {
    const std::int32_t count = static_cast<std::int32_t>(cn);
    // Steps of each row's side sums along the candidates, zeroed again as they are read; the counts of the
    // earlier times, zeroed again from the entries that made them.
    std::vector<std::int64_t> sum_steps(cn + 1, 0);
    std::vector<std::int32_t> taken_steps(cn + 1, 0);
    std::vector<std::int32_t> seen(cn + 1, 0);
    const std::int32_t k32 = static_cast<std::int32_t>(kk);
    for (std::size_t i = first; i < stop; ++i) {
        const std::size_t r = static_cast<std::size_t>(members[i]);
        const std::int32_t own_time = t[r];
        const std::int64_t* row = l + r * w;
        const std::int32_t right_end = std::min(own_time, count);  // the row lies right below its time
        if (right_end > 0) {
            // kth: the k-th largest earlier time (0 while fewer than k), kept by a count of the earlier times;
            // at_least: how many earlier times are kth or more.
            std::int32_t kth = 0;
            std::int32_t at_least = 0;
            std::size_t j = 0;
            // The runs start at kth: their starts are summed here until kth moves, their ends stepped at once.
            std::int64_t start_sum = 0;
            std::int32_t start_taken = 0;
            for (; j < w && kth < right_end; ++j) {
                const std::int32_t when = t[row[j]];
                const std::int32_t to = std::min(when, right_end);
                const bool some = kth < to;
                const std::int64_t pred = lp[row[j]] & -static_cast<std::int64_t>(some);
                const std::size_t end = static_cast<std::size_t>(some ? to : count);
                start_sum += pred;
                start_taken += some;
                sum_steps[end] -= pred;
                taken_steps[end] -= some;
                ++seen[static_cast<std::size_t>(when)];
                at_least += when >= kth;
                while (at_least - seen[static_cast<std::size_t>(kth)] >= k32) {
                    at_least -= seen[static_cast<std::size_t>(kth)];
                    sum_steps[static_cast<std::size_t>(kth)] += start_sum;
                    taken_steps[static_cast<std::size_t>(kth)] += start_taken;
                    start_sum = 0;
                    start_taken = 0;
                    ++kth;
                }
            }
            sum_steps[static_cast<std::size_t>(std::min(kth, count))] += start_sum;
            taken_steps[static_cast<std::size_t>(std::min(kth, count))] += start_taken;
            for (std::size_t e = 0; e < j; ++e) seen[static_cast<std::size_t>(t[row[e]])] = 0;
        }
        if (own_time < count) {
            // kth: the k-th smallest earlier time (``count`` while fewer than k); at_most: how many are kth or less.
            std::int32_t kth = count;
            std::int32_t at_most = 0;
            std::size_t j = 0;
            // The runs end at kth: their ends are summed here until kth moves, their starts stepped at once.
            std::int64_t end_sum = 0;
            std::int32_t end_taken = 0;
            for (; j < w && kth > own_time; ++j) {
                const std::int32_t when = t[row[j]];
                const std::int32_t from = std::max(when, own_time);
                const bool some = from < kth;
                const std::int64_t pred = lp[row[j]] & -static_cast<std::int64_t>(some);
                const std::size_t begin = static_cast<std::size_t>(some ? from : count);
                end_sum += pred;
                end_taken += some;
                sum_steps[begin] += pred;
                taken_steps[begin] += some;
                ++seen[static_cast<std::size_t>(when)];
                at_most += when <= kth;
                while (at_most - seen[static_cast<std::size_t>(kth)] >= k32) {
                    at_most -= seen[static_cast<std::size_t>(kth)];
                    sum_steps[static_cast<std::size_t>(kth)] -= end_sum;
                    taken_steps[static_cast<std::size_t>(kth)] -= end_taken;
                    end_sum = 0;
                    end_taken = 0;
                    --kth;
                }
            }
            sum_steps[static_cast<std::size_t>(kth)] -= end_sum;
            taken_steps[static_cast<std::size_t>(kth)] -= end_taken;
            for (std::size_t e = 0; e < j; ++e) seen[static_cast<std::size_t>(t[row[e]])] = 0;
        }
        std::int64_t sum = 0;
        std::int32_t taken = 0;
        std::int32_t first_short = right_end, first_full = count;
        const std::int64_t own = o[r];
        // The right side below the row's time, then the left from it: the right side only loses entries and the
        // left only gains them, one change of fullness each.
        std::int64_t* right_totals = totals + cn;
        std::int64_t* right_shorts = short_rows + cn;
        // Takes candidate c's step into the running sums (clearing it) and says whether the row is full there.
        const auto step = [&](std::int32_t c, std::int64_t* side_totals, std::int64_t* side_shorts) {
            const std::size_t at = static_cast<std::size_t>(c);
            sum += sum_steps[at];
            taken += taken_steps[at];
            sum_steps[at] = 0;
            taken_steps[at] = 0;
            const bool full = taken >= k32;
            side_totals[at] += full ? std::llabs(own - sum) : 0;
            side_shorts[at] += !full;
            return full;
        };
        for (std::int32_t c = 0; c < right_end; ++c) {
            const bool full = step(c, right_totals, right_shorts);
            first_short = !full && c < first_short ? c : first_short;
        }
        for (std::int32_t c = right_end; c < count; ++c) {
            const bool full = step(c, totals, short_rows);
            first_full = full && c < first_full ? c : first_full;
        }
        sum_steps[cn] = 0;
        taken_steps[cn] = 0;
        right_short[i] = first_short;
        left_full[i] = first_full;
    }
}

// The members by time, once every row is prepared.
void threshold_order(const std::int32_t* t, const std::vector<std::int64_t>& members, ThresholdSides& shared) {
    shared.by_time = members;
    std::sort(shared.by_time.begin(), shared.by_time.end(),
              [t](std::int64_t a, std::int64_t b) { return t[a] < t[b]; });
}

void threshold_prepare(const std::int64_t* o, const std::int64_t* l, const std::int64_t* lp, const std::int32_t* t,
                       std::size_t w, const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk,
                       ThresholdSides& shared) {
    const std::size_t m = members.size();
    shared.totals.assign(2 * cn, 0);
    shared.short_rows.assign(2 * cn, 0);
    shared.right_short.assign(m, 0);
    shared.left_full.assign(m, 0);
    threshold_prepare_rows(o, l, lp, t, w, members, cn, kk, 0, m, shared.totals.data(), shared.short_rows.data(),
                           shared.right_short.data(), shared.left_full.data());
    threshold_order(t, members, shared);
}

// The lookups of a threshold column's short side rows, row by row rather than side by side.  A row is short on
// the left from its time up to where its left side first holds k of its entries, and on the right from where its
// right side first holds fewer up to its time; over that run of candidates its side only grows one way (the left
// side gains the rows of each next time, the right side, taken from the row's time down, those of each earlier
// time).  So the row's k - 1 nearest others of its side are kept as the side grows, each side row measured once,
// and taken at each candidate of the run whose side is looked up: a needed side of k rows or more whose lookups
// compare at most ``limit`` pairs (the others are not looked up, or are deferred).  The nearest are those the
// side's rows in row order give (equal distances by row, which is their order there), added nearest first, so
// each side's lookup total is the one its lookups give one by one.
void threshold_lookups_setup(const double* x, std::size_t d, const std::int32_t* t,
                             const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk,
                             std::int64_t limit, const std::uint8_t* want, std::size_t stride,
                             ThresholdSides& shared) {
    const std::size_t m = members.size();
    shared.looked.assign(2 * cn, 0);
    // The members by time (by row among equal times), and where each time starts among them.
    auto& starts = shared.starts;
    starts.assign(cn + 2, 0);
    for (const std::int64_t r : members) ++starts[static_cast<std::size_t>(t[r]) + 1];
    for (std::size_t v = 0; v + 1 < starts.size(); ++v) starts[v + 1] += starts[v];
    auto& by = shared.by;
    by.assign(m, 0);
    {
        std::vector<std::size_t> fill(starts.begin(), starts.end() - 1);
        for (const std::int64_t r : members) by[fill[static_cast<std::size_t>(t[r])]++] = r;
    }
    auto& looked_up = shared.looked_up;
    looked_up.assign(2 * cn, 0);
    bool any = false;
    for (std::size_t c = 0; c < cn; ++c) {
        const std::size_t sizes[2] = {starts[c + 1], m - starts[c + 1]};
        for (std::size_t s = 0; s < 2; ++s) {
            const std::int64_t short_count = shared.short_rows[s * cn + c];
            looked_up[s * cn + c] = want[s * stride + c] && sizes[s] >= kk && short_count > 0 &&
                                    !(static_cast<double>(short_count) * static_cast<double>(sizes[s]) >
                                      static_cast<double>(limit));
            any |= looked_up[s * cn + c] != 0;
        }
    }
    shared.any_looked_up = any;
    shared.laid.clear();
    if (!any) return;
    // The members' features in that order, feature by feature, so a run of them is measured from a row at once.
    auto& laid = shared.laid;
    laid.resize(m * d);
    for (std::size_t e = 0; e < m; ++e)
        for (std::size_t f = 0; f < d; ++f) laid[f * m + e] = x[static_cast<std::size_t>(by[e]) * d + f];
}

// The lookups of the members [first, stop), their gaps added to ``looked`` (2 * cn).  Rows add integers only, so
// rows taken in blocks and the blocks' sums added give the totals one pass over every row gives.
void threshold_lookups_rows(const double* x, std::size_t d, const double* p, const std::int64_t* o,
                            const std::int32_t* t, const std::vector<std::int64_t>& members, std::size_t cn,
                            std::size_t kk, const ThresholdSides& shared, std::size_t first_row,
                            std::size_t stop_row, std::int64_t* looked) {
    if (!shared.any_looked_up) return;
    const std::size_t m = members.size();
    const auto& starts = shared.starts;
    const auto& by = shared.by;
    const auto& looked_up = shared.looked_up;
    const auto& laid = shared.laid;
    const std::size_t others = kk - 1;
    std::vector<std::pair<double, std::int64_t>> found, sorted;
    found.reserve(others + 1);
    const std::int32_t count = static_cast<std::int32_t>(cn);
    constexpr std::size_t kChunk = 64;
    double sums[kChunk];
    auto offer = [&](const double* xi, std::int64_t self, std::size_t from, std::size_t to) {
        if (others == 0) return;
        for (std::size_t begin = from; begin < to; begin += kChunk) {
            const std::size_t length = std::min(kChunk, to - begin);
            chunk_distances(xi, laid.data() + begin, m, d, length, sums);
            for (std::size_t e = 0; e < length; ++e) {
                const std::int64_t j = by[begin + e];
                if (j == self) continue;
                offer_kept(found, others, {sums[e], j});
            }
        }
    };
    auto take = [&](std::size_t at, std::int64_t r) {
        sorted.assign(found.begin(), found.end());
        std::sort_heap(sorted.begin(), sorted.end(), Closer{});
        double near = p[r];
        for (const auto& entry : sorted) near += p[entry.second];
        looked[at] += std::llabs(o[r] - static_cast<std::int64_t>(std::nearbyint(near)));
    };
    for (std::size_t i = first_row; i < stop_row; ++i) {
        const std::int64_t r = members[i];
        const std::int32_t own_time = t[r];
        const double* xi = x + static_cast<std::size_t>(r) * d;
        // The left run [own_time, left_full), up to its last side looked up.
        const std::int32_t left_end = std::min(shared.left_full[i], count);
        std::int32_t last = left_end - 1;
        while (last >= own_time && !looked_up[static_cast<std::size_t>(last)]) --last;
        if (last >= own_time) {
            found.clear();
            offer(xi, r, 0, starts[static_cast<std::size_t>(own_time) + 1]);
            for (std::int32_t c = own_time; c <= last; ++c) {
                const std::size_t at = static_cast<std::size_t>(c);
                if (c > own_time) offer(xi, r, starts[at], starts[at + 1]);
                if (looked_up[at]) take(at, r);
            }
        }
        // The right run [right_short, min(own_time, count)), from its top down to its first side looked up.
        const std::int32_t right_end = std::min(own_time, count);
        std::int32_t first = shared.right_short[i];
        while (first < right_end && !looked_up[cn + static_cast<std::size_t>(first)]) ++first;
        if (first < right_end) {
            found.clear();
            offer(xi, r, starts[static_cast<std::size_t>(right_end)], m);
            for (std::int32_t c = right_end - 1; c >= first; --c) {
                const std::size_t at = static_cast<std::size_t>(c);
                if (c < right_end - 1) offer(xi, r, starts[at + 1], starts[at + 2]);
                if (looked_up[cn + at]) take(cn + at, r);
            }
        }
    }
}

void threshold_lookups(const double* x, std::size_t d, const double* p, const std::int64_t* o, const std::int32_t* t,
                       const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk, std::int64_t limit,
                       const std::uint8_t* want, std::size_t stride, ThresholdSides& shared) {
    threshold_lookups_setup(x, d, t, members, cn, kk, limit, want, stride, shared);
    threshold_lookups_rows(x, d, p, o, t, members, cn, kk, shared, 0, members.size(), shared.looked.data());
}

// The values of the threshold candidates [c_begin, c_end) from what they share: their sides' totals, and the
// lookups of their sides' short rows.
void threshold_score(const std::int32_t* t, const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk, std::int64_t limit,
                     const std::uint8_t* want, double* out, std::uint8_t* later, std::size_t stride,
                     const ThresholdSides& shared, std::size_t c_begin, std::size_t c_end) {
    const std::size_t m = members.size();
    const auto& totals = shared.totals;
    const auto& short_rows = shared.short_rows;
    const auto& by_time = shared.by_time;
    std::size_t left_rows = 0, next = 0;
    for (std::size_t c = c_begin; c < c_end; ++c) {
        const std::int32_t cut = static_cast<std::int32_t>(c);
        while (next < m && t[by_time[next]] <= cut) ++next;
        left_rows = next;
        const std::size_t sizes[2] = {left_rows, m - left_rows};
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t at = s * stride + c, own_at = s * cn + c;
            out[at] = std::nan("");
            later[at] = 0;
            if (!want[at] || sizes[s] < kk) continue;
            std::int64_t total = totals[own_at];
            const std::int64_t short_count = short_rows[own_at];
            if (short_count) {
                if (static_cast<double>(short_count) * static_cast<double>(sizes[s]) > static_cast<double>(limit)) {
                    later[at] = 1;
                    continue;
                }
                total += shared.looked[own_at];
            }
            out[at] = 1.0 - static_cast<double>(total) / static_cast<double>(static_cast<std::int64_t>(kk * sizes[s]));
        }
    }
}

void threshold_side_scores(const double* x, std::size_t d, const double* p, const std::int64_t* o,
                           const std::int64_t* l, const std::int64_t* lp, const std::int32_t* t, std::size_t w,
                           const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk,
                           std::int64_t limit, const std::uint8_t* want, double* out, std::uint8_t* later,
                           std::size_t stride) {
    ThresholdSides shared;
    threshold_prepare(o, l, lp, t, w, members, cn, kk, shared);
    threshold_lookups(x, d, p, o, t, members, cn, kk, limit, want, stride, shared);
    threshold_score(t, members, cn, kk, limit, want, out, later, stride, shared, 0, cn);
}

// What the candidates of a category column share.  The members in the order of their times (by row among equal
// times), so a category's rows are a run, in row order: a left side.  And the right sides, all at once: a member's
// first k list entries hold at most k categories, and for every other category c its first k entries off c are
// those first k, so its gap is the same on the right side of every such c.  Only the categories among a row's
// first k entries (its own excepted) take its list again, skipping that category's entries.  So per category the
// right side's gap total is the total over every member, less its own rows', less the rows it touches, plus
// those rows' gaps on its right side; and the rows whose lists hold fewer than k entries off it are kept, by
// category then row.  The totals are integers: the sums are those the list scan takes candidate by candidate.
struct CategorySides {
    std::vector<std::int64_t> order;
    std::vector<std::int64_t> right_totals, right_short;  // per candidate
    std::vector<std::size_t> short_from;                   // per candidate, into short_rows (cn + 1)
    std::vector<std::int64_t> short_rows;                  // the right sides' short rows, by candidate then row
};

void category_prepare(const std::int64_t* o, const std::int64_t* l, const std::int64_t* lp, const std::int32_t* t,
                      std::size_t w, const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk,
                      CategorySides& shared) {
    shared.order = members;
    std::stable_sort(shared.order.begin(), shared.order.end(),
                     [t](std::int64_t a, std::int64_t b) { return t[a] < t[b]; });
    auto& totals = shared.right_totals;
    auto& shorts = shared.right_short;
    totals.assign(cn, 0);
    shorts.assign(cn, 0);
    shared.short_from.assign(cn + 1, 0);
    shared.short_rows.clear();
    const std::int32_t count = static_cast<std::int32_t>(cn);
    if (w < kk) {
        // No list holds k entries: every right side row is short.
        for (std::size_t c = 0; c < cn; ++c) shorts[c] = static_cast<std::int64_t>(members.size());
        return;
    }
    std::int64_t everyone = 0;
    std::vector<std::pair<std::int32_t, std::int64_t>> pairs;  // (category, row) of the short right side rows
    std::int32_t seen[64];
    std::vector<std::int32_t> seen_many;
    for (const std::int64_t r : members) {
        const std::size_t at = static_cast<std::size_t>(r) * w;
        const std::int64_t* row = l + at;
        std::int64_t base = 0;
        for (std::size_t j = 0; j < kk; ++j) base += lp[row[j]];
        const std::int64_t own = o[r], gap = std::llabs(own - base);
        everyone += gap;
        const std::int32_t own_time = t[r];
        if (own_time >= 0 && own_time < count) totals[static_cast<std::size_t>(own_time)] -= gap;
        // The categories among the first k entries, each once, the row's own left out.
        std::int32_t* found = kk <= 64 ? seen : (seen_many.resize(kk), seen_many.data());
        std::size_t held = 0;
        for (std::size_t j = 0; j < kk; ++j) {
            const std::int32_t when = t[row[j]];
            if (when == own_time || when < 0 || when >= count) continue;
            bool known = false;
            for (std::size_t h = 0; h < held; ++h) known |= found[h] == when;
            if (!known) found[held++] = when;
        }
        for (std::size_t h = 0; h < held; ++h) {
            const std::int32_t cut = found[h];
            std::size_t taken = 0;
            std::int64_t sum = 0;
            for (std::size_t j = 0; j < w && taken < kk; ++j) {
                const bool on = t[row[j]] != cut;
                sum += lp[row[j]] & -static_cast<std::int64_t>(on);
                taken += on;
            }
            const std::size_t c = static_cast<std::size_t>(cut);
            totals[c] -= gap;
            if (taken >= kk) {
                totals[c] += std::llabs(own - sum);
            } else {
                ++shorts[c];
                pairs.emplace_back(cut, r);
            }
        }
    }
    for (std::size_t c = 0; c < cn; ++c) totals[c] += everyone;
    std::sort(pairs.begin(), pairs.end());
    shared.short_rows.resize(pairs.size());
    for (std::size_t e = 0; e < pairs.size(); ++e) {
        shared.short_rows[e] = pairs[e].second;
        ++shared.short_from[static_cast<std::size_t>(pairs[e].first) + 1];
    }
    for (std::size_t c = 0; c < cn; ++c) shared.short_from[c + 1] += shared.short_from[c];
}

// Category candidates [c_begin, c_end): candidate c's left side holds the member rows whose time equals c, its
// right side the others.  A left side row's list is scanned for its first k entries of its category; a right
// side's total and short rows are those the column's rows share.
void category_score(const double* x, std::size_t d, const double* p, const std::int64_t* o, const std::int64_t* l,
                    const std::int64_t* lp, const std::int32_t* t, std::size_t w,
                    const std::vector<std::int64_t>& members, std::size_t kk, std::int64_t limit,
                    const std::uint8_t* want, double* out, std::uint8_t* later, std::size_t stride,
                    const CategorySides& shared, std::size_t c_begin, std::size_t c_end) {
    const std::size_t m = members.size();
    const auto& order = shared.order;
    std::vector<std::int64_t> rows, shorts;
    std::vector<std::pair<double, std::int64_t>> found;
    found.reserve(kk);
    std::size_t begin = 0, end = 0;  // the run of rows whose time is c
    for (std::size_t c = c_begin; c < c_end; ++c) {
        const std::int32_t cut = static_cast<std::int32_t>(c);
        begin = end;
        while (begin < m && t[order[begin]] < cut) ++begin;
        if (end < begin) end = begin;
        while (end < m && t[order[end]] <= cut) ++end;
        const std::size_t sizes[2] = {end - begin, m - (end - begin)};
        // The left side: the run, in row order.
        const std::size_t left_at = c, right_at = stride + c;
        out[left_at] = out[right_at] = std::nan("");
        later[left_at] = later[right_at] = 0;
        if (want[left_at] && sizes[0] >= kk) {
            std::int64_t total = 0;
            shorts.clear();
            for (std::size_t i = begin; i < end; ++i) {
                const std::int64_t r = order[i];
                const std::int64_t* row = l + static_cast<std::size_t>(r) * w;
                std::size_t taken = 0;
                std::int64_t sum = 0;
                for (std::size_t j = 0; j < w && taken < kk; ++j) {
                    const bool on = t[row[j]] == cut;
                    sum += lp[row[j]] & -static_cast<std::int64_t>(on);
                    taken += on;
                }
                if (taken >= kk)
                    total += std::llabs(o[r] - sum);
                else
                    shorts.push_back(static_cast<std::int64_t>(i - begin));
            }
            bool answered = true;
            if (!shorts.empty()) {
                if (static_cast<double>(shorts.size()) * static_cast<double>(sizes[0]) > static_cast<double>(limit)) {
                    later[left_at] = 1;
                    answered = false;
                } else {
                    rows.assign(order.begin() + static_cast<std::ptrdiff_t>(begin),
                                order.begin() + static_cast<std::ptrdiff_t>(end));
                    total += looked_up_total(x, d, p, o, rows, shorts, kk, found);
                }
            }
            if (answered)
                out[left_at] = 1.0 - static_cast<double>(total) /
                                         static_cast<double>(static_cast<std::int64_t>(kk * sizes[0]));
        }
        if (want[right_at] && sizes[1] >= kk) {
            std::int64_t total = shared.right_totals[c];
            const std::int64_t short_count = shared.right_short[c];
            bool answered = true;
            if (short_count) {
                if (static_cast<double>(short_count) * static_cast<double>(sizes[1]) > static_cast<double>(limit)) {
                    later[right_at] = 1;
                    answered = false;
                } else {
                    // The side's rows in row order, as the lookups take them.
                    const bool every = w < kk;
                    const std::int64_t* next = shared.short_rows.data() + shared.short_from[c];
                    const std::int64_t* last = shared.short_rows.data() + shared.short_from[c + 1];
                    rows.clear();
                    shorts.clear();
                    for (const std::int64_t r : members) {
                        if (t[r] == cut) continue;
                        if (every || (next != last && *next == r)) {
                            shorts.push_back(static_cast<std::int64_t>(rows.size()));
                            next += !every;
                        }
                        rows.push_back(r);
                    }
                    total += looked_up_total(x, d, p, o, rows, shorts, kk, found);
                }
            }
            if (answered)
                out[right_at] = 1.0 - static_cast<double>(total) /
                                          static_cast<double>(static_cast<std::int64_t>(kk * sizes[1]));
        }
    }
}

void category_side_scores(const double* x, std::size_t d, const double* p, const std::int64_t* o,
                          const std::int64_t* l, const std::int64_t* lp, const std::int32_t* t, std::size_t w,
                          const std::vector<std::int64_t>& members, std::size_t cn, std::size_t kk,
                          std::int64_t limit, const std::uint8_t* want, double* out, std::uint8_t* later,
                          std::size_t stride) {
    CategorySides shared;
    category_prepare(o, l, lp, t, w, members, cn, kk, shared);
    category_score(x, d, p, o, l, lp, t, w, members, kk, limit, want, out, later, stride, shared, 0, cn);
}

// The member rows of a group, each list entry checked to be one.
std::vector<std::int64_t> member_rows(const std::uint8_t* in, const std::int64_t* l, std::size_t n, std::size_t w) {
    std::vector<std::int64_t> members;
    for (std::size_t r = 0; r < n; ++r) {
        if (!in[r]) continue;
        members.push_back(static_cast<std::int64_t>(r));
        for (std::size_t j = 0; j < w; ++j)
            if (l[r * w + j] < 0 || static_cast<std::size_t>(l[r * w + j]) >= n || !in[l[r * w + j]])
                throw std::invalid_argument("a list entry is no member row");
    }
    return members;
}

void check_times(const std::vector<std::int64_t>& members, const std::int32_t* t, std::int64_t count) {
    for (const std::int64_t r : members)
        if (t[r] < 0 || t[r] > count) throw std::invalid_argument("a time lies outside [0, count]");
}

// Every candidate's two side values of one group at once.  A member row's side at candidate c: left where its
// time is at most c (``categorical``: equals c), right otherwise.  A side row takes the predictions of the first k
// entries of its list on its own side (entries are member rows); a row whose list holds fewer is looked up among
// the side's rows by its distances (itself first, then the k - 1 nearest others, equal distances by position), as
// ``side_nearest_sums`` looks it up.  The value is 1 - sum |own - prediction total| / (k * side rows); NaN for a
// side not needed or of fewer than k rows.  A side whose lookups would compare more than ``limit`` pairs is left
// to the caller: deferred[s, c] = 1 and its value NaN.
void side_scores(Points points, Values pred, Row64 own, ListsIn lists, Row64 row_pred, Bytes member, Row32 times,
                 std::int64_t count, std::int64_t k, bool categorical, std::int64_t limit, Needed needed,
                 Scores scores, Deferred deferred) {
    const std::size_t n = points.shape(0), d = points.shape(1), w = lists.shape(1);
    if (pred.shape(0) != n || own.shape(0) != n || lists.shape(0) != n || row_pred.shape(0) != n ||
        member.shape(0) != n || times.shape(0) != n)
        throw std::invalid_argument("the row arrays and lists must all hold one entry per point");
    if (count < 0 || k < 1) throw std::invalid_argument("count must not be negative and k must be positive");
    const std::size_t cn = static_cast<std::size_t>(count);
    if (needed.shape(0) != 2 || needed.shape(1) != cn || scores.shape(0) != 2 || scores.shape(1) != cn ||
        deferred.shape(0) != 2 || deferred.shape(1) != cn)
        throw std::invalid_argument("needed, scores and deferred must be [2, count]");
    const std::int64_t* l = lists.data();
    const std::int32_t* t = times.data();
    const std::vector<std::int64_t> members = member_rows(member.data(), l, n, w);
    if (!categorical) check_times(members, t, count);
    nb::gil_scoped_release release;
    const std::size_t kk = static_cast<std::size_t>(k);
    if (categorical)
        category_side_scores(points.data(), d, pred.data(), own.data(), l, row_pred.data(), t, w, members, cn,
                             kk, limit, needed.data(), scores.data(), deferred.data(), cn);
    else
        threshold_side_scores(points.data(), d, pred.data(), own.data(), l, row_pred.data(), t, w, members, cn,
                              kk, limit, needed.data(), scores.data(), deferred.data(), cn);
}

using TimesMany = nb::ndarray<const std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// ``side_scores`` of several columns of one group at once: column f's times are times[f], its candidates
// counts[f] of them, taken in column order along the candidate axis of needed, scores and deferred.  The group's
// members and lists are checked once for all the columns.
void side_scores_many(Points points, Values pred, Row64 own, ListsIn lists, Row64 row_pred, Bytes member,
                      TimesMany times, Row64 counts, Bytes categorical, std::int64_t k, std::int64_t limit,
                      Needed needed, Scores scores, Deferred deferred) {
    const std::size_t n = points.shape(0), d = points.shape(1), w = lists.shape(1), columns = times.shape(0);
    if (pred.shape(0) != n || own.shape(0) != n || lists.shape(0) != n || row_pred.shape(0) != n ||
        member.shape(0) != n || times.shape(1) != n)
        throw std::invalid_argument("the row arrays, lists and times must all hold one entry per point");
    if (counts.shape(0) != columns || categorical.shape(0) != columns)
        throw std::invalid_argument("counts and categorical must hold one entry per column of times");
    if (k < 1) throw std::invalid_argument("k must be positive");
    const std::int64_t* cc = counts.data();
    std::size_t total = 0;
    for (std::size_t f = 0; f < columns; ++f) {
        if (cc[f] < 0) throw std::invalid_argument("a count is negative");
        total += static_cast<std::size_t>(cc[f]);
    }
    if (needed.shape(0) != 2 || needed.shape(1) != total || scores.shape(0) != 2 || scores.shape(1) != total ||
        deferred.shape(0) != 2 || deferred.shape(1) != total)
        throw std::invalid_argument("needed, scores and deferred must be [2, the sum of counts]");
    const std::int64_t* l = lists.data();
    const std::uint8_t* kinds = categorical.data();
    const std::vector<std::int64_t> members = member_rows(member.data(), l, n, w);
    for (std::size_t f = 0; f < columns; ++f)
        if (!kinds[f]) check_times(members, times.data() + f * n, cc[f]);
    nb::gil_scoped_release release;
    const std::size_t kk = static_cast<std::size_t>(k);
    // Each column writes its own candidates' slots: the columns are scored on several threads where the
    // group's list entries are many, with the values one thread gives.
    std::vector<std::size_t> offsets(columns + 1, 0);
    for (std::size_t f = 0; f < columns; ++f) offsets[f + 1] = offsets[f] + static_cast<std::size_t>(cc[f]);
    const std::size_t threaded = members.size() * std::max<std::size_t>(w, 1) >= (std::size_t(1) << 16) ? 0
                                                                                                      : columns + 1;
    // First what each column's candidates share, then the candidates themselves in runs of a few, so a column of
    // many candidates (or of many lookups) is shared among the threads too.  A threshold column's rows are
    // prepared and looked up in blocks of rows, each adding its integers to sums of its own, added afterwards in
    // block order: the totals one pass over the rows gives.  Each run writes its own slots.
    std::vector<ThresholdSides> thresholds(columns);
    std::vector<CategorySides> categories(columns);
    const std::size_t m = members.size();
    constexpr std::size_t kBlockRows = 1024;
    const std::size_t row_blocks = std::max<std::size_t>(1, (m + kBlockRows - 1) / kBlockRows);
    std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (column, block of rows)
    for (std::size_t f = 0; f < columns; ++f) {
        if (kinds[f]) {
            tasks.emplace_back(f, 0);
            continue;
        }
        thresholds[f].right_short.assign(m, 0);
        thresholds[f].left_full.assign(m, 0);
        for (std::size_t b = 0; b < row_blocks; ++b) tasks.emplace_back(f, b);
    }
    // Each block's sums: its totals and short rows (2 * cn each) then its lookups' totals (2 * cn).
    std::vector<std::vector<std::int64_t>> block_sums(columns * row_blocks);
    const std::size_t task_threads = threaded == 0 ? 0 : tasks.size() + 1;
    vexo::for_each_block(tasks.size(), 1, [&](std::size_t task, std::size_t, std::size_t) {
        const auto [f, b] = tasks[task];
        const std::int32_t* t = times.data() + f * n;
        const std::size_t cn = static_cast<std::size_t>(cc[f]);
        if (kinds[f]) {
            category_prepare(own.data(), l, row_pred.data(), t, w, members, cn, kk, categories[f]);
            return;
        }
        auto& sums = block_sums[f * row_blocks + b];
        sums.assign(6 * cn, 0);
        threshold_prepare_rows(own.data(), l, row_pred.data(), t, w, members, cn, kk, b * kBlockRows,
                               std::min(m, (b + 1) * kBlockRows), sums.data(), sums.data() + 2 * cn,
                               thresholds[f].right_short.data(), thresholds[f].left_full.data());
    }, task_threads);
    std::vector<std::pair<std::size_t, std::size_t>> lookups;  // (column, block of rows) with sides looked up
    for (std::size_t f = 0; f < columns; ++f) {
        if (kinds[f]) continue;
        const std::size_t cn = static_cast<std::size_t>(cc[f]);
        auto& shared = thresholds[f];
        shared.totals.assign(2 * cn, 0);
        shared.short_rows.assign(2 * cn, 0);
        for (std::size_t b = 0; b < row_blocks; ++b) {
            const auto& sums = block_sums[f * row_blocks + b];
            for (std::size_t c = 0; c < 2 * cn; ++c) {
                shared.totals[c] += sums[c];
                shared.short_rows[c] += sums[2 * cn + c];
            }
        }
        const std::int32_t* t = times.data() + f * n;
        threshold_order(t, members, shared);
        threshold_lookups_setup(points.data(), d, t, members, cn, kk, limit, needed.data() + offsets[f], total,
                                shared);
        if (shared.any_looked_up)
            for (std::size_t b = 0; b < row_blocks; ++b) lookups.emplace_back(f, b);
    }
    vexo::for_each_block(lookups.size(), 1, [&](std::size_t task, std::size_t, std::size_t) {
        const auto [f, b] = lookups[task];
        const std::size_t cn = static_cast<std::size_t>(cc[f]);
        threshold_lookups_rows(points.data(), d, pred.data(), own.data(), times.data() + f * n, members, cn, kk,
                               thresholds[f], b * kBlockRows, std::min(m, (b + 1) * kBlockRows),
                               block_sums[f * row_blocks + b].data() + 4 * cn);
    }, threaded == 0 ? 0 : lookups.size() + 1);
    for (const auto& [f, b] : lookups) {
        const std::size_t cn = static_cast<std::size_t>(cc[f]);
        const auto& sums = block_sums[f * row_blocks + b];
        for (std::size_t c = 0; c < 2 * cn; ++c) thresholds[f].looked[c] += sums[4 * cn + c];
    }
    constexpr std::size_t kRun = 8;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (column, first candidate)
    for (std::size_t f = 0; f < columns; ++f)
        for (std::size_t c = 0; c < static_cast<std::size_t>(cc[f]); c += kRun) runs.emplace_back(f, c);
    vexo::for_each_block(runs.size(), 1, [&](std::size_t r, std::size_t, std::size_t) {
        const auto [f, first] = runs[r];
        const std::size_t cn = static_cast<std::size_t>(cc[f]), offset = offsets[f];
        const std::size_t last = std::min(cn, first + kRun);
        const std::int32_t* t = times.data() + f * n;
        if (kinds[f])
            category_score(points.data(), d, pred.data(), own.data(), l, row_pred.data(), t, w, members, kk, limit,
                           needed.data() + offset, scores.data() + offset, deferred.data() + offset, total,
                           categories[f], first, last);
        else
            threshold_score(t, members, cn, kk, limit,
                            needed.data() + offset, scores.data() + offset, deferred.data() + offset, total,
                            thresholds[f], first, last);
    }, threaded == 0 ? 0 : runs.size() + 1);
}

void bind(nb::module_& m) {
    m.def("nearest_rows", &nearest_rows, nb::arg("points"), nb::arg("k"), nb::arg("lists").noconvert(),
          nb::arg("tied").noconvert(),
          "lists[i] = the k rows nearest row i (itself included) by squared euclidean distance, nearest first; "
          "tied[i] = 1 where two of row i's k + 1 nearest distances lie within rounding of each other.");
    m.def("nearest_rows_tree", &nearest_rows_tree, nb::arg("points"), nb::arg("k"), nb::arg("lists").noconvert(),
          nb::arg("tied").noconvert(), "nearest_rows found through a k-d tree of the rows: the same lists and flags.");
    m.def("nearest_candidates", &nearest_candidates, nb::arg("points"), nb::arg("width"), nb::arg("asked"),
          nb::arg("candidates").noconvert(), nb::arg("counts").noconvert(), nb::arg("bound").noconvert(),
          nb::arg("lists").noconvert(), nb::arg("tied").noconvert(), nb::arg("near"),
          nb::arg("near_bound").noconvert(),
          "candidates[a] = the width rows nearest asked[a], nearest first; bound[a] = the width-th smallest distance "
          "(inf where all rows are held), near_bound[a] the near-th; lists[a], tied[a] as nearest_rows_tree gives "
          "them.");
    m.def("derived_candidates", &derived_candidates, nb::arg("points"), nb::arg("parent_candidates"),
          nb::arg("parent_counts"), nb::arg("parent_bound"), nb::arg("child_at"), nb::arg("parent_at"),
          nb::arg("factor"), nb::arg("slack"), nb::arg("candidates").noconvert(), nb::arg("counts").noconvert(),
          nb::arg("bound").noconvert(), nb::arg("lists").noconvert(), nb::arg("tied").noconvert(),
          nb::arg("proven").noconvert(), nb::arg("near"), nb::arg("near_bound").noconvert(),
          "A node's candidates, bounds and (where proven) lists and flags from its parent node's candidates.");
    m.def("side_nearest_sums", &side_nearest_sums, nb::arg("points"), nb::arg("pred"), nb::arg("rows"),
          nb::arg("queries"), nb::arg("k"), nb::arg("sums").noconvert(),
          "sums[i] = pred of rows[queries[i]] plus the preds of the k - 1 rows of rows nearest it, nearest first.");
    m.def("side_scores", &side_scores, nb::arg("points"), nb::arg("pred"), nb::arg("own"), nb::arg("lists"),
          nb::arg("row_pred"), nb::arg("member"), nb::arg("times"), nb::arg("count"), nb::arg("k"),
          nb::arg("categorical"), nb::arg("limit"), nb::arg("needed"), nb::arg("scores").noconvert(),
          nb::arg("deferred").noconvert(),
          "scores[0|1, c] = 1 - the mean gap of the left|right side rows of candidate c (time <= c, or == c when "
          "categorical) from their k nearest side rows; NaN where not needed or under k rows; deferred[s, c] = 1 "
          "where the side's lookups would compare more than limit pairs.");
    m.def("side_scores_many", &side_scores_many, nb::arg("points"), nb::arg("pred"), nb::arg("own"),
          nb::arg("lists"), nb::arg("row_pred"), nb::arg("member"), nb::arg("times"), nb::arg("counts"),
          nb::arg("categorical"), nb::arg("k"), nb::arg("limit"), nb::arg("needed"), nb::arg("scores").noconvert(),
          nb::arg("deferred").noconvert(),
          "side_scores of each column f of times (counts[f] candidates, categorical[f]) along one candidate axis, "
          "the group's members and lists checked once.");
}

const vexo::AreaRegistration registration{"neighbours", "Nearest rows of nearest-neighbour lists and their side values.", &bind};

}  // namespace
