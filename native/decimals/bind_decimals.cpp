// Python bindings of the decimals area (vexo_lanthor._native.decimals).
//
// decimal_numbers reads a numpy object array under the GIL, cell by cell: a
// cell of exactly the given Decimal type is read from its coefficient and
// exponent in place (see DecimalObject below) or, where that layout is not
// the interpreter's, from its text (str() of it, as float() of a Decimal
// reads it too); None, a float NaN and a NaN decimal are missing, and every
// other cell is left undecided for Python.
#include "common/object_cells.hpp"
#include "decimals/decimals.hpp"
#include "registry.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace nb = nanobind;

namespace {

namespace dc = vexo::decimals;

using Cells = nb::ndarray<nb::ro, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Integers = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Codes = nb::ndarray<std::int8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// The C decimal type keeps each value as libmpdec's number inside the object: flags (sign, infinity, NaN),
// the exponent, the count of digits and words, and the coefficient in words of 19 decimal digits, lowest
// first.  Reading those costs a few loads where str() of the cell builds and parses a text (most of the
// column's read); the layout is no public interface, so it is used only for a type that passes the probes
// of layout_is_known, and otherwise every cell is read from its text.
struct MpdNumber {
    std::uint8_t flags;
    Py_ssize_t exp;
    Py_ssize_t digits;
    Py_ssize_t len;
    Py_ssize_t alloc;
    const std::uint64_t* data;
};

struct DecimalObject {
    PyObject_HEAD
    Py_hash_t hash;
    MpdNumber number;
};

constexpr std::uint8_t kNegative = 1, kInfinite = 2, kNan = 4, kSignalingNan = 8;
constexpr std::uint64_t kLargest = 999999999999999999ULL;  // 18 digits: the widest coefficient int64 holds
constexpr Py_ssize_t kExponentBound = 1000000000;

// The cell's number from its fields, with the answers of the text reading (a NaN is missing here, as the
// Python side reads it; an exponent past +-10**9 is left undecided, as the Python side refuses it).
std::int8_t read_fields(PyObject* cell, std::int64_t* unscaled, std::int64_t* exponent) {
    const MpdNumber& number = reinterpret_cast<const DecimalObject*>(cell)->number;
    if (number.flags & (kNan | kSignalingNan)) return dc::kMissing;
    if (number.flags & kInfinite) return dc::kUndecided;
    if (number.len != 1 || number.data == nullptr || number.data[0] > kLargest) return dc::kUndecided;
    if (number.exp > kExponentBound || number.exp < -kExponentBound) return dc::kUndecided;
    const auto coefficient = static_cast<std::int64_t>(number.data[0]);
    const bool negative = (number.flags & kNegative) != 0;
    *unscaled = negative ? -coefficient : coefficient;
    *exponent = number.exp;
    return (negative && coefficient == 0) ? dc::kNegativeZero : dc::kNumber;
}

std::int8_t read_text(PyObject* cell, std::int64_t* unscaled, std::int64_t* exponent) {
    PyObject* text = PyObject_Str(cell);
    if (!text) throw nb::python_error();
    Py_ssize_t length = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(text, &length);
    if (!chars) {
        Py_DECREF(text);
        throw nb::python_error();
    }
    std::int8_t status = dc::parse_decimal(chars, static_cast<std::size_t>(length), unscaled, exponent);
    Py_DECREF(text);
    if (status == dc::kNumber || status == dc::kNegativeZero) {
        if (*exponent > kExponentBound || *exponent < -kExponentBound) return dc::kUndecided;
    }
    return status;
}

// Whether cells of ``type`` have the layout of DecimalObject: the type is at least that large, is no
// subclass someone wrote, and a probe of each kind of value (signs, zeros, exponents, 18 and 19 digits,
// several words, NaNs, infinities, a huge exponent) reads from its fields what its text says.
bool layout_is_known(PyTypeObject* type) {
    if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(DecimalObject)) || type->tp_itemsize != 0)
        return false;
    static const char* const probes[] = {"0", "-0.00", "12.34", "-2.5E-7", "1E+5", "0E-4", "7",
                                         "-999999999999999999", "999999999999999999", "1234567890123456789",
                                         "0.000123456789012345678", "-12345678901234567890123", "NaN",
                                         "-sNaN", "Infinity", "-Infinity", "1E-999999999", "3E+1000000001"};
    nb::handle decimal(reinterpret_cast<PyObject*>(type));
    for (const char* probe : probes) {
        nb::object value;
        try {
            value = decimal(nb::str(probe));
        } catch (const nb::python_error&) {
            return false;
        }
        if (Py_TYPE(value.ptr()) != type) return false;
        std::int64_t field_unscaled = 0, field_exponent = 0, text_unscaled = 0, text_exponent = 0;
        const std::int8_t by_fields = read_fields(value.ptr(), &field_unscaled, &field_exponent);
        std::int8_t by_text = read_text(value.ptr(), &text_unscaled, &text_exponent);
        if (by_text == dc::kUndecided) {
            // The text leaves NaNs to Python, which reads them as missing.
            const bool nan = std::string_view(probe).find("NaN") != std::string_view::npos;
            if (nan) by_text = dc::kMissing;
        }
        if (by_fields != by_text) return false;
        if (by_fields == dc::kNumber || by_fields == dc::kNegativeZero) {
            if (field_unscaled != text_unscaled || field_exponent != text_exponent) return false;
        }
    }
    return true;
}

