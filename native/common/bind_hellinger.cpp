// Python bindings of the Hellinger area (vexo_lanthor._native.hellinger): the
// two-member permutation test of the bias EDA pipeline's distance.
#include "common/hellinger.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace nb = nanobind;

namespace {

using Ints = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Doubles = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutDoubles = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using OutInts = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Preconditions shared by the kernels that take counts. parent_len and lc are divisors there, and
// lc <= n0 + n1 keeps the range of first counts non-empty: with n0 = 3 and n1 = 2, lc = 5 leaves
// only c = 3, while lc = 6 would give a lowest count of 4 above a highest of 3. parent_len is not
// compared with n0 + n1, as it only scales the parent's frequencies.
void check(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc) {
    if (n0 < 0 || n1 < 0 || parent_len <= 0 || lc <= 0 || lc > n0 + n1)
        throw std::invalid_argument(
            "two-member test: counts must not be negative, parent_len must be positive and 0 < lc <= n0 + n1");
}

double tail_probability(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc, double distance) {
    check(n0, n1, parent_len, lc);
    return vexo::hellinger::tail_probability(n0, n1, parent_len, lc, distance);
}

std::pair<double, std::int64_t> two_member_test(std::int64_t n0, std::int64_t n1, std::int64_t parent_len,
                                                std::int64_t lc, double distance, std::int64_t seed,
                                                std::int64_t trials) {
    check(n0, n1, parent_len, lc);
    if (trials < 0) throw std::invalid_argument("two-member test: trials must not be negative");
    const double p = vexo::hellinger::tail_probability(n0, n1, parent_len, lc, distance);
    // The draw uses the unrounded p that is returned beside it. The cast takes the seed modulo
    // 2^64, so negative seeds are valid and distinct: -1 becomes 2^64 - 1.
    return {p, vexo::hellinger::bernoulli_count(p, static_cast<std::uint64_t>(seed), trials)};
}

// Batch form of two_member_test with one trials value for all positions. Each position has its own
// seed and no state passes between them, so a result does not depend on its place in the batch.
// Empty arrays pass the checks and write nothing.
void two_member_tests(Ints n0, Ints n1, Ints parent_len, Ints lc, Doubles distance, Ints seed, std::int64_t trials,
                      OutDoubles tail, OutInts count) {
    const std::size_t n = n0.shape(0);
    if (n1.shape(0) != n || parent_len.shape(0) != n || lc.shape(0) != n || distance.shape(0) != n ||
        seed.shape(0) != n || tail.shape(0) != n || count.shape(0) != n)
        throw std::invalid_argument("two_member_tests: every array must have the same length");
    if (trials < 0) throw std::invalid_argument("two-member test: trials must not be negative");
    const std::int64_t *a = n0.data(), *b = n1.data(), *len = parent_len.data(), *size = lc.data();
    const std::int64_t* seeds = seed.data();
    const double* d = distance.data();
    // A separate pass ahead of the computation: one bad position raises while the GIL is still
    // held and before tail or count has been written, so the outputs are never left half filled.
    for (std::size_t i = 0; i < n; ++i) check(a[i], b[i], len[i], size[i]);
    double* p = tail.data();
    std::int64_t* c = count.data();
    nb::gil_scoped_release release;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = vexo::hellinger::tail_probability(a[i], b[i], len[i], size[i], d[i]);
        // Reads back the tail probability stored just above, so the two statements must keep this
        // order.
        c[i] = vexo::hellinger::bernoulli_count(p[i], static_cast<std::uint64_t>(seeds[i]), trials);
    }
}

double subset_distance(std::int64_t n0, std::int64_t n1, std::int64_t parent_len, std::int64_t lc, std::int64_t c) {
    check(n0, n1, parent_len, lc);
    return vexo::hellinger::subset_distance(n0, n1, parent_len, lc, c);
}

void bind(nb::module_& m) {
    m.def("tail_probability", &tail_probability, nb::arg("n0"), nb::arg("n1"), nb::arg("parent_len"), nb::arg("lc"),
          nb::arg("distance"),
          "P(distance of a random subset of lc elements of the two-member parent >= distance), the subset's "
          "first count hypergeometric over the parent's counts n0 and n1.");
    // p needs no range check: the kernel only compares uniforms in [0, 1) with it, so p <= 0 or
    // NaN counts none and p >= 1 counts every trial.
    m.def("bernoulli_count", [](double p, std::int64_t seed, std::int64_t trials) {
              if (trials < 0) throw std::invalid_argument("bernoulli_count: trials must not be negative");
              return vexo::hellinger::bernoulli_count(p, static_cast<std::uint64_t>(seed), trials);
          },
          nb::arg("p"), nb::arg("seed"), nb::arg("trials"),
          "How many of `trials` splitmix64 uniforms of `seed` lie below p: a Binomial(trials, p) draw.");
    m.def("two_member_test", &two_member_test, nb::arg("n0"), nb::arg("n1"), nb::arg("parent_len"), nb::arg("lc"),
          nb::arg("distance"), nb::arg("seed"), nb::arg("trials"),
          "(tail probability, Bernoulli count of it from seed) of one two-member test.");
    // Only the outputs are marked noconvert, because writes into a converted copy would not reach
    // the caller's arrays. The inputs are only read, so a converted copy of them serves as well.
    m.def("two_member_tests", &two_member_tests, nb::arg("n0"), nb::arg("n1"), nb::arg("parent_len"), nb::arg("lc"),
          nb::arg("distance"), nb::arg("seed"), nb::arg("trials"), nb::arg("tail").noconvert(),
          nb::arg("count").noconvert(),
          "two_member_test of every position of the int64 arrays n0, n1, parent_len, lc, seed and the float64 "
          "array distance, written into tail (float64) and count (int64).");
    m.def("subset_distance", &subset_distance, nb::arg("n0"), nb::arg("n1"), nb::arg("parent_len"), nb::arg("lc"),
          nb::arg("c"), "Hellinger distance of the parent's frequencies against a subset of first count c.");
}

const vexo::AreaRegistration registration{"hellinger", "Two-member Hellinger permutation test.", &bind};

}  // namespace
