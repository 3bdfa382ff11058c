// Python bindings of the dates area (vexo_lanthor._native.dates).
//
// date_days reads a numpy object array under the GIL, cell by cell: a cell
// of exactly datetime.date gives its days since 1970-01-01, None and a float
// NaN are missing, and every other cell is left undecided for Python.
#include "common/object_cells.hpp"
#include "dates/dates.hpp"
#include "registry.hpp"

#include <Python.h>
#include <datetime.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace nb = nanobind;

namespace {

namespace dt = vexo::dates;

using Integers = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Codes = nb::ndarray<std::int8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

PyObject* const* object_cells(nb::handle values, std::size_t* n) {
    PyObject* const* cells = vexo::contiguous_object_cells(values, n);
    if (!cells) throw nb::type_error("values must be a one-dimensional, contiguous numpy array of objects");
    return cells;
}

void date_days(nb::handle values, Integers days, Codes status) {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw nb::python_error();
    }
    std::size_t n = 0;
    PyObject* const* cells = object_cells(values, &n);
    if (days.shape(0) != n || status.shape(0) != n)
        throw std::invalid_argument("days and status must have the length of values");
    nb::object keep = nb::borrow(values);
    std::int64_t* out = days.data();
    std::int8_t* s = status.data();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* cell = cells[i] ? cells[i] : Py_None;  // numpy reads an empty cell as None
        out[i] = 0;
        if (cell == Py_None || (PyFloat_CheckExact(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)))) {
            s[i] = dt::kMissing;
        } else if (Py_TYPE(cell) == PyDateTimeAPI->DateType) {
            out[i] = dt::civil_days(PyDateTime_GET_YEAR(cell), PyDateTime_GET_MONTH(cell), PyDateTime_GET_DAY(cell));
            s[i] = dt::kDate;
        } else {
            s[i] = dt::kUndecided;
        }
    }
}

// The outputs take no implicit conversion: the answers would land in a converted copy and vanish with it.
void bind(nb::module_& m) {
    m.def("date_days", &date_days, nb::arg("values"), nb::arg("days").noconvert(), nb::arg("status").noconvert(),
          "Fills, per cell of a numpy object array, days (int64: days since 1970-01-01 of a datetime.date) and "
          "status (int8: 0 a date, 1 missing (None, float NaN), -1 undecided: any other object).");
}

const vexo::AreaRegistration registration{"dates", "Calendar dates read as days since 1970-01-01.", &bind};

}  // namespace
