// Python bindings of the issue trees' side statistics, added to
// vexo_lanthor._native.sweep by the sweep area's binding.
#include "sweep/bind_issue_sweep.hpp"

#include "common/association.hpp"
#include "sweep/issue_sweep.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>

namespace nb = nanobind;

namespace {

// Read-only view of a CPU array in row-major order without gaps. The contiguity is what lets the
// checks below walk data() with one flat index instead of going through strides.
template <class T, class Shape>
using In = nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu>;
// Same layout as In but with a non-const element type, so nanobind binds it to writable arrays
// only. The kernels write their results straight into the caller's memory through it.
template <class T, class Shape>
using Out = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;

using Order = In<std::int64_t, nb::ndim<2>>;
using Bounds = In<std::int64_t, nb::ndim<3>>;
using Codes = In<std::int32_t, nb::ndim<1>>;

// Checks the windows against the order and every order entry against the table.
vexo::sweep::issue::Windows windows_of(const Order& order, const Bounds& bounds, std::size_t n_rows) {
    // The returned Windows borrows the raw pointers of order and bounds and copies nothing, so
    // both arrays must outlive it. The callers hold them as by-value parameters until they return.
    const std::size_t n_features = order.shape(0), order_len = order.shape(1);
    if (bounds.shape(0) != n_features || bounds.shape(2) != 2)
        throw std::invalid_argument("windows must be an [n_features, n_windows, 2] table");
    const std::int64_t* o = order.data();
    // Every entry is checked, including those no window covers. The negative test comes first
    // because the cast to size_t would turn -1 into a huge value.
    for (std::size_t i = 0; i < n_features * order_len; ++i)
        if (o[i] < 0 || static_cast<std::size_t>(o[i]) >= n_rows) throw std::out_of_range("row position out of range");
    const std::int64_t* b = bounds.data();
    // i runs over all (feature, window) pairs in row-major order: with 4 windows per feature,
    // window 2 of feature 1 is i = 6 and its bounds are b[12] and b[13]. lo == hi passes as an
    // empty window, and hi may equal order_len: for order_len 5, (5, 5) passes and (3, 6) throws.
    // Since 0 <= lo <= hi is tested first, the cast of hi never sees a negative number.
    for (std::size_t i = 0; i < n_features * bounds.shape(1); ++i) {
        const std::int64_t lo = b[2 * i], hi = b[2 * i + 1];
        if (lo < 0 || lo > hi || static_cast<std::size_t>(hi) > order_len)
            throw std::out_of_range("window outside the order");
    }
    return {o, n_features, order_len, b, bounds.shape(1)};
}

// Sets only an upper limit on the codes: with n_groups = 3, code 2 passes, 3 throws, and a
// negative code goes through to the kernel. Callers run this before casting n_groups to size_t,
// which relies on it being at least 1.
void check_groups(const Codes& group, std::int64_t n_groups) {
    if (n_groups < 1) throw std::invalid_argument("n_groups must be positive");
    const std::int32_t* g = group.data();
    for (std::size_t i = 0; i < group.shape(0); ++i)
        if (g[i] >= n_groups) throw std::out_of_range("group code out of range");
}

void check_out(std::initializer_list<std::size_t> want, std::size_t ndim, const std::size_t* shape) {
    // Must come before the loop, which reads one entry of shape per wanted extent and would run
    // past its end if want were longer.
    if (want.size() != ndim) throw std::invalid_argument("out has the wrong number of dimensions");
    std::size_t i = 0;
    for (std::size_t w : want)
        if (shape[i++] != w) throw std::invalid_argument("out has the wrong shape");
}

// Gives check_out the extents as one plain size_t array. Callers pass data() of the temporary
// vector, which lives until the end of the full check_out call, so the pointer must not be kept
// beyond it.
template <class Array>
std::vector<std::size_t> shape_of(const Array& a) {
    std::vector<std::size_t> s(a.ndim());
    for (std::size_t i = 0; i < a.ndim(); ++i) s[i] = a.shape(i);
    return s;
}

// The length of group defines the table's row count; the value columns must match it, and the
// entries of order are positions in that table. All checks run before the kernel starts, so a
// rejected call leaves out untouched. The other window functions follow the same sequence.
void window_pearson(Order order, Bounds bounds, Codes group, std::int64_t n_groups, In<double, nb::ndim<1>> a,
                    In<double, nb::ndim<1>> b, Out<double, nb::ndim<4>> out) {
    const std::size_t n_rows = group.shape(0);
    if (a.shape(0) != n_rows || b.shape(0) != n_rows) throw std::invalid_argument("one value per table row");
    check_groups(group, n_groups);
    const auto w = windows_of(order, bounds, n_rows);
    // One record of kPearsonFields doubles per feature, window and group: 3 features, 2 windows
    // and 4 groups need out of shape [3, 2, 4, kPearsonFields].
    check_out({w.n_features, w.n_windows, static_cast<std::size_t>(n_groups), vexo::association::kPearsonFields}, 4,
              shape_of(out).data());
    // Raw pointers are taken while the GIL is still held, so the kernel call needs no Python
    // object. The array parameters keep the buffers alive meanwhile.
    const std::int32_t* g = group.data();
    const double *pa = a.data(), *pb = b.data();
    double* o = out.data();
    // Declared after every other local, so it is destroyed first: the GIL is held again before the
    // array handles go away, also when the kernel throws.
    nb::gil_scoped_release release;
    vexo::sweep::issue::window_pearson(w, g, static_cast<std::size_t>(n_groups), pa, pb, o);
}

void window_code_counts(Order order, Bounds bounds, Codes group, std::int64_t n_groups, Codes a_codes,
                        std::int64_t n_a, Codes b_codes, std::int64_t n_b, Out<std::int64_t, nb::ndim<5>> out) {
    const std::size_t n_rows = group.shape(0);
    if (a_codes.shape(0) != n_rows || b_codes.shape(0) != n_rows) throw std::invalid_argument("one code per table row");
    // Zero is allowed and gives an out with an empty axis. A negative count must stop here, since
    // the casts to size_t below would make it enormous.
    if (n_a < 0 || n_b < 0) throw std::invalid_argument("code counts must not be negative");
    check_groups(group, n_groups);
    const auto w = windows_of(order, bounds, n_rows);
    // The last two axes form one n_a by n_b table per feature, window and group, a-codes as rows:
    // n_a = 3 and n_b = 2 give six cells each.
    check_out({w.n_features, w.n_windows, static_cast<std::size_t>(n_groups), static_cast<std::size_t>(n_a),
               static_cast<std::size_t>(n_b)},
              5, shape_of(out).data());
    const std::int32_t *g = group.data(), *ca = a_codes.data(), *cb = b_codes.data();
    std::int64_t* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::window_code_counts(w, g, static_cast<std::size_t>(n_groups), ca, static_cast<std::size_t>(n_a),
                                           cb, static_cast<std::size_t>(n_b), o);
}

void window_first_rows(Order order, Bounds bounds, Codes group, std::int64_t n_groups, Codes codes,
                       std::int64_t n_codes, Out<std::int64_t, nb::ndim<4>> out) {
    const std::size_t n_rows = group.shape(0);
    if (codes.shape(0) != n_rows) throw std::invalid_argument("one code per table row");
    if (n_codes < 0) throw std::invalid_argument("n_codes must not be negative");
    check_groups(group, n_groups);
    const auto w = windows_of(order, bounds, n_rows);
    // One int64 per code rather than a table per pair, so out has four axes here against five for
    // the code counts.
    check_out({w.n_features, w.n_windows, static_cast<std::size_t>(n_groups), static_cast<std::size_t>(n_codes)}, 4,
              shape_of(out).data());
    const std::int32_t *g = group.data(), *c = codes.data();
    std::int64_t* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::window_first_rows(w, g, static_cast<std::size_t>(n_groups), c, static_cast<std::size_t>(n_codes),
                                          o);
}

void window_rank_sums(Order order, Bounds bounds, Codes group, std::int64_t n_groups, Codes codes,
                      std::int64_t n_codes, Codes ranks, std::int64_t n_ranks, Out<double, nb::ndim<5>> out) {
    const std::size_t n_rows = group.shape(0);
    if (codes.shape(0) != n_rows || ranks.shape(0) != n_rows) throw std::invalid_argument("one code per table row");
    if (n_codes < 0 || n_ranks < 0) throw std::invalid_argument("sizes must not be negative");
    check_groups(group, n_groups);
    const auto w = windows_of(order, bounds, n_rows);
    const std::size_t k = static_cast<std::size_t>(n_codes);
    // Both last axes have extent k because the categories are compared with each other in both
    // orders. n_ranks does not show in the shape; it is only handed to the kernel.
    check_out({w.n_features, w.n_windows, static_cast<std::size_t>(n_groups), k, k}, 5, shape_of(out).data());
    const std::int32_t *g = group.data(), *c = codes.data(), *r = ranks.data();
    double* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::window_rank_sums(w, g, static_cast<std::size_t>(n_groups), c, k, r,
                                         static_cast<std::size_t>(n_ranks), o);
}

void window_ks(Order order, Bounds bounds, Codes slots, In<double, nb::ndim<1>> all_lt, In<double, nb::ndim<1>> all_le,
               In<std::int64_t, nb::ndim<1>> total_len, bool with_complement, Out<double, nb::ndim<3>> out) {
    // Here slots takes the place of group as the array that defines the row count, and all_lt
    // defines the number of slots.
    const std::size_t n_rows = slots.shape(0), n_slots = all_lt.shape(0);
    if (all_le.shape(0) != n_slots) throw std::invalid_argument("all_lt and all_le must have one entry per slot");
    const std::int32_t* s = slots.data();
    // Negative slots pass, and the sign test guards the cast. With n_slots = 4, slot 3 is accepted
    // and slot 4 throws.
    for (std::size_t i = 0; i < n_rows; ++i)
        if (s[i] >= 0 && static_cast<std::size_t>(s[i]) >= n_slots) throw std::out_of_range("slot out of range");
    const auto w = windows_of(order, bounds, n_rows);
    if (total_len.shape(0) != w.n_features) throw std::invalid_argument("one total length per feature");
    // Each feature has its own total length, from 0 up to the full order_len, so features may use
    // different lengths although order is one rectangular block.
    for (std::size_t f = 0; f < w.n_features; ++f)
        if (total_len.data()[f] < 0 || static_cast<std::size_t>(total_len.data()[f]) > w.order_len)
            throw std::out_of_range("total length outside the order");
    // The last axis has extent 2 whatever with_complement says, so the caller allocates the same
    // shape in both cases.
    check_out({w.n_features, w.n_windows, 2}, 3, shape_of(out).data());
    const double *lt = all_lt.data(), *le = all_le.data();
    const std::int64_t* t = total_len.data();
    double* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::window_ks(w, s, n_slots, lt, le, t, with_complement, o);
}

// Works on ready-made counts, one row per side and one column per rank, and so needs no order or
// windows. The totals are per rank and shared by all sides.
void count_ks(In<std::int64_t, nb::ndim<2>> first, In<std::int64_t, nb::ndim<2>> second,
              In<std::int64_t, nb::ndim<1>> first_totals, In<std::int64_t, nb::ndim<1>> second_totals,
              Out<double, nb::ndim<2>> out) {
    const std::size_t n_sides = first.shape(0), n_ranks = first.shape(1);
    if (second.shape(0) != n_sides || second.shape(1) != n_ranks)
        throw std::invalid_argument("first and second must have the same shape");
    if (first_totals.shape(0) != n_ranks || second_totals.shape(0) != n_ranks)
        throw std::invalid_argument("one total per rank");
    check_out({n_sides, 2}, 2, shape_of(out).data());
    const std::int64_t *a = first.data(), *b = second.data(), *ta = first_totals.data(), *tb = second_totals.data();
    // i % n_ranks recovers the rank from the flat index: with 3 ranks, i = 7 is side 2, rank 1.
    // With no ranks the loop body never runs, so there is no division by zero. Keeping each count
    // at or below its total means the remainder, total minus count, is never negative.
    for (std::size_t i = 0; i < n_sides * n_ranks; ++i)
        if (a[i] < 0 || b[i] < 0 || a[i] > ta[i % n_ranks] || b[i] > tb[i % n_ranks])
            throw std::out_of_range("a side count outside [0, total]");
    double* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::count_ks(a, b, ta, tb, n_sides, n_ranks, o);
}

void ks_band_outside(In<std::int64_t, nb::ndim<1>> m, In<std::int64_t, nb::ndim<1>> n,
                     In<std::int64_t, nb::ndim<1>> h, Out<double, nb::ndim<1>> out) {
    const std::size_t n_sides = m.shape(0);
    if (n.shape(0) != n_sides || h.shape(0) != n_sides || out.shape(0) != n_sides)
        throw std::invalid_argument("m, n, h and out must have one entry per side");
    const std::int64_t *a = m.data(), *b = n.data(), *c = h.data();
    // A side of a few million cells is a few milliseconds: the checks bound the sizes a lattice of int64 holds.
    for (std::size_t j = 0; j < n_sides; ++j)
        if (a[j] < 1 || b[j] < 1 || c[j] < 1 || a[j] > (std::int64_t(1) << 30) || b[j] > (std::int64_t(1) << 30))
            throw std::out_of_range("ks_band_outside takes sizes in [1, 2^30] and h >= 1");
    double* o = out.data();
    nb::gil_scoped_release release;
    vexo::sweep::issue::ks_band_outside(a, b, c, n_sides, o);
}

}  // namespace

