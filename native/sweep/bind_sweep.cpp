// Python bindings of the sweep area (vexo_lanthor._native.sweep).
#include "registry.hpp"
#include "sweep/sweep.hpp"
#include "sweep/bind_issue_sweep.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <stdexcept>

namespace nb = nanobind;

namespace {

// Read-only input view. The kernels receive a bare pointer plus extents and no strides, so the
// array has to be C-contiguous and in CPU memory: entry (f, i) of a [n_features, n_rows] table
// then sits at f * n_rows + i. An input of another layout or dtype may be converted by nanobind
// into a temporary copy, which does no harm because it is only read.
template <class T, class Shape>
using In = nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu>;
// Writable counterpart of In, with a non-const element type, so a kernel's results land in the
// buffer the caller allocated. An argument of this type needs noconvert() in bind.
template <class T, class Shape>
using Out = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;

// Guards the raw column reads that the kernels make through rows. With n_rows = 5 the positions 0
// to 4 pass, while 5 and -1 throw: there is no Python-style counting from the end. An empty rows
// array passes. nanobind turns std::out_of_range into IndexError, whereas the
// std::invalid_argument of the other checks becomes ValueError.
void check_rows(const In<std::int64_t, nb::ndim<1>>& rows, std::size_t n_rows) {
    const std::int64_t* r = rows.data();
    for (std::size_t i = 0; i < rows.shape(0); ++i)
        if (r[i] < 0 || static_cast<std::size_t>(r[i]) >= n_rows) throw std::out_of_range("row position out of range");
}

// Checks shapes and values while the GIL is still held, then hands plain pointers to the kernel.
// columns holds one feature per row, so its second extent is the number of table rows, and rows
// picks the node's entries along that axis.
void node_quantiles(In<double, nb::ndim<2>> columns, In<std::int64_t, nb::ndim<1>> rows,
                    In<double, nb::ndim<1>> grid, Out<double, nb::ndim<2>> out,
                    Out<std::uint8_t, nb::ndim<1>> distinct) {
    const std::size_t n_features = columns.shape(0), n_rows = columns.shape(1), n_grid = grid.shape(0);
    // The kernel gets no extents for out itself, only n_features and n_grid, so a table of any
    // other shape has to be refused here.
    if (out.shape(0) != n_features || out.shape(1) != n_grid)
        throw std::invalid_argument("out must be an [n_features, n_grid] table");
    if (distinct.shape(0) != n_features) throw std::invalid_argument("distinct must have one entry per feature");
    check_rows(rows, n_rows);
    const double* g = grid.data();
    // The virtual index of a fraction outside [0, 1] (or NaN) points outside
    // the node's values; numpy refuses such fractions too.
    for (std::size_t i = 0; i < n_grid; ++i)
        if (!(g[i] >= 0.0 && g[i] <= 1.0)) throw std::invalid_argument("grid fractions must lie in [0, 1]");
    const double* c = columns.data();
    const std::int64_t* r = rows.data();
    double* o = out.data();
    std::uint8_t* d = distinct.data();
    const std::size_t n = rows.shape(0);
    // Declared after every check and every read of an array handle, so the Python-facing work is
    // finished by now. As a local it is destroyed before the by-value ndarray parameters, which
    // means the GIL is held again when their references are dropped. Other Python threads can run
    // meanwhile and must leave these arrays alone.
    nb::gil_scoped_release release;
    vexo::sweep::node_quantiles(c, n_features, n_rows, r, n, g, n_grid, o, d);
}

// candidates is a rectangular table whose row f uses only its first n_candidates[f] entries, so
// features may have different numbers of candidates. The slot axis of out is one longer than the
// widest row to make room for the totals: with max_candidates = 3 each feature has 4 slots.
void slot_counts(In<double, nb::ndim<2>> columns, In<std::int64_t, nb::ndim<1>> rows,
                 In<double, nb::ndim<2>> candidates, In<std::int64_t, nb::ndim<1>> n_candidates,
                 In<std::int32_t, nb::ndim<1>> payload, std::int64_t n_codes, Out<std::int64_t, nb::ndim<3>> out) {
    const std::size_t n_features = columns.shape(0), n_rows = columns.shape(1);
    const std::size_t max_candidates = candidates.shape(1);
    if (candidates.shape(0) != n_features || n_candidates.shape(0) != n_features)
        throw std::invalid_argument("one candidate row per feature");
    // payload runs parallel to rows, not to the columns: payload[i] is the code of the node row
    // rows[i].
    if (payload.shape(0) != rows.shape(0)) throw std::invalid_argument("one payload code per node row");
    // Has to come before the cast to std::size_t in the shape test below, where -1 would turn into
    // a huge extent. Zero is accepted and asks for an out table with an empty last axis.
    if (n_codes < 0) throw std::invalid_argument("n_codes must not be negative");
    if (out.shape(0) != n_features || out.shape(1) != max_candidates + 1 ||
        out.shape(2) != static_cast<std::size_t>(n_codes))
        throw std::invalid_argument("out must be an [n_features, max_candidates + 1, n_codes] table");
    // Both ends are allowed: a count of 0 means a feature without candidates, and a count equal to
    // max_candidates fills its row. The sign is tested first so that the cast only sees
    // non-negative counts.
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::int64_t m = n_candidates.data()[f];
        if (m < 0 || static_cast<std::size_t>(m) > max_candidates)
            throw std::invalid_argument("candidate count out of range");
    }
    check_rows(rows, n_rows);
    const double* c = columns.data();
    const std::int64_t* r = rows.data();
    const double* cand = candidates.data();
    const std::int64_t* m = n_candidates.data();
    const std::int32_t* p = payload.data();
    std::int64_t* o = out.data();
    const std::size_t n = rows.shape(0);
    nb::gil_scoped_release release;
    vexo::sweep::slot_counts(c, n_features, n_rows, r, n, cand, m, max_candidates, p, n_codes, o);
}

