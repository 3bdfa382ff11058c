// Python bindings of the text area (vexo_lanthor._native.text).
//
// Each text check takes a sequence of a column's values (a list, or a numpy
// object array, whose cells are read directly).  Under the GIL it
// builds a tuple of them, which holds a strong reference to every value until
// the call returns, and records each exact str's canonical buffer; the
// kernel then runs without the GIL on those records alone.
//
// type_counts takes a numpy object array and its missing-value mask (or
// None: a column of None, float, int, bool and str cells is judged as isna
// judges those, cheaper than isna's look at every cell).  Under the GIL it
// holds the array and copies the type pointer of every present cell; the
// kernel compares those pointers without the GIL.  Before the types
// are handed back, each is read again from its first cell under the GIL, so
// a cell changed meanwhile by another thread is an error, never a type that
// may have been freed.
#include "common/object_cells.hpp"
#include "registry.hpp"
#include "text/text.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

namespace tx = vexo::text;

struct Column {
    nb::object keep;  // the tuple of the values whose buffers are read
    std::vector<tx::Value> values;
};

// The cells of a one-dimensional, contiguous numpy array of objects, or null
// for anything else.  Read under the GIL and copied into a tuple at once.
PyObject* const* object_cells(nb::handle array, Py_ssize_t* n) {
    std::size_t length = 0;
    PyObject* const* cells = vexo::contiguous_object_cells(array, &length);
    *n = static_cast<Py_ssize_t>(length);
    return cells;
}

PyObject* as_tuple(nb::handle values) {
    Py_ssize_t n = 0;
    PyObject* const* cells = object_cells(values, &n);
    if (!cells) return PySequence_Tuple(values.ptr());
    PyObject* tuple = PyTuple_New(n);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = cells[i] ? cells[i] : Py_None;  // numpy reads an empty cell as None
        Py_INCREF(item);
        PyTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

Column read_column(nb::handle sequence) {
    PyObject* tuple = as_tuple(sequence);
    if (!tuple) throw nb::python_error();
    Column column{nb::steal(tuple), {}};
    const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    column.values.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        tx::Value& v = column.values[static_cast<std::size_t>(i)];
        // Exact str only: a subclass may answer differently, so Python decides.
        if (PyUnicode_CheckExact(item) && PyUnicode_GET_LENGTH(item) <= Py_ssize_t(UINT32_MAX)) {
            v.form = tx::Form::Text;
            v.data = PyUnicode_DATA(item);
            v.length = static_cast<std::uint32_t>(PyUnicode_GET_LENGTH(item));
            v.kind = static_cast<std::uint8_t>(PyUnicode_KIND(item));
            v.ascii = PyUnicode_IS_ASCII(item);
        } else if (item == Py_None || (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item)))) {
            v.form = tx::Form::Missing;
        }
    }
    return column;
}

nb::list index_list(const std::vector<std::size_t>& indices) {
    nb::list out;
    for (std::size_t i : indices) out.append(i);
    return out;
}

nb::bytes date_formats(nb::handle values) {
    Column column = read_column(values);
    std::vector<std::int8_t> codes(column.values.size());
    {
        nb::gil_scoped_release release;
        tx::date_formats(column.values.data(), column.values.size(), codes.data());
    }
    return nb::bytes(reinterpret_cast<const char*>(codes.data()), codes.size());
}

nb::tuple flag_scan(int check, nb::handle values) {
    if (check < 0 || check > 3) throw nb::value_error("check must be 0 (UTF-8), 1 (UUID), 2 (integer) or 3 (e-mail)");
    Column column = read_column(values);
    tx::FlagScan scan;
    {
        nb::gil_scoped_release release;
        scan = tx::flag_scan(static_cast<tx::Check>(check), column.values.data(), column.values.size());
    }
    return nb::make_tuple(scan.first_failure, index_list(scan.undecided));
}

nb::tuple case_scan(nb::handle values) {
    Column column = read_column(values);
    tx::CaseScan scan;
    {
        nb::gil_scoped_release release;
        scan = tx::case_scan(column.values.data(), column.values.size());
    }
    return nb::make_tuple(scan.first_not_upper, scan.first_not_lower, index_list(scan.undecided));
}

