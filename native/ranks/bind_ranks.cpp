// Python bindings of the ranks area (vexo_lanthor._native.ranks).
#include "ranks/ranks.hpp"
#include "registry.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <stdexcept>

namespace nb = nanobind;

namespace {

using Keys = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Integers = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// For keys {30, 10, 30} this fills ranks with {1, 0, 1} and first[0, 2) with {1, 0}, and returns
// 2; first[2] keeps its old value.
std::size_t integer_ranks(Keys keys, Integers ranks, Integers first) {
    const std::size_t n = keys.shape(0);
    // The kernel writes through bare pointers without bounds checks. first needs all n places
    // because every key may be distinct.
    if (ranks.shape(0) != n || first.shape(0) != n)
        throw std::invalid_argument("ranks and first must have the length of keys");
    const std::uint64_t* k = keys.data();
    std::int64_t* r = ranks.data();
    std::int64_t* f = first.data();
    // From here on only raw memory is touched, no Python object. The lock is taken back on return,
    // also when an allocation in the kernel throws.
    nb::gil_scoped_release release;
    return vexo::ranks::integer_ranks(k, n, r, f);
}

// The outputs take no implicit conversion: the answers would land in a converted copy and vanish with it.
void bind(nb::module_& m) {
    // keys may be converted, as it is only read.
    m.def("integer_ranks", &integer_ranks, nb::arg("keys"), nb::arg("ranks").noconvert(),
          nb::arg("first").noconvert(),
          "Fills ranks (int64, per key: the rank of its value among the distinct keys) and first[0, d) (int64, "
          "per distinct key by rank: the position of its first occurrence) for uint64 keys; returns d.");
}

const vexo::AreaRegistration registration{"ranks", "Ranks of integers among their distinct values.", &bind};

}  // namespace