// Takes the same inputs under the same rules as slot_counts, plus a second result table. A change
// to the checks of one function usually belongs in the other as well.
void slot_first_rows(In<double, nb::ndim<2>> columns, In<std::int64_t, nb::ndim<1>> rows,
                     In<double, nb::ndim<2>> candidates, In<std::int64_t, nb::ndim<1>> n_candidates,
                     In<std::int32_t, nb::ndim<1>> payload, std::int64_t n_codes, Out<std::int64_t, nb::ndim<3>> out,
                     Out<std::int64_t, nb::ndim<3>> first) {
    const std::size_t n_features = columns.shape(0), n_rows = columns.shape(1);
    const std::size_t max_candidates = candidates.shape(1);
    if (candidates.shape(0) != n_features || n_candidates.shape(0) != n_features)
        throw std::invalid_argument("one candidate row per feature");
    if (payload.shape(0) != rows.shape(0)) throw std::invalid_argument("one payload code per node row");
    if (n_codes < 0) throw std::invalid_argument("n_codes must not be negative");
    // Iterates over pointers so that the ndarray handles are not copied. Both tables must have the
    // identical shape, because one (feature, slot, code) index addresses the count in out and the
    // matching position in first.
    for (const auto* table : {&out, &first})
        if (table->shape(0) != n_features || table->shape(1) != max_candidates + 1 ||
            table->shape(2) != static_cast<std::size_t>(n_codes))
            throw std::invalid_argument("out and first must be [n_features, max_candidates + 1, n_codes] tables");
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::int64_t m = n_candidates.data()[f];
        if (m < 0 || static_cast<std::size_t>(m) > max_candidates)
            throw std::invalid_argument("candidate count out of range");
    }
    check_rows(rows, n_rows);
    const double* c = columns.data();
    const std::int64_t* r = rows.data();
    const double* cand = candidates.data();
    const std::int64_t* m = n_candidates.data();
    const std::int32_t* p = payload.data();
    std::int64_t* o = out.data();
    std::int64_t* fr = first.data();
    const std::size_t n = rows.shape(0);
    nb::gil_scoped_release release;
    vexo::sweep::slot_first_rows(c, n_features, n_rows, r, n, cand, m, max_candidates, p, n_codes, o, fr);
}

