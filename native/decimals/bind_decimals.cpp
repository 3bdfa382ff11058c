// Python bindings of the decimals area (vexo_lanthor._native.decimals).
//
// decimal_numbers reads a numpy object array under the GIL, cell by cell: a
// cell of exactly the given Decimal type is read from its text (str() of it,
// as float() of a Decimal reads it too), None and a float NaN are missing,
// and every other cell is left undecided for Python.
#include "common/object_cells.hpp"
#include "decimals/decimals.hpp"
#include "registry.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace nb = nanobind;

namespace {

namespace dc = vexo::decimals;

using Cells = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Integers = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Codes = nb::ndarray<std::int8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void decimal_numbers(nb::handle values, nb::handle decimal_type, Integers unscaled, Integers exponent,
                     Codes status) {
    std::size_t n = 0;
    PyObject* const* cells = vexo::contiguous_object_cells(values, &n);
    if (!cells) throw nb::type_error("values must be a one-dimensional, contiguous numpy array of objects");
    if (unscaled.shape(0) != n || exponent.shape(0) != n || status.shape(0) != n)
        throw std::invalid_argument("unscaled, exponent and status must have the length of values");
    nb::object keep = nb::borrow(values);
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(decimal_type.ptr());
    std::int64_t* u = unscaled.data();
    std::int64_t* e = exponent.data();
    std::int8_t* s = status.data();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* cell = cells[i] ? cells[i] : Py_None;  // numpy reads an empty cell as None
        u[i] = 0;
        e[i] = 0;
        if (cell == Py_None || (PyFloat_CheckExact(cell) && std::isnan(PyFloat_AS_DOUBLE(cell)))) {
            s[i] = dc::kMissing;
            continue;
        }
        if (Py_TYPE(cell) != type) {
            s[i] = dc::kUndecided;
            continue;
        }
        PyObject* text = PyObject_Str(cell);
        if (!text) throw nb::python_error();
        Py_ssize_t length = 0;
        const char* chars = PyUnicode_AsUTF8AndSize(text, &length);
        if (!chars) {
            Py_DECREF(text);
            throw nb::python_error();
        }
        s[i] = dc::parse_decimal(chars, static_cast<std::size_t>(length), &u[i], &e[i]);
        Py_DECREF(text);
    }
}

// The outputs take no implicit conversion: the answers would land in a converted copy and vanish with it.
void bind(nb::module_& m) {
    m.def("decimal_numbers", &decimal_numbers, nb::arg("values"), nb::arg("decimal_type"),
          nb::arg("unscaled").noconvert(), nb::arg("exponent").noconvert(), nb::arg("status").noconvert(),
          "Fills, per cell of a numpy object array, unscaled and exponent (int64: the cell is unscaled * "
          "10**exponent) and status (int8: 0 a number, 1 missing (None, float NaN), 2 a zero written with a "
          "minus sign, -1 undecided: another type, NaN, Infinity, more than 18 significant digits).");
}

const vexo::AreaRegistration registration{"decimals", "Decimal values read as exact integers and powers of ten.",
                                          &bind};

}  // namespace
