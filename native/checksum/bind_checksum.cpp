// Python bindings of the checksum area (vexo_lanthor._native.checksum).
//
// A RowHasher collects a table's columns, already converted to the form the
// kernel renders (see checksum.hpp), and keeps every buffer alive until
// `total` runs the kernel without the GIL.  One call may hand over a whole
// block of same-typed columns as a (columns, rows) array, placed at the
// table positions given: a table of 100,000 narrow columns then costs a
// handful of calls rather than one per column.
#include "checksum/checksum.hpp"
#include "registry.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace {

namespace cs = vexo::checksum;

// One column (rows,) or a block of columns (columns, rows), row-major.
template <class T>
using Cells = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;
using Mask = std::optional<Cells<std::uint8_t>>;
using Positions = std::optional<nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>>;

class RowHasher {
public:
    explicit RowHasher(std::size_t rows) : rows_(rows) {}

    void add_float(Cells<double> values, Mask missing, Positions positions) {
        add_values(cs::Kind::Float, values, missing, positions);
    }
    void add_int(Cells<std::int64_t> values, Mask missing, Positions positions) {
        add_values(cs::Kind::Int, values, missing, positions);
    }
    void add_uint(Cells<std::uint64_t> values, Mask missing, Positions positions) {
        add_values(cs::Kind::UInt, values, missing, positions);
    }
    void add_bool(Cells<std::uint8_t> values, Mask missing, Positions positions) {
        add_values(cs::Kind::Bool, values, missing, positions);
    }

    void add_time(Cells<std::int64_t> values, std::int64_t step, std::optional<Cells<std::int64_t>> zone,
                  Positions positions) {
        check_step(step);
        if (zone && (zone->ndim() != values.ndim() || column_count(*zone, positions) != column_count(values, positions)))
            throw std::invalid_argument("zone must have the shape of values");
        add_values(cs::Kind::Time, values, std::nullopt, positions, step, zone ? zone->data() : nullptr);
        if (zone) arrays_.emplace_back(*zone);
    }
    void add_duration(Cells<std::int64_t> values, std::int64_t step, Positions positions) {
        check_step(step);
        add_values(cs::Kind::Duration, values, std::nullopt, positions, step);
    }

    void add_text(nb::bytes text, Cells<std::int64_t> offsets, std::optional<Cells<std::int64_t>> codes,
                  Positions positions) {
        if (offsets.ndim() != 1) throw std::invalid_argument("offsets must be one-dimensional");
        const std::size_t entries = offsets.shape(0);
        if (entries == 0) throw std::invalid_argument("offsets must hold at least one entry");
        const std::size_t texts = entries - 1;
        const std::int64_t* off = offsets.data();
        if (off[0] < 0 || static_cast<std::size_t>(off[texts]) > text.size())
            throw std::invalid_argument("offsets must lie within the text");
        for (std::size_t j = 0; j < texts; ++j)
            if (off[j + 1] < off[j]) throw std::invalid_argument("offsets must not decrease");
        std::size_t count = positions ? positions->shape(0) : 1;
        if (codes) count = column_count(*codes, positions);
        std::vector<cs::Column> block(count);
        for (std::size_t c = 0; c < count; ++c) {
            cs::Column& column = block[c];
            column.kind = cs::Kind::Text;
            column.text = text.c_str();
            column.offsets = off;
            column.texts = texts;
        }
        if (codes) {
            const std::int64_t* all = codes->data();
            for (std::size_t i = 0; i < count * rows_; ++i)
                if (all[i] < 0 || static_cast<std::size_t>(all[i]) >= texts)
                    throw std::invalid_argument("text codes must index the texts");
            for (std::size_t c = 0; c < count; ++c) block[c].codes = all + c * rows_;
            arrays_.emplace_back(*codes);
        } else {
            // Without codes, column c holds texts c * rows .. (c + 1) * rows - 1.
            if (texts != count * rows_) throw std::invalid_argument("without codes there must be one text per cell");
            for (std::size_t c = 0; c < count; ++c) block[c].offsets = off + c * rows_;
        }
        texts_.push_back(text);
        arrays_.emplace_back(offsets);
        place(block, positions);
    }