// Has no size arguments: the numbers of slots and codes are read from the shape of out. A [3, 2]
// table therefore asks about slots 0 to 2 and codes 0 to 1.
void first_rows(In<std::int32_t, nb::ndim<1>> slots, In<std::int32_t, nb::ndim<1>> codes,
                Out<std::int64_t, nb::ndim<2>> out) {
    // One length n is passed on for both arrays, so unequal lengths would let the shorter one be
    // read past its end.
    if (slots.shape(0) != codes.shape(0)) throw std::invalid_argument("one code per slot");
    const std::int64_t n_slots = static_cast<std::int64_t>(out.shape(0));
    const std::int64_t n_codes = static_cast<std::int64_t>(out.shape(1));
    const std::int32_t* s = slots.data();
    const std::int32_t* k = codes.data();
    std::int64_t* o = out.data();
    const std::size_t n = slots.shape(0);
    nb::gil_scoped_release release;
    vexo::sweep::first_rows(s, k, n, n_slots, n_codes, o);
}

// Handles categorical features, whose codes table has one row per feature like columns elsewhere.
// The caller allocates the scratch space as well as the results, and the checks below tie all
// those sizes together before any pointer is taken.
void category_members(In<std::int32_t, nb::ndim<2>> codes, In<std::int64_t, nb::ndim<1>> n_categories,
                      In<std::int64_t, nb::ndim<1>> rows, In<std::int32_t, nb::ndim<1>> payload, std::int64_t n_codes,
                      Out<std::int64_t, nb::ndim<1>> workspace, Out<std::int64_t, nb::ndim<2>> order,
                      Out<std::int64_t, nb::ndim<2>> first, Out<std::int64_t, nb::ndim<3>> counts,
                      Out<std::int64_t, nb::ndim<1>> distinct, Out<std::int64_t, nb::ndim<1>> missing,
                      Out<std::int64_t, nb::ndim<1>> first_missing) {
    const std::size_t n_features = codes.shape(0), n_rows = codes.shape(1), n = rows.shape(0);
    // The width is the caller's choice, taken from order; first and counts have to match it, so
    // that entry j of a feature means the same category in all three tables.
    const std::size_t width = order.shape(1);
    if (n_categories.shape(0) != n_features) throw std::invalid_argument("one category count per feature");
    if (payload.shape(0) != n) throw std::invalid_argument("one payload code per node row");
    if (n_codes < 0) throw std::invalid_argument("n_codes must not be negative");
    std::size_t total = 0, largest = 0;
    for (std::size_t f = 0; f < n_features; ++f) {
        const std::int64_t c = n_categories.data()[f];
        // Refused before the cast below, since a negative count would wrap around and spoil both
        // total and largest.
        if (c < 0) throw std::invalid_argument("category counts must not be negative");
        total += static_cast<std::size_t>(c);
        largest = std::max(largest, static_cast<std::size_t>(c));
    }
    // The length must match exactly, not merely suffice. Features with 3 and 5 categories need a
    // workspace of 8 entries.
    if (workspace.shape(0) != total) throw std::invalid_argument("workspace needs one entry per category");
    // A node of n rows can show at most n different categories, and no feature has more than
    // largest, so the smaller of the two is enough. With 4 rows and category counts 3 and 5, a
    // width of min(4, 5) = 4 is accepted and 3 is refused.
    if (width < std::min(n, largest)) throw std::invalid_argument("order is narrower than the node's categories");
    if (order.shape(0) != n_features || first.shape(0) != n_features || first.shape(1) != width ||
        counts.shape(0) != n_features || counts.shape(1) != width || counts.shape(2) != static_cast<std::size_t>(n_codes))
        throw std::invalid_argument("order and first must be [n_features, width], counts [n_features, width, n_codes]");
    if (distinct.shape(0) != n_features || missing.shape(0) != n_features || first_missing.shape(0) != n_features)
        throw std::invalid_argument("distinct, missing and first_missing need one entry per feature");
    check_rows(rows, n_rows);
    const std::int32_t* c = codes.data();
    const std::int64_t* nc = n_categories.data();
    const std::int64_t* r = rows.data();
    const std::int32_t* p = payload.data();
    std::int64_t *w = workspace.data(), *o = order.data(), *fi = first.data(), *co = counts.data();
    std::int64_t *d = distinct.data(), *mi = missing.data(), *fm = first_missing.data();
    nb::gil_scoped_release release;
    vexo::sweep::category_members(c, n_features, n_rows, nc, r, n, p, n_codes, w, width, o, fi, co, d, mi, fm);
}

