// Python bindings of the checksum area (vexo_lanthor._native.checksum).
//
// A RowHasher collects a table's columns, already converted to the form the
// kernel renders (see checksum.hpp), and keeps every buffer alive until
// `total` runs the kernel without the GIL.
#include "checksum/checksum.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

namespace cs = vexo::checksum;

template <class T>
using Vector = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Mask = std::optional<Vector<std::uint8_t>>;

class RowHasher {
public:
    explicit RowHasher(std::size_t rows) : rows_(rows) {}

    void add_float(Vector<double> values, Mask missing) { add_values(cs::Kind::Float, values, missing); }
    void add_int(Vector<std::int64_t> values, Mask missing) { add_values(cs::Kind::Int, values, missing); }
    void add_uint(Vector<std::uint64_t> values, Mask missing) { add_values(cs::Kind::UInt, values, missing); }
    void add_bool(Vector<std::uint8_t> values, Mask missing) { add_values(cs::Kind::Bool, values, missing); }

    void add_text(nb::bytes text, Vector<std::int64_t> offsets, std::optional<Vector<std::int64_t>> codes) {
        const std::size_t entries = offsets.shape(0);
        if (entries == 0) throw std::invalid_argument("offsets must hold at least one entry");
        const std::size_t texts = entries - 1;
        const std::int64_t* off = offsets.data();
        if (off[0] < 0 || static_cast<std::size_t>(off[texts]) > text.size())
            throw std::invalid_argument("offsets must lie within the text");
        for (std::size_t j = 0; j < texts; ++j)
            if (off[j + 1] < off[j]) throw std::invalid_argument("offsets must not decrease");
        cs::Column column;
        column.kind = cs::Kind::Text;
        column.text = text.c_str();
        column.offsets = off;
        column.texts = texts;
        if (codes) {
            check_rows(codes->shape(0));
            const std::int64_t* c = codes->data();
            for (std::size_t i = 0; i < rows_; ++i)
                if (c[i] < 0 || static_cast<std::size_t>(c[i]) >= texts)
                    throw std::invalid_argument("text codes must index the texts");
            column.codes = c;
            arrays_.emplace_back(*codes);
        } else if (texts != rows_) {
            throw std::invalid_argument("without codes there must be one text per row");
        }
        texts_.push_back(text);
        arrays_.emplace_back(offsets);
        columns_.push_back(column);
    }

    nb::tuple total() {
        // The kernel works on a copy: without the GIL another thread may add a
        // column meanwhile, and columns_ must not grow under the kernel's feet.
        // The buffers stay alive, as arrays_ and texts_ only ever grow.
        const std::vector<cs::Column> columns = columns_;
        cs::Digest128 sum;
        {
            nb::gil_scoped_release release;
            sum = cs::sum_row_hashes(columns, rows_);
        }
        return nb::make_tuple(sum.hi, sum.lo);
    }

private:
    template <class T>
    void add_values(cs::Kind kind, const Vector<T>& values, const Mask& missing) {
        check_rows(values.shape(0));
        cs::Column column;
        column.kind = kind;
        column.values = values.data();
        arrays_.emplace_back(values);
        if (missing) {
            check_rows(missing->shape(0));
            column.missing = missing->data();
            arrays_.emplace_back(*missing);
        }
        columns_.push_back(column);
    }

    void check_rows(std::size_t size) const {
        if (size != rows_) throw std::invalid_argument("every column must have one entry per row");
    }

    std::size_t rows_;
    std::vector<cs::Column> columns_;
    // The buffers the columns point into, kept alive until the hasher goes.
    std::vector<nb::ndarray<>> arrays_;
    std::vector<nb::bytes> texts_;
};

nb::tuple md5(nb::bytes data) {
    const cs::Digest128 d = cs::md5(reinterpret_cast<const unsigned char*>(data.c_str()), data.size());
    return nb::make_tuple(d.hi, d.lo);
}

std::string format_float(double value) {
    char buffer[32];
    return std::string(buffer, cs::format_float(value, buffer));
}

void bind(nb::module_& m) {
    nb::class_<RowHasher>(m, "RowHasher",
                          "Collects the columns of a table and sums the MD5 values of its row texts modulo 2**128.")
        .def(nb::init<std::size_t>(), nb::arg("rows"))
        .def("add_float", &RowHasher::add_float, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             "Append a float64 column, rendered as Python's repr.")
        .def("add_int", &RowHasher::add_int, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             "Append an int64 column, rendered in decimal.")
        .def("add_uint", &RowHasher::add_uint, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             "Append a uint64 column, rendered in decimal.")
        .def("add_bool", &RowHasher::add_bool, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             "Append a boolean column given as uint8, rendered as True or False.")
        .def("add_text", &RowHasher::add_text, nb::arg("text"), nb::arg("offsets"),
             nb::arg("codes").none() = nb::none(),
             "Append a column of ready-made UTF-8 texts: cell i is text codes[i] (text i without codes), "
             "text j being text[offsets[j]:offsets[j + 1]].")
        .def("total", &RowHasher::total, "(high, low) 64-bit halves of the sum of the row hashes modulo 2**128.");
    m.def("md5", &md5, nb::arg("data"), "MD5 digest of data as (high, low) 64-bit halves of a big-endian number.");
    m.def("format_float", &format_float, nb::arg("value"), "Python's repr of a float, as the kernel renders it.");
}

const vexo::AreaRegistration registration{"checksum", "Order-independent row checksums of tables.", &bind};

}  // namespace
