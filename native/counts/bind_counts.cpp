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
}

const vexo::AreaRegistration registration{"counts", "Row counts per (bin, code) cell.", &bind};

}  // namespace
