// Python bindings of the rules area (vexo_lanthor._native.rules).
#include "registry.hpp"
#include "rules/rule_cover.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace {

// Checks the tables describing a rule list and passes them as raw pointers to the domination
// kernel, which fills the caller's byte array. The array types admit only C-contiguous CPU data,
// so row i starts at i * width. Both rule sides are validated against the length of the output
// before the kernel runs without the GIL.
template <class T>
using Table = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Lengths = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Output = nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

vexo::rules::RuleSide side(const Table<double>& lo, const Table<double>& hi, const Table<std::uint8_t>& bounded,
                           const Lengths& len, std::size_t n, const char* name) {
    const std::size_t width = lo.shape(1);
    if (lo.shape(0) != n || hi.shape(0) != n || bounded.shape(0) != n || len.shape(0) != n)
        throw std::invalid_argument(std::string(name) + ": every table must have one row per rule");
    if (hi.shape(1) != width || bounded.shape(1) != width)
        throw std::invalid_argument(std::string(name) + ": lo, hi and bounded must have the same width");
    const std::int64_t* l = len.data();
    // The kernel loops up to these lengths unchecked: with width 4, a length of 5 would reach into
    // the next row. Negatives are tested first because the cast would make them huge.
    for (std::size_t i = 0; i < n; ++i)
        if (l[i] < 0 || static_cast<std::size_t>(l[i]) > width)
            throw std::invalid_argument(std::string(name) + ": lengths must lie in [0, width]");
    // Only borrows the buffers, so the arrays must outlive the returned value.
    return vexo::rules::RuleSide{lo.data(), hi.data(), bounded.data(), l, width};
}

void dominated_mask(Table<double> ante_lo, Table<double> ante_hi, Table<std::uint8_t> ante_bounded,
                    Lengths ante_len, Table<double> cons_lo, Table<double> cons_hi,
                    Table<std::uint8_t> cons_bounded, Lengths cons_len, Output out) {
    const std::size_t n = out.shape(0);
    // The two sides may differ in width, but not in row count.
    const auto ante = side(ante_lo, ante_hi, ante_bounded, ante_len, n, "antecedent");
    const auto cons = side(cons_lo, cons_hi, cons_bounded, cons_len, n, "consequent");
    std::uint8_t* result = out.data();
    // Everything that can throw or touch Python comes before this.
    nb::gil_scoped_release release;
    vexo::rules::dominated_mask(ante, cons, n, result);
}

void bind(nb::module_& m) {
    // Without noconvert, a mismatched array could be converted to a temporary and the results
    // lost.
    m.def("dominated_mask", &dominated_mask, nb::arg("ante_lo"), nb::arg("ante_hi"), nb::arg("ante_bounded"),
          nb::arg("ante_len"), nb::arg("cons_lo"), nb::arg("cons_hi"), nb::arg("cons_bounded"),
          nb::arg("cons_len"), nb::arg("out").noconvert(),
          "Writes into out[i] (uint8, one per rule) whether another rule covers rule i without being covered back.");
}

const vexo::AreaRegistration registration{"rules", "Coverage between mined association rules.", &bind};

}  // namespace
