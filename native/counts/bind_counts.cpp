// Python bindings of the counts area (vexo_lanthor._native.counts).
#include "counts/counts.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>

namespace nb = nanobind;

namespace {

// C-contiguous CPU arrays let the kernels walk data() as a flat row-major buffer without strides.
// Here and in the aliases below, const elements mark inputs and non-const ones mark arrays that
// carry results.
template <class T>
using Codes = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Table = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Bins and codes share T, so one call never mixes integer widths. The values themselves go
// unchecked, because the kernel skips a row whose bin or code is out of range; only the shapes
// must hold, since they bound what it writes.
template <class T>
void count_codes(Codes<T> bins, Codes<T> codes, std::int64_t n_bins, std::int64_t n_codes, Table out) {
    if (bins.shape(0) != codes.shape(0)) throw std::invalid_argument("bins and codes must have the same length");
    // Must come before the shape test: cast to size_t, a negative count would turn into a huge one
    // instead of being reported as negative.
    if (n_bins < 0 || n_codes < 0) throw std::invalid_argument("n_bins and n_codes must not be negative");
    if (out.shape(0) != static_cast<std::size_t>(n_bins) || out.shape(1) != static_cast<std::size_t>(n_codes))
        throw std::invalid_argument("out must be an [n_bins, n_codes] table");
    const T* b = bins.data();
    const T* c = codes.data();
    std::int64_t* o = out.data();
    const std::size_t n = bins.shape(0);
    nb::gil_scoped_release release;
    // With no rows the call still matters, as the kernel zeroes out before it returns.
    vexo::counts::count_codes(b, c, n, n_bins, n_codes, o);
}

using Rows = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Merged = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Below = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The kernel gets bare pointers with rows and n alone, so each shape is tied to p's here. For n =
// 2, merged has 4 columns and the two count tables 3, there being no count for the last merged
// value.
void sorted_below(Rows p, Rows q, Merged merged, Below p_below, Below q_below) {
    const std::size_t rows = p.shape(0), n = p.shape(1);
    if (q.shape(0) != rows || q.shape(1) != n) throw std::invalid_argument("p and q must have the same shape");
    // Has to precede the width test below: n is unsigned, so 2 * n - 1 would wrap for n = 0. Zero
    // rows, by contrast, pass.
    if (n == 0) throw std::invalid_argument("rows must hold values");
    if (merged.shape(0) != rows || merged.shape(1) != 2 * n) throw std::invalid_argument("merged must be [rows, 2n]");
    for (const auto* below : {&p_below, &q_below})
        if (below->shape(0) != rows || below->shape(1) != 2 * n - 1)
            throw std::invalid_argument("p_below and q_below must be [rows, 2n - 1]");
    const double* pd = p.data();
    const double* qd = q.data();
    double* md = merged.data();
    std::int64_t* pb = p_below.data();
    std::int64_t* qb = q_below.data();
    nb::gil_scoped_release release;
    vexo::counts::sorted_below(pd, qd, rows, n, md, pb, qb);
}

using Words = nb::ndarray<const std::uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Places = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The number of groups is known only after the pass, so first is sized for the worst case, every
// row its own group. Callers must read just the returned number of values from it; the rest keep
// what they held.
std::size_t distinct_rows(Words rows, Places first, Places group) {
    const std::size_t n = rows.shape(0), width = rows.shape(1);
    if (first.shape(0) != n || group.shape(0) != n)
        throw std::invalid_argument("first and group must hold a value a row");
    const std::uint64_t* rd = rows.data();
    std::int64_t* fd = first.data();
    std::int64_t* gd = group.data();
    nb::gil_scoped_release release;
    // The result is a plain integer, so it can be computed without the GIL; release takes the GIL
    // back on return, before nanobind turns the number into a Python object.
    return vexo::counts::distinct_rows(rd, n, width, fd, gd);
}

using Counts = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Index = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Kinds = nb::ndarray<std::int8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Columns = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Values = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Known = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Scores = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Guards values that a kernel will use as indices. The sign is tested first because the cast would
// make a negative value huge; a bound of 0 refuses any value, while an empty array passes whatever
// the bound.
void check_within(const Index& values, std::size_t bound, const char* what) {
    const std::int64_t* v = values.data();
    for (std::size_t i = 0; i < values.shape(0); ++i)
        if (v[i] < 0 || static_cast<std::size_t>(v[i]) >= bound) throw std::invalid_argument(what);
}

// Every output is sized by the number of entries n, although others and the two column tables are
// filled only for the entries of kind 2. The returned number says how many of their leading rows
// hold results.
std::size_t entry_columns(Counts entry_base, Counts entry_comparison, Index entry_side, Index base_rows,
                          Index comparison_rows, Kinds kind, Places base_target, Places comparison_target,
                          Places others, Columns base_columns, Columns comparison_columns) {
    const std::size_t n = entry_base.shape(0), targets = entry_base.shape(1);
    if (entry_comparison.shape(0) != n || entry_comparison.shape(1) != targets)
        throw std::invalid_argument("entry_base and entry_comparison must have the same shape");
    if (entry_side.shape(0) != n || kind.shape(0) != n || base_target.shape(0) != n ||
        comparison_target.shape(0) != n || others.shape(0) != n)
        throw std::invalid_argument("entry_side, kind, the targets and others must hold a value an entry");
    for (const auto* columns : {&base_columns, &comparison_columns})
        if (columns->shape(0) != n || columns->shape(1) != targets)
            throw std::invalid_argument("the columns must be [entries, target classes]");
    if (comparison_rows.shape(0) != base_rows.shape(0))
        throw std::invalid_argument("base_rows and comparison_rows must hold a value a side");
    // entry_side indexes both base_rows and comparison_rows. Their lengths were found equal just
    // above, so one bound covers the two.
    check_within(entry_side, base_rows.shape(0), "entry_side must name a side");
    const std::int64_t *b = entry_base.data(), *c = entry_comparison.data(), *side = entry_side.data();
    const std::int64_t *br = base_rows.data(), *cr = comparison_rows.data();
    std::int8_t* k = kind.data();
    std::int64_t *bt = base_target.data(), *ct = comparison_target.data(), *o = others.data();
    double *bc = base_columns.data(), *cc = comparison_columns.data();
    nb::gil_scoped_release release;
    return vexo::counts::entry_columns(b, c, side, n, targets, br, cr, k, bt, ct, o, bc, cc);
}

// Throws unless the positions are distinct classes, which also means there can be no more of them
// than classes. For 4 classes, {2, 0, 3} passes and {2, 0, 2} fails at its third value, where
// seen[2] is already set.
void check_positions(const Index& positions, std::size_t classes) {
    // Comes first because the loop below uses the positions as indices into seen.
    check_within(positions, classes, "positions must name classes");
    std::vector<bool> seen(classes, false);
    const std::int64_t* p = positions.data();
    for (std::size_t k = 0; k < positions.shape(0); ++k) {
        if (seen[static_cast<std::size_t>(p[k])]) throw std::invalid_argument("positions must be distinct");
        seen[static_cast<std::size_t>(p[k])] = true;
    }
}

// The depth is not an argument of its own: it is the width of the top table the caller allocates,
// so a wider table asks for more positions per row.
void top_positions(Rows values, Index positions, Table top) {
    const std::size_t rows = values.shape(0), classes = values.shape(1), depth = top.shape(1);
    check_positions(positions, classes);
    // A row has only as many candidates as there are positions, so a greater depth could not be
    // filled.
    if (top.shape(0) != rows || depth > positions.shape(0))
        throw std::invalid_argument("top must be [rows, depth] with depth at most the number of positions");
    const double* v = values.data();
    const std::int64_t* p = positions.data();
    std::int64_t* t = top.data();
    const std::size_t n_positions = positions.shape(0);
    nb::gil_scoped_release release;
    vexo::counts::top_positions(v, rows, classes, p, n_positions, depth, t);
}

// Entries form one flat list over all sides, and sides without entries are allowed. The shapes,
// indices and entry order are checked here before the GIL is released. That top really holds
// top_positions of pair_values, and that known distances are not NaN, remains the caller's duty.
void sparse_largest(Rows pair_values, Index positions, Counts top, Index row_of, Index entry_side,
                    Index entry_class, Values entry_value, Known entry_known, Scores scores) {
    const std::size_t rows = pair_values.shape(0), classes = pair_values.shape(1);
    const std::size_t sides = row_of.shape(0), n = entry_side.shape(0), depth = top.shape(1);
    if (scores.shape(0) != sides) throw std::invalid_argument("scores must hold a value a side");
    if (entry_class.shape(0) != n || entry_value.shape(0) != n || entry_known.shape(0) != n)
        throw std::invalid_argument("entry_class, entry_value and entry_known must hold a value an entry");
    if (top.shape(0) != rows || depth > positions.shape(0))
        throw std::invalid_argument("top must be [rows, depth] with depth at most the number of positions");
    // Several sides may share a row of default distances, so row_of needs only to be in range, not
    // distinct.
    check_within(row_of, rows, "row_of must name a row");
    check_positions(positions, classes);
    check_within(entry_class, classes, "entry_class must name classes");
    const std::int64_t *side = entry_side.data(), *cls = entry_class.data();
    // One pass checks both the range of the sides and the strict order by (side, class). (0, 2),
    // (0, 5), (1, 1) passes, since the class may fall when the side rises; a second (0, 5) fails,
    // as would (0, 2) after (0, 5). The e > 0 test keeps the first entry from looking at one
    // before it.
    for (std::size_t e = 0; e < n; ++e)
        if (side[e] < 0 || static_cast<std::size_t>(side[e]) >= sides ||
            (e > 0 && (side[e] < side[e - 1] || (side[e] == side[e - 1] && cls[e] <= cls[e - 1]))))
            throw std::invalid_argument("entries must be ordered by side, then class, one per side and class");
    const std::int64_t* td = top.data();
    // top is an input here, so its classes are checked like the other indices, over the flat table
    // of rows * depth cells.
    for (std::size_t k = 0; k < rows * depth; ++k)
        if (td[k] < 0 || static_cast<std::size_t>(td[k]) >= classes)
            throw std::invalid_argument("top must name classes");
    const double* pv = pair_values.data();
    const std::int64_t *pd = positions.data(), *ro = row_of.data();
    const double* ev = entry_value.data();
    // The kernel takes the flags as bytes; this views the bool array in place instead of copying
    // it.
    const std::uint8_t* ek = reinterpret_cast<const std::uint8_t*>(entry_known.data());
    double* sd = scores.data();
    const std::size_t n_positions = positions.shape(0);
    nb::gil_scoped_release release;
    vexo::counts::sparse_largest(pv, classes, pd, n_positions, td, depth, ro, sides, side, cls, ev, ek, n, sd);
}

using Owned = nb::ndarray<nb::numpy, std::int64_t>;

// Unlike the other bindings, this one allocates its results, since the number of entries is known
// only once the rows have been grouped. The kernel returns a single buffer, and the six arrays are
// views into it.
nb::tuple category_entries(Index base_side, Index base_codes, Index comparison_side, Index comparison_codes,
                           std::size_t n_sides, Counts base_node, Counts comparison_node) {
    const std::size_t n_base = base_side.shape(0), n_comparison = comparison_side.shape(0);
    if (base_codes.shape(0) != n_base || comparison_codes.shape(0) != n_comparison)
        throw std::invalid_argument("each row needs a side and a code");
    const std::size_t targets = base_node.shape(0), features = base_node.shape(1);
    if (comparison_node.shape(0) != targets || comparison_node.shape(1) != features)
        throw std::invalid_argument("base_node and comparison_node must have the same shape");
    // Only the upper bound is checked, because a negative side is legal and means that the row
    // lies on no side. n_sides is cast to signed for that reason: in an unsigned comparison -1
    // would become huge and be refused.
    for (const auto* sides : {&base_side, &comparison_side}) {
        const std::int64_t* v = sides->data();
        for (std::size_t i = 0; i < sides->shape(0); ++i)
            if (v[i] >= static_cast<std::int64_t>(n_sides))
                throw std::invalid_argument("a row's side must name a side");
    }
    // A code is target * features + feature: with 2 targets and 3 features, codes run from 0 to 5,
    // and 4 is target 1, feature 1. When features is 0 the bound is 0 and any row is refused, so
    // the kernel never divides by zero.
    check_within(base_codes, targets * features, "codes must lie within the node's classes");
    check_within(comparison_codes, targets * features, "codes must lie within the node's classes");
    const std::int64_t *bs = base_side.data(), *bc = base_codes.data(), *cs = comparison_side.data();
    const std::int64_t *cc = comparison_codes.data(), *bn = base_node.data(), *cn = comparison_node.data();
    std::vector<std::int64_t> found;
    std::size_t entries = 0;
    {
        // Held for this block alone: the capsule, the arrays and the tuple made afterwards are
        // Python objects and need the GIL. An exception from the kernel also passes through the
        // destructor, which takes the GIL back.
        nb::gil_scoped_release release;
        found = vexo::counts::category_entries(bs, bc, n_base, cs, cc, n_comparison, n_sides, targets, features, bn,
                                               cn, entries);
    }
    // One buffer for all six arrays: the allocator keeps a buffer of a size it has handed out before, where six
    // large ones would be handed back to the system and their pages met afresh at every call.
    auto* held = new std::vector<std::int64_t>(std::move(found));
    // Each of the six arrays refers to this owner, so the vector is deleted when the last of them
    // is gone; keeping just one array keeps the whole buffer alive.
    nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<std::int64_t>*>(p); });
    std::int64_t* base = held->data();
    const std::size_t cells = entries * targets;
    const std::size_t line[1] = {entries}, table[2] = {entries, targets};
    // The offsets must follow the order in which the kernel lays out its buffer: sides, classes,
    // left base, left comparison, right base, right comparison. With 3 entries and 2 targets,
    // cells is 6 and the arrays start at 0, 3, 6, 12, 18 and 24 of 30 values.
    return nb::make_tuple(Owned(base, 1, line, owner), Owned(base + entries, 1, line, owner),
                          Owned(base + 2 * entries, 2, table, owner),
                          Owned(base + 2 * entries + cells, 2, table, owner),
                          Owned(base + 2 * entries + 2 * cells, 2, table, owner),
                          Owned(base + 2 * entries + 3 * cells, 2, table, owner));
}

