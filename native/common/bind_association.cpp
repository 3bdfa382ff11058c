// Python bindings of the association area (vexo_lanthor._native.association):
// the rule engine's rank-correlation matrix and contingency chi-square.
#include "common/association.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <stdexcept>
#include <utility>

namespace nb = nanobind;

namespace {

using Table = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Square = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The kernel divides by n and fills k * k cells through a bare pointer, so an empty table and an
// out of another shape are both refused here: data of shape [5, 3] needs out of shape [3, 3].
void spearman_matrix(Table data, Square out) {
    const std::size_t n = data.shape(0), k = data.shape(1);
    if (n == 0) throw std::invalid_argument("spearman_matrix: data must have at least one row");
    if (out.shape(0) != k || out.shape(1) != k)
        throw std::invalid_argument("spearman_matrix: out must be a [k, k] array for k columns of data");
    const double* in = data.data();
    double* result = out.data();
    // Shapes and pointers are read before the GIL is given up; the array arguments keep the memory
    // alive until the return.
    nb::gil_scoped_release release;
    vexo::association::spearman_matrix(in, n, k, result);
}

std::pair<double, double> contingency_chi2(Table table) {
    const std::size_t rows = table.shape(0), cols = table.shape(1);
    const double* cells = table.data();
    // Declared outside the inner block so that it outlives the release guard: the GIL is held
    // again before the pair is built.
    vexo::association::Chi2 result;
    {
        nb::gil_scoped_release release;
        result = vexo::association::contingency_chi2(cells, rows, cols);
    }
    return {result.chi2, result.total};
}

void bind(nb::module_& m) {
    // noconvert matters most for out: a converted copy would take the results and leave the
    // caller's array unchanged.
    m.def("spearman_matrix", &spearman_matrix, nb::arg("data").noconvert(), nb::arg("out").noconvert(),
          "Writes into out ([k, k] float64) the Spearman coefficients of dense ranks of the k columns of data "
          "([n, k] float64, n >= 1), with sequential sums.");
    m.def("contingency_chi2", &contingency_chi2, nb::arg("table").noconvert(),
          "(chi2, total) of a [rows, cols] float64 table of counts: row-major sequential total and margins, "
          "Pearson chi-square over the cells whose expected count is positive.");
}

const vexo::AreaRegistration registration{"association", "Rank correlation and contingency statistics.", &bind};

}  // namespace