// The last type probed and what its probes said (read under the GIL).  The type is held by a strong
// reference: a type freed while only its address was kept could be followed by another at that address,
// which would then be trusted with the first one's answer.  The one reference is never given back at exit.
PyTypeObject* probed_type = nullptr;
bool probed_known = false;

bool fields_readable(PyTypeObject* type) {
    if (type != probed_type) {
        const bool known = layout_is_known(type);
        Py_INCREF(type);
        PyTypeObject* const released = probed_type;
        probed_type = type;
        probed_known = known;
        Py_XDECREF(released);
    }
    return probed_known;
}

void decimal_numbers(nb::handle values, nb::handle decimal_type, Integers unscaled, Integers exponent,
                     Codes status, bool by_text) {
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
    const bool by_fields = !by_text && fields_readable(type);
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
        s[i] = by_fields ? read_fields(cell, &u[i], &e[i]) : read_text(cell, &u[i], &e[i]);
    }
}

// The outputs take no implicit conversion: the answers would land in a converted copy and vanish with it.
void bind(nb::module_& m) {
    m.def(
        "decimal_fields_readable",
        [](nb::handle decimal_type) {
            if (!PyType_Check(decimal_type.ptr())) throw nb::type_error("decimal_type must be a type");
            return fields_readable(reinterpret_cast<PyTypeObject*>(decimal_type.ptr()));
        },
        nb::arg("decimal_type"),
        "Whether decimal_numbers reads cells of decimal_type from their fields in place (else from their text).");
    m.def("decimal_numbers", &decimal_numbers, nb::arg("values"), nb::arg("decimal_type"),
          nb::arg("unscaled").noconvert(), nb::arg("exponent").noconvert(), nb::arg("status").noconvert(),
          nb::arg("by_text") = false,
          "Fills, per cell of a numpy object array, unscaled and exponent (int64: the cell is unscaled * "
          "10**exponent) and status (int8: 0 a number, 1 missing (None, float NaN, a NaN decimal where its "
          "fields are read), 2 a zero written with a minus sign, -1 undecided: another type, Infinity, more "
          "than 18 significant digits, an exponent past +-10**9).  by_text: read every cell from its text, as "
          "where the interpreter's decimal layout is not the known one.");
}

const vexo::AreaRegistration registration{"decimals", "Decimal values read as exact integers and powers of ten.",
                                          &bind};

}  // namespace
