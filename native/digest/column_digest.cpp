/*
 * Hashes each column of a strided 2-D block of words to one 64-bit value. column_hashes picks the
 * word type from the width, hashes picks the traversal from the strides, and by_column or by_row
 * feeds the words through load and step into four lanes per column, which finish folds into the
 * output. Both traversals send word i to lane i mod 4 and must keep doing so alike, or equal data
 * would hash differently by layout. No state outlives a call.
 */
#include "digest/column_digest.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vexo::digest {

// Zero maps to zero. Both multipliers are odd, so no two inputs share an output.
std::uint64_t fmix64(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

namespace {

// r must lie in 1 to 63: with 0, the right shift by 64 would be undefined.
inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t step(std::uint64_t lane, std::uint64_t word) { return rotl(lane ^ word, 29) * kStep; }

// Copies through memcpy because an arbitrary stride can leave a word unaligned. The unsigned types
// zero-extend, so a value of 200 loads alike from one byte or from eight.
template <typename Word>
inline std::uint64_t load(const unsigned char* at) {
    Word word;
    std::memcpy(&word, at, sizeof(Word));
    return static_cast<std::uint64_t>(word);
}

// The row count starts the chain, so length takes part in the hash. With no rows the lanes still
// hold their seeds, and every empty column gets the same hash.
inline std::uint64_t finish(const std::uint64_t* lanes, std::size_t rows) {
    std::uint64_t h = static_cast<std::uint64_t>(rows);
    for (int j = 3; j >= 0; --j) h = fmix64(lanes[j] + h);
    return h;
}

// One column after another, two at a time: eight independent lanes keep the multiplier busy.
template <typename Word>
void by_column(const unsigned char* __restrict data, std::size_t columns, std::size_t rows,
               std::ptrdiff_t column_stride, std::ptrdiff_t row_stride, std::uint64_t* __restrict out) {
    std::size_t c = 0;
    for (; c + 2 <= columns; c += 2) {
        const unsigned char* at = data + static_cast<std::ptrdiff_t>(c) * column_stride;
        const unsigned char* bt = at + column_stride;
        std::uint64_t a[4] = {kSeeds[0], kSeeds[1], kSeeds[2], kSeeds[3]};
        std::uint64_t b[4] = {kSeeds[0], kSeeds[1], kSeeds[2], kSeeds[3]};
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4, at += 4 * row_stride, bt += 4 * row_stride) {
            for (int j = 0; j < 4; ++j) {
                a[j] = step(a[j], load<Word>(at + j * row_stride));
                b[j] = step(b[j], load<Word>(bt + j * row_stride));
            }
        }
        // r is a multiple of four here, so the leftover words start again at lane 0: with 6 rows,
        // words 4 and 5 go to lanes 0 and 1.
        for (int j = 0; r < rows; ++r, ++j, at += row_stride, bt += row_stride) {
            a[j] = step(a[j], load<Word>(at));
            b[j] = step(b[j], load<Word>(bt));
        }
        out[c] = finish(a, rows);
        out[c + 1] = finish(b, rows);
    }
    for (; c < columns; ++c) {
        const unsigned char* at = data + static_cast<std::ptrdiff_t>(c) * column_stride;
        std::uint64_t a[4] = {kSeeds[0], kSeeds[1], kSeeds[2], kSeeds[3]};
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4, at += 4 * row_stride)
            for (int j = 0; j < 4; ++j) a[j] = step(a[j], load<Word>(at + j * row_stride));
        for (int j = 0; r < rows; ++r, ++j, at += row_stride) a[j] = step(a[j], load<Word>(at));
        out[c] = finish(a, rows);
    }
}

// Row after row, every column's lanes at once: a block laid out row by row (a table made of a 2-D array)
// is read once, in memory order, instead of once per column. Four rows at a time, so that each column's
// four lanes stay in registers across them.
template <typename Word>
void by_row(const unsigned char* __restrict data, std::size_t columns, std::size_t rows,
            std::ptrdiff_t column_stride, std::ptrdiff_t row_stride, std::uint64_t* __restrict out) {
    std::vector<std::uint64_t> kept(4 * columns);
    std::uint64_t* __restrict lanes = kept.data();
    for (std::size_t c = 0; c < columns; ++c)
        for (int j = 0; j < 4; ++j) lanes[4 * c + j] = kSeeds[j];
    std::size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const unsigned char* at = data + static_cast<std::ptrdiff_t>(r) * row_stride;
        for (std::size_t c = 0; c < columns; ++c, at += column_stride) {
            std::uint64_t* lane = lanes + 4 * c;
            const std::uint64_t w0 = load<Word>(at), w1 = load<Word>(at + row_stride),
                                w2 = load<Word>(at + 2 * row_stride), w3 = load<Word>(at + 3 * row_stride);
            lane[0] = step(lane[0], w0);
            lane[1] = step(lane[1], w1);
            lane[2] = step(lane[2], w2);
            lane[3] = step(lane[3], w3);
        }
    }
    // A leftover row feeds the same lane j of every column. At most three rows remain, so j stays
    // below 3.
    for (int j = 0; r < rows; ++r, ++j) {
        const unsigned char* at = data + static_cast<std::ptrdiff_t>(r) * row_stride;
        for (std::size_t c = 0; c < columns; ++c, at += column_stride)
            lanes[4 * c + j] = step(lanes[4 * c + j], load<Word>(at));
    }
    for (std::size_t c = 0; c < columns; ++c) out[c] = finish(lanes + 4 * c, rows);
}

// Three packed row-major columns of 8-byte words have strides of 8 between columns and 24 between
// rows, so by_row runs. Equal distances go to by_column.
template <typename Word>
void hashes(const unsigned char* data, std::size_t columns, std::size_t rows, std::ptrdiff_t column_stride,
            std::ptrdiff_t row_stride, std::uint64_t* out) {
    // Row by row where a column's next value lies farther than the next column's value.
    if (columns > 1 && std::llabs(column_stride) < std::llabs(row_stride))
        by_row<Word>(data, columns, rows, column_stride, row_stride, out);
    else
        by_column<Word>(data, columns, rows, column_stride, row_stride, out);
}

}  // namespace

void column_hashes(const unsigned char* data, std::size_t columns, std::size_t rows, std::ptrdiff_t column_stride,
                   std::ptrdiff_t row_stride, int width, std::uint64_t* out) {
    switch (width) {
        case 1: hashes<std::uint8_t>(data, columns, rows, column_stride, row_stride, out); break;
        case 2: hashes<std::uint16_t>(data, columns, rows, column_stride, row_stride, out); break;
        case 4: hashes<std::uint32_t>(data, columns, rows, column_stride, row_stride, out); break;
        // Any width other than 1, 2 or 4 is read as eight bytes, so the caller must have checked
        // it.
        default: hashes<std::uint64_t>(data, columns, rows, column_stride, row_stride, out); break;
    }
}

}  // namespace vexo::digest