// The out arrays take no implicit conversion: results written into a
// converted copy would vanish with it.
void bind(nb::module_& m) {
    // nanobind pairs the nb::arg names with the C++ parameters by position, so the two lists must
    // keep the same order; swapping two names would mislabel the keywords without a compile error.
    m.def("node_quantiles", &node_quantiles, nb::arg("columns"), nb::arg("rows"), nb::arg("grid"),
          nb::arg("out").noconvert(), nb::arg("distinct").noconvert(),
          "Per feature (row of columns): numpy.quantile of the node rows' values at grid, into out; "
          "distinct[f] = 1 when the node values hold two distinct values.");
    m.def("slot_counts", &slot_counts, nb::arg("columns"), nb::arg("rows"), nb::arg("candidates"),
          nb::arg("n_candidates"), nb::arg("payload"), nb::arg("n_codes"), nb::arg("out").noconvert(),
          "Per feature: rows at or below each candidate per payload code, then the per-code totals, into out.");
    m.def("slot_first_rows", &slot_first_rows, nb::arg("columns"), nb::arg("rows"), nb::arg("candidates"),
          nb::arg("n_candidates"), nb::arg("payload"), nb::arg("n_codes"), nb::arg("out").noconvert(),
          nb::arg("first").noconvert(),
          "slot_counts into out, and per feature, slot and payload code the first node position into first.");
    // len(slots) can mark an absent pair because real positions end at len(slots) - 1.
    m.def("first_rows", &first_rows, nb::arg("slots"), nb::arg("codes"), nb::arg("out").noconvert(),
          "out[s, k]: the first position i with slots[i] == s and codes[i] == k, or len(slots).");
    m.def("category_members", &category_members, nb::arg("codes"), nb::arg("n_categories"), nb::arg("rows"),
          nb::arg("payload"), nb::arg("n_codes"), nb::arg("workspace").noconvert(), nb::arg("order").noconvert(),
          nb::arg("first").noconvert(), nb::arg("counts").noconvert(), nb::arg("distinct").noconvert(),
          nb::arg("missing").noconvert(), nb::arg("first_missing").noconvert(),
          "Per feature: the node's categories in order of first appearance, their first positions and rows per "
          "payload code, and the node's rows of no category.");
    // Passes on the same module object, so whatever is defined there joins the functions above in
    // one Python module.
    vexo::sweep::bind_issue_sweep(m);
}

// Carries the address of bind, which nothing else here refers to; the object may look unused, but
// without it the bindings above would lose their link to the module. The anonymous namespace gives
// it internal linkage.
const vexo::AreaRegistration registration{"sweep", "Quantile candidates and per-candidate counts of split search.",
                                          &bind};

}  // namespace
