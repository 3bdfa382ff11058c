// Python bindings of the digest area (vexo_lanthor._native.digest).
#include "common/object_cells.hpp"
#include "digest/column_digest.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace nb = nanobind;

namespace {

using Words = nb::ndarray<nb::ro, nb::ndim<2>, nb::device::cpu>;
using Hashes = nb::ndarray<nb::numpy, std::uint64_t, nb::ndim<1>>;

Hashes column_hashes(Words words) {
    const auto type = words.dtype();
    const int width = type.bits / 8;
    if (type.code != static_cast<std::uint8_t>(nb::dlpack::dtype_code::UInt) || type.lanes != 1 ||
        (width != 1 && width != 2 && width != 4 && width != 8))
        throw std::invalid_argument("column_hashes takes unsigned words of 1, 2, 4 or 8 bytes");
    const std::size_t columns = words.shape(0), rows = words.shape(1);
    auto* out = new std::uint64_t[columns > 0 ? columns : 1];
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<std::uint64_t*>(p); });
    {
        nb::gil_scoped_release release;
        vexo::digest::column_hashes(static_cast<const unsigned char*>(words.data()), columns, rows,
                                    static_cast<std::ptrdiff_t>(words.stride(0)) * width,
                                    static_cast<std::ptrdiff_t>(words.stride(1)) * width, width, out);
    }
    return Hashes(out, {columns}, owner);
}

// One hash per cell of a one-dimensional contiguous numpy array of objects, under the GIL (the cells are
// read in place and nothing is called); None where a cell is none of the kinds the contract names, or
// where the array is no such array.
nb::object text_hashes(nb::handle cells, nb::handle missing) {
    namespace dg = vexo::digest;
    std::size_t n = 0;
    PyObject* const* cell = vexo::contiguous_object_cells(cells, &n);
    if (!cell) return nb::none();
    auto* out = new std::uint64_t[n > 0 ? n : 1];
    nb::capsule owner(out, [](void* p) noexcept { delete[] static_cast<std::uint64_t*>(p); });
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* item = cell[i] ? cell[i] : Py_None;  // numpy reads an empty cell as None
        // A subclass of str or float (numpy's) by its value, as pandas hashes it: equal to its plain text or
        // number, it hashes alike.
        if (PyUnicode_Check(item)) {
            const int kind = PyUnicode_KIND(item);
            dg::column_hashes(static_cast<const unsigned char*>(PyUnicode_DATA(item)), 1,
                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)), 0, kind, kind, out + i);
        } else if (item == Py_None) {
            out[i] = dg::kNone;
        } else if (item == missing.ptr()) {
            out[i] = dg::kMissing;
        } else if (PyFloat_Check(item)) {
            const double value = PyFloat_AS_DOUBLE(item);
            std::uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            out[i] = std::isnan(value) ? dg::kNaN : dg::fmix64(bits ^ dg::kFloat);
        } else {
            return nb::none();
        }
    }
    return nb::cast(Hashes(out, {n}, owner));
}

void bind(nb::module_& m) {
    m.def("text_hashes", &text_hashes, nb::arg("cells"), nb::arg("missing"),
          "One hash per cell of a 1-D contiguous object array of texts, None, floats and the missing mark, "
          "or None for any other array.");
    m.def("column_hashes", &column_hashes, nb::arg("words"),
          "The 64-bit hash of each row of a 2-D array of unsigned words (a column of a table each).");
}

const vexo::AreaRegistration registration{"digest", "Digests of number columns, in their buffers' order.", &bind};

}  // namespace
