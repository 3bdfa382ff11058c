// Python bindings of the counts area (vexo_lanthor._native.counts).
#include "counts/counts.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>

namespace nb = nanobind;

namespace {

template <class T>
using Codes = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Table = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

template <class T>
void count_codes(Codes<T> bins, Codes<T> codes, std::int64_t n_bins, std::int64_t n_codes, Table out) {
    if (bins.shape(0) != codes.shape(0)) throw std::invalid_argument("bins and codes must have the same length");
    if (n_bins < 0 || n_codes < 0) throw std::invalid_argument("n_bins and n_codes must not be negative");
    if (out.shape(0) != static_cast<std::size_t>(n_bins) || out.shape(1) != static_cast<std::size_t>(n_codes))
        throw std::invalid_argument("out must be an [n_bins, n_codes] table");
    const T* b = bins.data();
    const T* c = codes.data();
    std::int64_t* o = out.data();
    const std::size_t n = bins.shape(0);
    nb::gil_scoped_release release;
    vexo::counts::count_codes(b, c, n, n_bins, n_codes, o);
}

using Rows = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Merged = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Below = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

void sorted_below(Rows p, Rows q, Merged merged, Below p_below, Below q_below) {
    const std::size_t rows = p.shape(0), n = p.shape(1);
    if (q.shape(0) != rows || q.shape(1) != n) throw std::invalid_argument("p and q must have the same shape");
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

std::size_t distinct_rows(Words rows, Places first, Places group) {
    const std::size_t n = rows.shape(0), width = rows.shape(1);
    if (first.shape(0) != n || group.shape(0) != n) throw std::invalid_argument("first and group must hold a value a row");
    const std::uint64_t* rd = rows.data();
    std::int64_t* fd = first.data();
    std::int64_t* gd = group.data();
    nb::gil_scoped_release release;
    return vexo::counts::distinct_rows(rd, n, width, fd, gd);
}

// out takes no implicit conversion: the counts would land in a converted
// copy and vanish with it.
void bind(nb::module_& m) {
    const char* doc =
        "Fills out[b, c] (int64, [n_bins, n_codes]) with the number of rows whose bin is b and code is c; "
        "bins or codes outside [0, n_bins) and [0, n_codes) count nowhere.";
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
}

const vexo::AreaRegistration registration{"counts", "Row counts per (bin, code) cell.", &bind};

}  // namespace
