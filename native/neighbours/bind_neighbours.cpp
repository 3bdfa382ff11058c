// Python bindings of the neighbours area (vexo_lanthor._native.neighbours).
#include "registry.hpp"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace nb = nanobind;

namespace {

using Times = nb::ndarray<const std::int32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Preds = nb::ndarray<const std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Row64 = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Row32 = nb::ndarray<const std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Totals = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Flags = nb::ndarray<std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// Rows are in the order of their times: threshold c's left side is the leading run of rows whose time is at
// most c, its right side the rest.  A row's side value takes the predictions of the first k entries of its
// list that are on its side (left: entry time at most c; right: entry time above c).  Rows whose list holds
// fewer than k side entries are flagged for the caller, which looks them up by their distances.
void side_totals(Times left_times, Times right_times, Preds preds, Row64 own, Row32 row_times, std::int64_t count,
                 std::int64_t k, Totals totals, Flags short_rows) {
    const std::size_t m = left_times.shape(0), w = left_times.shape(1);
    if (right_times.shape(0) != m || right_times.shape(1) != w || preds.shape(0) != m || preds.shape(1) != w ||
        own.shape(0) != m || row_times.shape(0) != m)
        throw std::invalid_argument("the entry tables and row arrays must share their shapes");
    if (count < 0 || k < 1) throw std::invalid_argument("count must not be negative and k must be positive");
    if (totals.shape(0) != 2 || totals.shape(1) != static_cast<std::size_t>(count) || short_rows.shape(0) != 2 ||
        short_rows.shape(1) != static_cast<std::size_t>(count) || short_rows.shape(2) != m)
        throw std::invalid_argument("totals must be [2, count] and short_rows [2, count, rows]");
    const std::int32_t* lt = left_times.data();
    const std::int32_t* rt = right_times.data();
    const std::int64_t* p = preds.data();
    const std::int64_t* o = own.data();
    const std::int32_t* t = row_times.data();
    std::int64_t* out = totals.data();
    std::uint8_t* flags = short_rows.data();
    nb::gil_scoped_release release;
    std::size_t cut = 0;
    for (std::int64_t c = 0; c < count; ++c) {
        while (cut < m && t[cut] <= c) ++cut;
        std::int64_t left_total = 0, right_total = 0;
        std::uint8_t* left_flags = flags + static_cast<std::size_t>(c) * m;
        std::uint8_t* right_flags = flags + (static_cast<std::size_t>(count) + c) * m;
        for (std::size_t r = 0; r < m; ++r) {
            const bool left = r < cut;
            const std::int32_t* times = (left ? lt : rt) + r * w;
            const std::int64_t* pr = p + r * w;
            std::int64_t taken = 0, sum = 0;
            for (std::size_t j = 0; j < w && taken < k; ++j) {
                const bool inside = left ? times[j] <= c : times[j] > c;
                if (inside) {
                    ++taken;
                    sum += pr[j];
                }
            }
            std::uint8_t* flag = left ? left_flags : right_flags;
            if (taken >= k) {
                (left ? left_total : right_total) += std::llabs(o[r] - sum);
                flag[r] = 0;
            } else {
                flag[r] = 1;
            }
            (left ? right_flags : left_flags)[r] = 0;
        }
        out[c] = left_total;
        out[count + c] = right_total;
    }
}

void bind(nb::module_& m) {
    m.def("side_totals", &side_totals, nb::arg("left_times"), nb::arg("right_times"), nb::arg("preds"),
          nb::arg("own"), nb::arg("row_times"), nb::arg("count"), nb::arg("k"), nb::arg("totals").noconvert(),
          nb::arg("short_rows").noconvert(),
          "For every threshold c < count: totals[0|1, c] = the sum over the left|right side rows whose list holds "
          "k side entries of |own - the predictions of their first k side entries|; short_rows[0|1, c, r] = 1 "
          "for the side's rows whose list holds fewer.");
}

const vexo::AreaRegistration registration{"neighbours", "Side totals of nearest-neighbour lists.", &bind};

}  // namespace
