// Python bindings of the fingerprint area (vexo_lanthor._native.fingerprint).
#include "fingerprint/fingerprint.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace nb = nanobind;

namespace {

using Column = nb::ndarray<nb::ndim<1>, nb::c_contig, nb::device::cpu, nb::ro>;
using Codes = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using Table = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// The column arrays stay referenced by `columns` until the call returns.
void column_stats(const std::vector<Column>& columns, std::optional<Codes> codes, std::int64_t n_groups,
                  bool want_median, bool want_distinct, Table<double> fout, Table<std::int64_t> iout) {
    const std::size_t n_rows = columns.empty() ? (codes ? codes->shape(0) : 0) : columns[0].shape(0);
    std::vector<const void*> data;
    std::unique_ptr<bool[]> is_int(new bool[columns.size()]);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        if (col.shape(0) != n_rows) throw std::invalid_argument("columns must have the same length");
        if (col.dtype() == nb::dtype<double>()) {
            is_int[c] = false;
        } else if (col.dtype() == nb::dtype<std::int64_t>()) {
            is_int[c] = true;
        } else {
            throw std::invalid_argument("columns must be float64 or int64");
        }
        data.push_back(col.data());
    }
    if (codes) {
        if (codes->shape(0) != n_rows) throw std::invalid_argument("codes must have one entry per row");
        if (n_groups < 0) throw std::invalid_argument("n_groups must not be negative");
    } else if (n_groups != 1) {
        throw std::invalid_argument("n_groups must be 1 without codes");
    }
    const std::size_t cells = columns.size() * static_cast<std::size_t>(n_groups);
    if (fout.shape(0) != 6 || fout.shape(1) != cells || iout.shape(0) != 6 || iout.shape(1) != cells)
        throw std::invalid_argument("fout and iout must be [6, n_columns * n_groups] tables");
    const std::int64_t* code_data = codes ? codes->data() : nullptr;
    vexo::fingerprint::StatsOutput out{fout.data(), iout.data()};
    nb::gil_scoped_release release;
    vexo::fingerprint::column_stats(data.data(), is_int.get(), data.size(), n_rows, code_data, n_groups, want_median,
                                    want_distinct, out);
}

// The outputs take no implicit conversion: results would land in a copy.
void bind(nb::module_& m) {
    m.def("column_stats", &column_stats, nb::arg("columns"), nb::arg("codes").none(), nb::arg("n_groups"),
          nb::arg("want_median"), nb::arg("want_distinct"), nb::arg("fout").noconvert(), nb::arg("iout").noconvert(),
          "Per (column, group) statistics into fout (min, max, sum, mean, median, std) and iout "
          "(rows, present, distinct, int min, int max, int sum); see native/fingerprint/fingerprint.hpp.");
}

const vexo::AreaRegistration registration{"fingerprint", "Column statistics for table fingerprints.", &bind};

}  // namespace