nb::tuple separator_rows(nb::handle values) {
    Column column = read_column(values);
    tx::SeparatorScan scan;
    {
        nb::gil_scoped_release release;
        scan = tx::separator_rows(column.values.data(), column.values.size());
    }
    nb::dict rows;
    for (const auto& [code, count] : scan.rows) rows[nb::int_(code)] = nb::int_(count);
    return nb::make_tuple(rows, index_list(scan.undecided));
}

using Mask = nb::ndarray<const bool, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The missing-value rule of pandas' isna for the cells whose type settles it
// without a look at the value's class hierarchy: None is missing, an exact
// float is missing when NaN, an exact str, int or bool never is.  Any other
// cell is undecided (-1).
int missing_by_type(PyObject* item) {
    if (item == Py_None) return 1;
    if (PyFloat_CheckExact(item)) return std::isnan(PyFloat_AS_DOUBLE(item)) ? 1 : 0;
    if (PyUnicode_CheckExact(item) || PyLong_CheckExact(item) || PyBool_Check(item)) return 0;
    return -1;
}

nb::object type_counts(nb::handle values, nb::object missing) {
    Py_ssize_t n = 0;
    PyObject* const* cells = object_cells(values, &n);
    if (!cells) throw nb::type_error("values must be a one-dimensional contiguous numpy array of objects");
    nb::object keep = nb::borrow(values);
    std::vector<const void*> types(static_cast<std::size_t>(n));
    if (missing.is_none()) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = cells[i] ? cells[i] : Py_None;  // numpy reads an empty cell as None
            const int absent = missing_by_type(item);
            if (absent < 0) return nb::none();  // the caller's isna decides this column
            types[static_cast<std::size_t>(i)] = absent ? nullptr : static_cast<const void*>(Py_TYPE(item));
        }
    } else {
        Mask mask = nb::cast<Mask>(missing);
        if (static_cast<std::size_t>(n) != mask.shape(0))
            throw nb::value_error("values and missing must have the same length");
        const bool* absent = mask.data();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = cells[i] ? cells[i] : Py_None;
            types[static_cast<std::size_t>(i)] = absent[i] ? nullptr : static_cast<const void*>(Py_TYPE(item));
        }
    }
    tx::TypeCounts counted;
    {
        nb::gil_scoped_release release;
        counted = tx::type_counts(types.data(), types.size());
    }
    nb::list found, first, counts;
    for (std::size_t k = 0; k < counted.types.size(); ++k) {
        PyObject* cell = cells[counted.first[k]] ? cells[counted.first[k]] : Py_None;
        if (static_cast<const void*>(Py_TYPE(cell)) != counted.types[k])
            throw std::runtime_error("the array's cells changed while their types were counted");
        found.append(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(cell))));
        first.append(counted.first[k]);
        counts.append(counted.counts[k]);
    }
    return nb::make_tuple(found, first, counts, counted.differing);
}

void bind(nb::module_& m) {
    m.def("date_formats", &date_formats, nb::arg("values"),
          "int8 code per value as bytes: the position of the first date layout that matches (0-8), 9 for none, "
          "10 for a missing value, -1 undecided.");
    m.def("flag_scan", &flag_scan, nb::arg("check"), nb::arg("values"),
          "(first failing row or len(values), undecided rows before it) for check 0 UTF-8, 1 UUID, 2 whole "
          "number, 3 e-mail.");
    m.def("case_scan", &case_scan, nb::arg("values"),
          "(first row not upper-case, first row not lower-case, undecided rows before both are found); "
          "missing values are skipped.");
    m.def("separator_rows", &separator_rows, nb::arg("values"),
          "({code point: rows holding it} for code points outside A-Z, a-z, 0-9, rows left undecided).");
    m.def("type_counts", &type_counts, nb::arg("values"), nb::arg("missing").none(),
          "(distinct types of the present cells in order of first appearance, first position of each, "
          "cells of each, present cells whose type is not the first present cell's).  missing is the "
          "column's isna mask, or None to judge None, float, int, bool and str cells alone; None comes "
          "back when another type needs the mask.");
}

const vexo::AreaRegistration registration{"text", "Per-value text checks of a column.", &bind};

}  // namespace
