// Python bindings of the per-segment statistics (vexo_lanthor._native.segstats).
#include "common/association.hpp"
#include "registry.hpp"
#include "segstats/segstats.hpp"

#include <nanobind/ndarray.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

// Inputs must be C-contiguous CPU arrays of const elements, so the kernels can walk them through a
// bare pointer with plain row-major indexing. The bindings below share one order: check every
// shape, take the raw pointers, release the GIL, then call the kernel, which receives sizes and
// pointers and no array objects.
template <class T, class Shape>
using In = nb::ndarray<const T, Shape, nb::c_contig, nb::device::cpu>;
// The element type is not const because the results are written straight into the caller's array.
// No binding here returns anything.
template <class T, class Shape>
using Out = nb::ndarray<T, Shape, nb::c_contig, nb::device::cpu>;

using Member = In<std::uint64_t, nb::ndim<1>>;

// Turns one mask row per set into one word per data row. With three sets whose masks at row r are
// 1, 0, 1, out[r] becomes 5 (bits 0 and 2). The other bindings take such words as their member
// argument.
void membership(In<std::uint8_t, nb::ndim<2>> masks, Out<std::uint64_t, nb::ndim<1>> out) {
    const std::size_t n_sets = masks.shape(0), n_rows = masks.shape(1);
    // A set is one bit of a 64-bit word, so more sets could not be represented.
    if (n_sets > vexo::segstats::kMaxSets) throw std::invalid_argument("at most 64 row sets per call");
    if (out.shape(0) != n_rows) throw std::invalid_argument("out must have one entry per row");
    const std::uint8_t* m = masks.data();
    std::uint64_t* o = out.data();
    // Everything that can throw or touch a Python object comes before this point. The lock is
    // taken back when the function returns.
    nb::gil_scoped_release release;
    vexo::segstats::membership(m, n_sets, n_rows, o);
}

// The kernels index their per-set tables by the member bits: a bit at or
// past n_sets would reach beyond them.
void check_sets(std::int64_t n_sets, const Member& member) {
    // Zero sets are accepted here; the bit test below then demands that every member word be zero.
    if (n_sets < 0 || static_cast<std::size_t>(n_sets) > vexo::segstats::kMaxSets)
        throw std::invalid_argument("n_sets must lie in [0, 64]");
    // Or-ing all the words together lets one shift test every row at once. With no rows it stays 0
    // and passes.
    std::uint64_t used = 0;
    const std::uint64_t* words = member.data();
    for (std::size_t r = 0; r < member.shape(0); ++r) used |= words[r];
    // The size test comes first because shifting a 64-bit word by 64 is undefined, and with 64
    // sets no bit can be out of range anyway. For n_sets = 3, used = 0b0111 shifts to 0 and
    // passes, while 0b1010 shifts to 1 and is refused.
    if (static_cast<std::size_t>(n_sets) < vexo::segstats::kMaxSets && (used >> n_sets) != 0)
        throw std::invalid_argument("member names a row set at or past n_sets");
}

// at + a * b, refusing table sizes that do not fit in a size.
std::size_t cells_after(std::size_t at, std::int64_t a, std::int64_t b) {
    // Callers rule out negative a and b beforehand: a negative product would turn into a huge size
    // in the cast below.
    std::int64_t product = 0;
    std::size_t total = 0;
    // The addition is tried only once the product is known to fit. For example, at = 8, a = 3, b =
    // 4 gives 20.
    if (__builtin_mul_overflow(a, b, &product) ||
        __builtin_add_overflow(at, static_cast<std::size_t>(product), &total))
        throw std::overflow_error("output table too large");
    return total;
}

void segment_pearson(Member member, std::int64_t n_sets, In<double, nb::ndim<2>> columns,
                     In<double, nb::ndim<1>> paired, Out<double, nb::ndim<3>> out) {
    check_sets(n_sets, member);
    const std::size_t n_rows = member.shape(0), n_features = columns.shape(0);
    // The kernel is told a single n_rows for all three inputs, so a shorter one would be read past
    // its end.
    if (columns.shape(1) != n_rows || paired.shape(0) != n_rows) throw std::invalid_argument("one value per row");
    if (out.shape(0) != static_cast<std::size_t>(n_sets) || out.shape(1) != n_features ||
        out.shape(2) != vexo::association::kPearsonFields)
        throw std::invalid_argument("out must be an [n_sets, n_features, 10] table");
    const std::uint64_t* mb = member.data();
    const double *c = columns.data(), *p = paired.data();
    double* o = out.data();
    nb::gil_scoped_release release;
    vexo::segstats::segment_pearson(mb, static_cast<std::size_t>(n_sets), n_rows, c, n_features, p, o);
}