// Both outputs have a column per step between neighbouring merged values, so 2n values give 2n - 1
// columns. The merged values and counts themselves are not returned.
void earth_mover_terms(Rows p, Rows q, Merged weights, Merged gaps) {
    const std::size_t rows = p.shape(0), n = p.shape(1);
    if (q.shape(0) != rows || q.shape(1) != n) throw std::invalid_argument("p and q must have the same shape");
    // As in sorted_below, this keeps 2 * n - 1 from wrapping in the test that follows.
    if (n == 0) throw std::invalid_argument("rows must hold values");
    for (const auto* out : {&weights, &gaps})
        if (out->shape(0) != rows || out->shape(1) != 2 * n - 1)
            throw std::invalid_argument("weights and gaps must be [rows, 2n - 1]");
    const double* pd = p.data();
    const double* qd = q.data();
    double* wd = weights.data();
    double* gd = gaps.data();
    nb::gil_scoped_release release;
    vexo::counts::earth_mover_terms(pd, qd, rows, n, wd, gd);
}

// out takes no implicit conversion: the counts would land in a converted
// copy and vanish with it.
void bind(nb::module_& m) {
    const char* doc =
        "Fills out[b, c] (int64, [n_bins, n_codes]) with the number of rows whose bin is b and code is c; "
        "bins or codes outside [0, n_bins) and [0, n_codes) count nowhere.";
    // nanobind first tries the overloads without converting arguments, so int32 arrays reach the
    // int32 version uncopied. Only when neither fits does it try conversions, in order of
    // registration; with int64 first, a mix of int32 bins and int64 codes is widened and not
    // narrowed.
    m.def("count_codes", &count_codes<std::int64_t>, nb::arg("bins"), nb::arg("codes"), nb::arg("n_bins"),
          nb::arg("n_codes"), nb::arg("out").noconvert(), doc);
    m.def("count_codes", &count_codes<std::int32_t>, nb::arg("bins"), nb::arg("codes"), nb::arg("n_bins"),
          nb::arg("n_codes"), nb::arg("out").noconvert(), doc);
    m.def("sorted_below", &sorted_below, nb::arg("p"), nb::arg("q"), nb::arg("merged").noconvert(),
          nb::arg("p_below").noconvert(), nb::arg("q_below").noconvert(),
          "Fills merged[r] with p[r] and q[r] sorted stably (NaN last) and p_below[r, j], q_below[r, j] with how "
          "many values of p[r], q[r] lie at or below merged[r, j], for every merged value but the last.");
    m.def("distinct_rows", &distinct_rows, nb::arg("rows"), nb::arg("first").noconvert(),
          nb::arg("group").noconvert(),
          "Fills group[r] with row r's group of equal rows (word for word), groups numbered as their first rows "
          "appear, and first[g] with group g's first row; returns the number of groups.");
    m.def("entry_columns", &entry_columns, nb::arg("entry_base"), nb::arg("entry_comparison"), nb::arg("entry_side"),
          nb::arg("base_rows"), nb::arg("comparison_rows"), nb::arg("kind").noconvert(),
          nb::arg("base_target").noconvert(), nb::arg("comparison_target").noconvert(),
          nb::arg("others").noconvert(), nb::arg("base_columns").noconvert(),
          nb::arg("comparison_columns").noconvert(),
          "Sorts each sparse side's entry into one-hot (1), held in both tables (2) or neither (0), and lays out "
          "the distributions of those of kind 2; returns their number.");
    m.def("earth_mover_terms", &earth_mover_terms, nb::arg("p"), nb::arg("q"), nb::arg("weights").noconvert(),
          nb::arg("gaps").noconvert(),
          "Fills weights[r] with |p_below / n - q_below / n| and gaps[r] with the steps between merged values of "
          "each pair of rows (see sorted_below).");
    m.def("top_positions", &top_positions, nb::arg("values"), nb::arg("positions"), nb::arg("top").noconvert(),
          "Fills top[r] with the first positions of row r by distance from the largest, a later class first "
          "among equal distances.");
    // top is an output of top_positions but read-only here, so scores is the one argument that
    // must not be converted.
    m.def("sparse_largest", &sparse_largest, nb::arg("pair_values"), nb::arg("positions"), nb::arg("top"),
          nb::arg("row_of"), nb::arg("entry_side"), nb::arg("entry_class"), nb::arg("entry_value"),
          nb::arg("entry_known"), nb::arg("scores").noconvert(),
          "Fills scores[s] with the distance of the last class holding the largest distance of side s, its own "
          "classes' or the default ones'.");
    // No argument needs noconvert, as the results come back in new arrays and nothing is written
    // to the inputs.
    m.def("category_entries", &category_entries, nb::arg("base_side"), nb::arg("base_codes"),
          nb::arg("comparison_side"), nb::arg("comparison_codes"), nb::arg("n_sides"), nb::arg("base_node"),
          nb::arg("comparison_node"),
          "The entries of a node's category sides (side, feature class) with their rows' counts per target class "
          "in each table, and the node's less those: six int64 arrays.");
}

// The unnamed namespace gives bind and registration internal linkage, so other binding files can
// use the same names without clashing at link time.
const vexo::AreaRegistration registration{"counts", "Row counts per (bin, code) cell.", &bind};

}  // namespace
