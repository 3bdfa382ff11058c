// Python bindings of the correlation area (vexo_lanthor._native.correlation).
#include "correlation/pearson.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>

namespace nb = nanobind;

namespace {

using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

bool has_two_distinct(Vector x) {
    nb::gil_scoped_release release;
    return vexo::correlation::has_two_distinct(x.data(), x.shape(0));
}

// The kernel takes one length for both vectors, so unequal ones are refused before the data is
// read; the checks throw while the GIL is still held.
double pearson(Vector x, Vector y) {
    if (x.shape(0) != y.shape(0)) throw std::invalid_argument("x and y must have the same length");
    // One value would make the kernel's 1 / (n - 1) a division by zero, and with none the unsigned
    // n - 1 would wrap.
    if (x.shape(0) < 2) throw std::invalid_argument("at least two values are needed");
    nb::gil_scoped_release release;
    return vexo::correlation::pearson(x.data(), y.data(), x.shape(0));
}

void bind(nb::module_& m) {
    m.def("has_two_distinct", &has_two_distinct, nb::arg("x"),
          "True when x holds two distinct values (all NaNs are one value, -0.0 == 0.0).");
    m.def("pearson", &pearson, nb::arg("x"), nb::arg("y"),
          "Unclipped Pearson coefficient of two float64 vectors, as numpy.corrcoef computes it.");
}

// Built during static initialisation: nothing here calls bind by name.
const vexo::AreaRegistration registration{"correlation", "Pearson correlation kernels.", &bind};

}  // namespace