void segment_code_counts(Member member, std::int64_t n_sets, In<std::int32_t, nb::ndim<2>> codes,
                         In<std::int64_t, nb::ndim<1>> n_codes, In<std::int32_t, nb::ndim<1>> paired,
                         std::int64_t n_paired, Out<std::int64_t, nb::ndim<2>> out) {
    check_sets(n_sets, member);
    const std::size_t n_rows = member.shape(0), n_features = codes.shape(0);
    if (codes.shape(1) != n_rows || paired.shape(0) != n_rows) throw std::invalid_argument("one code per row");
    // Also refuses a negative n_paired, which must happen before it is multiplied into the table
    // size below. Zero is allowed and gives a table without columns.
    if (n_codes.shape(0) != n_features || n_paired < 0) throw std::invalid_argument("one code count per feature");
    std::vector<std::int64_t> offsets(n_features);
    std::size_t cells = 0;
    for (std::size_t f = 0; f < n_features; ++f) {
        if (n_codes.data()[f] < 0) throw std::invalid_argument("code counts must not be negative");
        // The running total before a feature is added is where its block starts. With n_codes =
        // {2, 3} and n_paired = 4, the offsets are 0 and 8, and each set's row has 20 cells.
        offsets[f] = static_cast<std::int64_t>(cells);
        cells = cells_after(cells, n_codes.data()[f], n_paired);
    }
    if (out.shape(0) != static_cast<std::size_t>(n_sets) || out.shape(1) != cells)
        throw std::invalid_argument("out must be an [n_sets, sum(n_codes) * n_paired] table");
    const std::uint64_t* mb = member.data();
    const std::int32_t *c = codes.data(), *p = paired.data();
    const std::int64_t* k = n_codes.data();
    std::int64_t* o = out.data();
    nb::gil_scoped_release release;
    vexo::segstats::segment_code_counts(mb, static_cast<std::size_t>(n_sets), n_rows, c, n_features, k,
                                        offsets.data(), cells, p, n_paired, o);
}

// A [jobs, n_rows] block, or a single row (shape [1, n_rows]) shared by every job.
template <class T>
std::size_t stride_of(const In<T, nb::ndim<2>>& block, std::size_t n_jobs, std::size_t n_rows, const char* what) {
    if (block.shape(1) != n_rows) throw std::invalid_argument(std::string(what) + " needs one entry per row");
    // The result is what to add to the data pointer per job: a full row, or 0 so that every job
    // reads the same row. A single job with a single row matches here first, which makes no
    // difference as only job 0 exists.
    if (block.shape(0) == n_jobs) return n_rows;
    if (block.shape(0) == 1) return 0;
    throw std::invalid_argument(std::string(what) + " needs one row per job, or one shared row");
}