namespace vexo::sweep {

// The out arrays take no implicit conversion: results written into a
// converted copy would vanish with it.
void bind_issue_sweep(nb::module_& m) {
    // The names given here are the Python keywords and must stay in the order of the C++
    // parameters; the one called bounds there is windows here. The inputs may be converted to a
    // matching type or layout, which does no harm as they are only read.
    m.def("window_pearson", &window_pearson, nb::arg("order"), nb::arg("windows"), nb::arg("group"),
          nb::arg("n_groups"), nb::arg("a"), nb::arg("b"), nb::arg("out").noconvert(),
          "Per feature, window and group: n, means, centred sums and extremes of the pairs (a, b).");
    m.def("window_code_counts", &window_code_counts, nb::arg("order"), nb::arg("windows"), nb::arg("group"),
          nb::arg("n_groups"), nb::arg("a_codes"), nb::arg("n_a"), nb::arg("b_codes"), nb::arg("n_b"),
          nb::arg("out").noconvert(), "Per feature, window and group: the a-code x b-code counts.");
    m.def("window_first_rows", &window_first_rows, nb::arg("order"), nb::arg("windows"), nb::arg("group"),
          nb::arg("n_groups"), nb::arg("codes"), nb::arg("n_codes"), nb::arg("out").noconvert(),
          "Per feature, window and group: the first row position of every code, -1 when absent.");
    m.def("window_rank_sums", &window_rank_sums, nb::arg("order"), nb::arg("windows"), nb::arg("group"),
          nb::arg("n_groups"), nb::arg("codes"), nb::arg("n_codes"), nb::arg("ranks"), nb::arg("n_ranks"),
          nb::arg("out").noconvert(),
          "Per feature, window and group: Mann-Whitney U of every ordered pair of categories, ties counting half.");
    m.def("window_ks", &window_ks, nb::arg("order"), nb::arg("windows"), nb::arg("slots"), nb::arg("all_lt"),
          nb::arg("all_le"), nb::arg("total_len"), nb::arg("with_complement"), nb::arg("out").noconvert(),
          "Per feature and window: ks_2samp's statistic of all values against the window's (and its complement's).");
    m.def("count_ks", &count_ks, nb::arg("first"), nb::arg("second"), nb::arg("first_totals"),
          nb::arg("second_totals"), nb::arg("out").noconvert(),
          "Per side: ks_2samp's statistic of two samples given as rows per rank, and of the rest of the totals.");
    // By the formula in the text, m = 4, n = 6 and h = 1 give the band |6x - 4y| < 2. A path's
    // first step already reaches 6 or 4, so every path leaves it and the share is 1.
    m.def("ks_band_outside", &ks_band_outside, nb::arg("m"), nb::arg("n"), nb::arg("h"), nb::arg("out").noconvert(),
          "Per side: the share of lattice paths to (m, n) leaving |x n - y m| < h gcd(m, n) (the exact KS p-value).");
}

}  // namespace vexo::sweep
