// Python bindings of the digest area (vexo_lanthor._native.digest).
#include "digest/column_digest.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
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

void bind(nb::module_& m) {
    m.def("column_hashes", &column_hashes, nb::arg("words"),
          "The 64-bit hash of each row of a 2-D array of unsigned words (a column of a table each).");
}

const vexo::AreaRegistration registration{"digest", "Digests of number columns, in their buffers' order.", &bind};

}  // namespace
