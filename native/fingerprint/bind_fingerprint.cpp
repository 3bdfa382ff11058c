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
// Row-major and contiguous, so a kernel given the bare data pointer can reach entry (row, cell) at
// row * cells + cell.
template <class T>
using Table = nb::ndarray<T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Group codes, when given, have one entry a row; without them every row is in the one group.
void check_groups(const std::optional<Codes>& codes, std::size_t n_rows, std::int64_t n_groups) {
    // The code values themselves are not checked. In column_stats a row whose code lies outside 0
    // to n_groups - 1 belongs to no group. Zero groups are accepted with codes and give zero
    // cells.
    if (codes) {
        if (codes->shape(0) != n_rows) throw std::invalid_argument("codes must have one entry per row");
        if (n_groups < 0) throw std::invalid_argument("n_groups must not be negative");
    } else if (n_groups != 1) {
        throw std::invalid_argument("n_groups must be 1 without codes");
    }
}

// The column arrays stay referenced by `columns` until the call returns.
void column_stats(const std::vector<Column>& columns, std::optional<Codes> codes, std::int64_t n_groups,
                  bool want_median, bool want_distinct, Table<double> fout, Table<std::int64_t> iout) {
    // The first column sets the row count that the others must match. With no columns the codes
    // set it, so that check_groups still passes.
    const std::size_t n_rows = columns.empty() ? (codes ? codes->shape(0) : 0) : columns[0].shape(0);
    std::vector<const void*> data;
    // A plain bool array, because std::vector<bool> packs its elements and could not supply the
    // const bool* the kernel takes.
    std::unique_ptr<bool[]> is_int(new bool[columns.size()]);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        // The kernel reads n_rows values through each bare pointer, so a shorter column would be
        // read past its end.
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
    check_groups(codes, n_rows, n_groups);
    // Computed after check_groups, since a negative n_groups would wrap to a huge unsigned number.
    // Cells run group by group within a column: with 3 columns and 4 groups there are 12, and
    // column 2, group 1 is cell 9.
    const std::size_t cells = columns.size() * static_cast<std::size_t>(n_groups);
    // The kernel writes to row * cells + cell without bounds checks, so both shapes must be exact.
    if (fout.shape(0) != 6 || fout.shape(1) != cells || iout.shape(0) != 6 || iout.shape(1) != cells)
        throw std::invalid_argument("fout and iout must be [6, n_columns * n_groups] tables");
    // A null pointer tells the kernel to treat all rows as one group.
    const std::int64_t* code_data = codes ? codes->data() : nullptr;
    vexo::fingerprint::StatsOutput out{fout.data(), iout.data()};
    // Released after the last check and the last access to the array objects. The kernel works on
    // bare pointers, so no other thread may change the inputs or use the outputs until it returns.
    // The GIL is taken back when the scope ends, also on an exception.
    nb::gil_scoped_release release;
    vexo::fingerprint::column_stats(data.data(), is_int.get(), data.size(), n_rows, code_data, n_groups, want_median,
                                    want_distinct, out);
}

using Mask = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The column and mask arrays stay referenced by their vectors until the call returns.
void exact_moments(const std::vector<Column>& columns, const std::vector<std::optional<Mask>>& missing,
                   std::optional<Codes> codes, std::int64_t n_groups, Table<double> out,
                   nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> present) {
    const std::size_t n_rows = columns.empty() ? (codes ? codes->shape(0) : 0) : columns[0].shape(0);
    // Must precede the loop, which indexes missing by column number.
    if (missing.size() != columns.size()) throw std::invalid_argument("missing must hold one entry per column");
    std::vector<const void*> data;
    std::vector<const std::uint8_t*> masks;
    // data, masks and kinds grow together, one entry per column, so the same index means the same
    // column in all three.
    std::vector<vexo::fingerprint::ValueKind> kinds;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const Column& col = columns[c];
        if (col.shape(0) != n_rows) throw std::invalid_argument("columns must have the same length");
        if (col.dtype() == nb::dtype<double>()) {
            kinds.push_back(vexo::fingerprint::ValueKind::Float64);
        } else if (col.dtype() == nb::dtype<std::int64_t>()) {
            kinds.push_back(vexo::fingerprint::ValueKind::Int64);
        } else if (col.dtype() == nb::dtype<std::uint64_t>()) {
            kinds.push_back(vexo::fingerprint::ValueKind::UInt64);
        } else {
            throw std::invalid_argument("columns must be float64, int64 or uint64");
        }
        if (missing[c] && missing[c]->shape(0) != n_rows)
            throw std::invalid_argument("a missing mask must have one entry per row");
        data.push_back(col.data());
        // A column without a mask still adds a null entry, which keeps the later masks in line
        // with their columns.
        masks.push_back(missing[c] ? missing[c]->data() : nullptr);
    }
    check_groups(codes, n_rows, n_groups);
    const std::size_t cells = columns.size() * static_cast<std::size_t>(n_groups);
    // Three rows of doubles, but present is one-dimensional with a single count per cell.
    if (out.shape(0) != 3 || out.shape(1) != cells || present.shape(0) != cells)
        throw std::invalid_argument("out must be [3, n_columns * n_groups] and present [n_columns * n_groups]");
    const std::int64_t* code_data = codes ? codes->data() : nullptr;
    double* out_data = out.data();
    std::int64_t* present_data = present.data();
    nb::gil_scoped_release release;
    vexo::fingerprint::exact_moments(data.data(), kinds.data(), masks.data(), data.size(), n_rows, code_data,
                                     n_groups, out_data, present_data);
}

// The outputs take no implicit conversion: results would land in a copy.
void bind(nb::module_& m) {
    // Not every entry is written: the median and distinct rows are left alone unless asked for,
    // float columns skip the int rows of iout, and int columns skip min, max and sum in fout.
    // Callers must fill the tables beforehand if they read those entries.
    m.def("column_stats", &column_stats, nb::arg("columns"), nb::arg("codes").none(), nb::arg("n_groups"),
          nb::arg("want_median"), nb::arg("want_distinct"), nb::arg("fout").noconvert(), nb::arg("iout").noconvert(),
          "Per (column, group) statistics into fout (min, max, sum, mean, median, std) and iout "
          "(rows, present, distinct, int min, int max, int sum); see native/fingerprint/fingerprint.hpp.");
    // Unlike column_stats, this also accepts uint64 columns and takes a list of masks in which an
    // entry may be None.
    m.def("exact_moments", &exact_moments, nb::arg("columns"), nb::arg("missing"), nb::arg("codes").none(),
          nb::arg("n_groups"), nb::arg("out").noconvert(), nb::arg("present").noconvert(),
          "Per (column, group) order-free sum, mean and std into out, present counts into present; see "
          "native/fingerprint/fingerprint.hpp.");
}

// Built during static initialisation, it hands over the address of bind, which nothing here calls
// directly.
const vexo::AreaRegistration registration{"fingerprint", "Column statistics for table fingerprints.", &bind};

}  // namespace