    nb::tuple total() {
        // The kernel works on a copy: without the GIL another thread may add a
        // column meanwhile, and the slots must not change under the kernel's
        // feet.  The buffers stay alive, as arrays_ and texts_ only ever grow.
        std::vector<cs::Column> columns;
        columns.reserve(slots_.size());
        for (std::size_t j = 0; j < slots_.size(); ++j) {
            if (!slots_[j]) throw std::invalid_argument("no column was added at position " + std::to_string(j));
            columns.push_back(*slots_[j]);
        }
        cs::Digest128 sum;
        {
            nb::gil_scoped_release release;
            sum = cs::sum_row_hashes(columns, rows_);
        }
        return nb::make_tuple(sum.hi, sum.lo);
    }

private:
    template <class T>
    std::size_t column_count(const Cells<T>& cells, const Positions& positions) const {
        if (cells.ndim() != 1 && cells.ndim() != 2)
            throw std::invalid_argument("columns must be given as (rows,) or (columns, rows)");
        const std::size_t count = cells.ndim() == 2 ? cells.shape(0) : 1;
        if (cells.shape(cells.ndim() - 1) != rows_)
            throw std::invalid_argument("every column must have one entry per row");
        if (positions && positions->shape(0) != count)
            throw std::invalid_argument("positions must name one table position per column");
        return count;
    }

    static void check_step(std::int64_t step) {
        if (step != 1 && step != 1000 && step != 1000000 && step != 1000000000)
            throw std::invalid_argument("step must be 1, 1000, 1000000 or 1000000000 units per second");
    }

    template <class T>
    void add_values(cs::Kind kind, const Cells<T>& values, const Mask& missing, const Positions& positions,
                    std::int64_t step = 1, const std::int64_t* zone = nullptr) {
        const std::size_t count = column_count(values, positions);
        if (missing && (missing->ndim() != values.ndim() || column_count(*missing, positions) != count))
            throw std::invalid_argument("missing must have the shape of values");
        std::vector<cs::Column> block(count);
        for (std::size_t c = 0; c < count; ++c) {
            block[c].kind = kind;
            block[c].values = values.data() + c * rows_;
            if (missing) block[c].missing = missing->data() + c * rows_;
            block[c].step = step;
            if (zone) block[c].zone = zone + c * rows_;
        }
        arrays_.emplace_back(values);
        if (missing) arrays_.emplace_back(*missing);
        place(block, positions);
    }

    // Puts the columns at their table positions, or after the last slot
    // without positions.  A position may be filled once.
    void place(const std::vector<cs::Column>& block, const Positions& positions) {
        if (!positions) {
            for (const cs::Column& column : block) slots_.emplace_back(column);
            return;
        }
        const std::int64_t* at = positions->data();
        std::vector<std::int64_t> sorted(at, at + block.size());
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t c = 0; c < sorted.size(); ++c) {
            if (sorted[c] < 0) throw std::invalid_argument("positions must not be negative");
            const auto j = static_cast<std::size_t>(sorted[c]);
            if ((c > 0 && sorted[c - 1] == sorted[c]) || (j < slots_.size() && slots_[j]))
                throw std::invalid_argument("a column was already added at position " + std::to_string(j));
        }
        if (!sorted.empty() && static_cast<std::size_t>(sorted.back()) >= slots_.size())
            slots_.resize(static_cast<std::size_t>(sorted.back()) + 1);
        for (std::size_t c = 0; c < block.size(); ++c) slots_[static_cast<std::size_t>(at[c])] = block[c];
    }

    std::size_t rows_;
    std::vector<std::optional<cs::Column>> slots_;
    // The buffers the columns point into, kept alive until the hasher goes.
    std::vector<nb::ndarray<>> arrays_;
    std::vector<nb::bytes> texts_;
};

nb::tuple md5(nb::bytes data) {
    const cs::Digest128 d = cs::md5(reinterpret_cast<const unsigned char*>(data.c_str()), data.size());
    return nb::make_tuple(d.hi, d.lo);
}

// The object pointers of `cells`, a one-dimensional numpy array of objects,
// read in place (where numpy keeps an object array's references) while the
// GIL is held.
struct ObjectCells {
    const char* base;
    std::ptrdiff_t stride;
    std::size_t count;

    const PyObject* operator[](std::size_t c) const {
        const PyObject* item;
        std::memcpy(&item, base + static_cast<std::ptrdiff_t>(c) * stride, sizeof item);
        if (!item) throw std::invalid_argument("cells must hold objects");  // an array numpy left unfilled
        return item;
    }
};