void segment_rank_sums(Member member, std::int64_t n_sets, In<std::int64_t, nb::ndim<2>> orders,
                       In<std::int32_t, nb::ndim<2>> ranks, In<std::int32_t, nb::ndim<2>> categories,
                       In<std::int64_t, nb::ndim<1>> n_categories, Out<double, nb::ndim<2>> u_out,
                       Out<std::int64_t, nb::ndim<2>> first_out) {
    check_sets(n_sets, member);
    const std::size_t n_rows = member.shape(0), n_jobs = n_categories.shape(0);
    // The struct only borrows: its pointers lead into the argument arrays and the local offset
    // vectors, so it must not outlive this call.
    vexo::segstats::RankJobs jobs{};
    jobs.n_jobs = n_jobs;
    jobs.orders = orders.data();
    jobs.orders_stride = stride_of(orders, n_jobs, n_rows, "orders");
    jobs.ranks = ranks.data();
    jobs.ranks_stride = stride_of(ranks, n_jobs, n_rows, "ranks");
    jobs.categories = categories.data();
    jobs.categories_stride = stride_of(categories, n_jobs, n_rows, "categories");
    jobs.n_categories = n_categories.data();
    std::vector<std::int64_t> u_offsets(n_jobs), c_offsets(n_jobs);
    std::size_t u_cells = 0, c_cells = 0;
    for (std::size_t f = 0; f < n_jobs; ++f) {
        // Each job takes k * k cells for the category pairs and k cells for the first rows. With k
        // = 2 then 3, u_offsets are 0 and 4 with 13 cells in all, and c_offsets are 0 and 2 with
        // 5.
        const std::int64_t k = n_categories.data()[f];
        if (k < 0) throw std::invalid_argument("category counts must not be negative");
        u_offsets[f] = static_cast<std::int64_t>(u_cells);
        c_offsets[f] = static_cast<std::int64_t>(c_cells);
        u_cells = cells_after(u_cells, k, k);
        // Multiplying by 1 reuses the overflow check for a plain sum.
        c_cells = cells_after(c_cells, k, 1);
    }
    jobs.u_offsets = u_offsets.data();
    jobs.u_cells = u_cells;
    jobs.c_offsets = c_offsets.data();
    jobs.c_cells = c_cells;
    if (u_out.shape(0) != static_cast<std::size_t>(n_sets) || u_out.shape(1) != u_cells ||
        first_out.shape(0) != static_cast<std::size_t>(n_sets) || first_out.shape(1) != c_cells)
        throw std::invalid_argument("u_out must be [n_sets, sum(k * k)] and first_out [n_sets, sum(k)]");
    // Orders hold row indices, so each must lie in [0, n_rows) before the kernel runs. A stride of
    // 0 means one shared row, which is checked once instead of once per job.
    for (std::size_t f = 0; f < (jobs.orders_stride ? n_jobs : 1); ++f) {
        const std::int64_t* o = jobs.orders + f * jobs.orders_stride;
        for (std::size_t i = 0; i < n_rows; ++i)
            if (o[i] < 0 || static_cast<std::size_t>(o[i]) >= n_rows) throw std::out_of_range("order out of range");
    }
    const std::uint64_t* mb = member.data();
    double* u = u_out.data();
    std::int64_t* first = first_out.data();
    nb::gil_scoped_release release;
    vexo::segstats::segment_rank_sums(mb, static_cast<std::size_t>(n_sets), n_rows, jobs, u, first);
}

// The out arrays take no implicit conversion: results written into a
// converted copy would vanish with it.
void bind(nb::module_& m) {
    // The inputs may still be converted: a temporary copy serves as well for data that is only
    // read.
    m.def("membership", &membership, nb::arg("masks"), nb::arg("out").noconvert(),
          "out[r]: bit s set when masks[s, r] is non-zero (at most 64 sets).");
    m.def("segment_pearson", &segment_pearson, nb::arg("member"), nb::arg("n_sets"), nb::arg("columns"),
          nb::arg("paired"), nb::arg("out").noconvert(),
          "Per row set and feature: n, means, centred sums and extremes of (column, paired).");
    m.def("segment_code_counts", &segment_code_counts, nb::arg("member"), nb::arg("n_sets"), nb::arg("codes"),
          nb::arg("n_codes"), nb::arg("paired"), nb::arg("n_paired"), nb::arg("out").noconvert(),
          "Per row set: every feature's code x paired-code counts, laid end to end.");
    m.def("segment_rank_sums", &segment_rank_sums, nb::arg("member"), nb::arg("n_sets"), nb::arg("orders"),
          nb::arg("ranks"), nb::arg("categories"), nb::arg("n_categories"), nb::arg("u_out").noconvert(),
          nb::arg("first_out").noconvert(),
          "Per row set and job: Mann-Whitney U of every pair of categories and each category's first row.");
}

// A namespace-scope object, so its constructor runs during static initialisation. It is handed the
// address of bind, which nothing here calls directly.
const vexo::AreaRegistration registration{"segstats", "Masked per-segment association sums of the pipeline steps.",
                                          &bind};

}  // namespace