ObjectCells object_cells(nb::handle cells) {
    const nb::dict layout = nb::borrow<nb::dict>(cells.attr("__array_interface__"));
    const nb::tuple shape = nb::borrow<nb::tuple>(layout["shape"]);
    if (nb::cast<std::string>(layout["typestr"]) != "|O" || shape.size() != 1)
        throw std::invalid_argument("cells must be a one-dimensional array of objects");
    const auto* base = reinterpret_cast<const char*>(nb::cast<std::uintptr_t>(nb::borrow<nb::tuple>(layout["data"])[0]));
    std::ptrdiff_t stride = sizeof(PyObject*);
    if (!layout["strides"].is_none()) stride = nb::cast<std::ptrdiff_t>(nb::borrow<nb::tuple>(layout["strides"])[0]);
    return {base, stride, nb::cast<std::size_t>(shape[0])};
}

// Codes of the objects of `cells` (a one-dimensional numpy array of objects)
// by identity, written to `codes` (0 for the first object seen, 1 for the
// next new one, ...); returns the place of each object's first cell, or
// nothing once more than `most` objects are found.  One and the same object
// has one code.
std::optional<std::vector<std::int64_t>> identity_codes(
    nb::handle cells, nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> codes,
    std::size_t most) {
    const ObjectCells objects = object_cells(cells);
    const std::size_t count = objects.count;
    if (codes.shape(0) != count) throw std::invalid_argument("codes must hold one entry per cell");

    std::int64_t* out = codes.data();
    std::vector<std::int64_t> firsts;
    // Open addressing on the objects' addresses, kept at most half full.
    std::vector<std::pair<const PyObject*, std::int64_t>> table(64, {nullptr, 0});
    std::size_t mask = table.size() - 1;
    auto slot_of = [&](const PyObject* key) {
        std::size_t i = (static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(key)) >> 4) * 0x9E3779B97F4A7C15ULL;
        i = (i >> 20) & mask;
        while (table[i].first && table[i].first != key) i = (i + 1) & mask;
        return i;
    };
    for (std::size_t c = 0; c < count; ++c) {
        const PyObject* key = objects[c];
        std::size_t i = slot_of(key);
        if (!table[i].first) {
            if (firsts.size() == most) return std::nullopt;
            if (2 * (firsts.size() + 1) > table.size()) {
                std::vector<std::pair<const PyObject*, std::int64_t>> old(2 * table.size(), {nullptr, 0});
                old.swap(table);
                mask = table.size() - 1;
                for (const auto& entry : old)
                    if (entry.first) table[slot_of(entry.first)] = entry;
                i = slot_of(key);
            }
            table[i] = {key, static_cast<std::int64_t>(firsts.size())};
            firsts.push_back(static_cast<std::int64_t>(c));
        }
        out[c] = table[i].second;
    }
    return firsts;
}

// The kind of each cell of `cells` (a one-dimensional numpy array of
// objects), written to `kinds`: 0 for an object whose type is exactly str
// (equal ones print alike, so they may be grouped by value), 1 for a float
// NaN of type exactly float (every one prints "nan"), 2 for anything else
// (a str subclass, whose own __str__ may print it otherwise, included).
// Returns how many cells are of kind 0.
std::size_t text_kinds(nb::handle cells,
                       nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> kinds) {
    const ObjectCells objects = object_cells(cells);
    if (kinds.shape(0) != objects.count) throw std::invalid_argument("kinds must hold one entry per cell");
    std::uint8_t* out = kinds.data();
    std::size_t texts = 0;
    for (std::size_t c = 0; c < objects.count; ++c) {
        PyObject* item = const_cast<PyObject*>(objects[c]);
        if (PyUnicode_CheckExact(item)) {
            out[c] = 0;
            ++texts;
        } else if (PyFloat_CheckExact(item) && std::isnan(PyFloat_AS_DOUBLE(item))) {
            out[c] = 1;
        } else {
            out[c] = 2;
        }
    }
    return texts;
}

// Sum of the MD5 values of the messages, hashed at most `lanes` at a time.
nb::tuple md5_sum(const std::vector<nb::bytes>& messages, int lanes) {
    std::vector<std::vector<unsigned char>> padded;
    std::vector<const unsigned char*> starts;
    std::vector<std::size_t> blocks;
    padded.reserve(messages.size());
    for (const nb::bytes& message : messages) {
        const auto* data = reinterpret_cast<const unsigned char*>(message.c_str());
        std::vector<unsigned char>& copy = padded.emplace_back(data, data + message.size());
        copy.resize(message.size() + cs::kMd5PaddingRoom);
        blocks.push_back(cs::md5_pad_in_place(copy.data(), message.size()));
        starts.push_back(copy.data());
    }
    const cs::Digest128 d = cs::md5_sum_padded(starts.data(), blocks.data(), starts.size(), lanes);
    return nb::make_tuple(d.hi, d.lo);
}

std::string format_float(double value) {
    char buffer[48];
    return std::string(buffer, cs::format_float(value, buffer));
}

void bind(nb::module_& m) {
    nb::class_<RowHasher>(m, "RowHasher",
                          "Collects the columns of a table and sums the MD5 values of its row texts modulo 2**128.")
        .def(nb::init<std::size_t>(), nb::arg("rows"))
        .def("add_float", &RowHasher::add_float, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             nb::arg("positions").none() = nb::none(),
             "Add float64 columns, rendered as Python's repr: values (rows,) or (columns, rows), "
             "missing a uint8 array of the same shape, positions the table position of each column "
             "(appended after the last column without).")
        .def("add_int", &RowHasher::add_int, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             nb::arg("positions").none() = nb::none(), "Add int64 columns, rendered in decimal (shapes as add_float).")
        .def("add_uint", &RowHasher::add_uint, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             nb::arg("positions").none() = nb::none(), "Add uint64 columns, rendered in decimal (shapes as add_float).")
        .def("add_bool", &RowHasher::add_bool, nb::arg("values"), nb::arg("missing").none() = nb::none(),
             nb::arg("positions").none() = nb::none(),
             "Add boolean columns given as uint8, rendered as True or False (shapes as add_float).")
        .def("add_time", &RowHasher::add_time, nb::arg("values"), nb::arg("step"), nb::arg("zone").none() = nb::none(),
             nb::arg("positions").none() = nb::none(),
             "Add int64 wall-clock times in step units per second since 1970-01-01, rendered as str of a "
             "Timestamp (INT64_MIN as NaT); zone, of the shape of values, the minutes east of UTC of each cell "
             "(shapes as add_float).")
        .def("add_duration", &RowHasher::add_duration, nb::arg("values"), nb::arg("step"),
             nb::arg("positions").none() = nb::none(),
             "Add int64 durations in step units per second, rendered as str of a Timedelta (INT64_MIN as NaT; "
             "shapes as add_float).")
        .def("add_text", &RowHasher::add_text, nb::arg("text"), nb::arg("offsets"),
             nb::arg("codes").none() = nb::none(), nb::arg("positions").none() = nb::none(),
             "Add columns of ready-made UTF-8 texts, text j being text[offsets[j]:offsets[j + 1]]: with codes "
             "(rows,) or (columns, rows), cell i of column c is text codes[c, i]; without, column c holds texts "
             "c * rows to (c + 1) * rows - 1.  positions as in add_float.")
        .def("total", &RowHasher::total, "(high, low) 64-bit halves of the sum of the row hashes modulo 2**128.");
    m.def("md5", &md5, nb::arg("data"), "MD5 digest of data as (high, low) 64-bit halves of a big-endian number.");
    m.def("identity_codes", &identity_codes, nb::arg("cells"), nb::arg("codes"), nb::arg("most"),
          "Code the objects of cells (a one-dimensional numpy array of objects) by identity into codes (int64, one per cell; 0 for the first object, "
          "1 for the next new one, ...) and return the place of each object's first cell; None once more than "
          "most objects are found.");
    m.def("text_kinds", &text_kinds, nb::arg("cells"), nb::arg("kinds"),
          "Write the kind of each cell of cells (a one-dimensional numpy array of objects) to kinds (uint8, one "
          "per cell): 0 for a str (type exactly str), 1 for a NaN of type exactly float, 2 for any other object; "
          "return the number of cells of kind 0.");
    m.def("md5_sum", &md5_sum, nb::arg("messages"), nb::arg("lanes") = 8,
          "Sum modulo 2**128 of the messages' MD5 values as (high, low) 64-bit halves, hashed at most lanes at "
          "a time (8 where the processor allows, else 2).");
    m.def("md5_lanes", &cs::md5_lanes_available, "Messages the row hashes are computed at once on this processor.");
    m.def("format_float", &format_float, nb::arg("value"), "Python's repr of a float, as the kernel renders it.");
}

const vexo::AreaRegistration registration{"checksum", "Order-independent row checksums of tables.", &bind};

}  // namespace
