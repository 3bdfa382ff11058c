// Digests of a table's number columns, read in the order their buffer lays them out.
//
// Contract (caller: vexo_lanthor.kernels.digest, which digests the tables and arrays a scan lets go and
// views every number buffer as unsigned words of its own width; its numpy reference is
// `column_hashes_reference`):
//  * The input is a 2-D array of unsigned words of 1, 2, 4 or 8 bytes, with any strides (negative ones
//    included): row c is column c, and its words are that column's values in order, each zero-extended
//    to 64 bits.
//  * A column's words w_0 .. w_{n-1} run through four lanes, word i through lane i mod 4.  Lane j starts
//    at kSeeds[j]; a word w takes it from a to rotl64(a ^ w, 29) * kStep (mod 2^64).
//  * The column's hash is h = n, then for j = 3, 2, 1, 0: h = fmix64(lane_j + h), where fmix64 is the
//    64-bit finalizer x ^= x >> 33; x *= 0xff51afd7ed558ccd; x ^= x >> 33; x *= 0xc4ceb9fe1a85ec53;
//    x ^= x >> 33.
//  * Every step is a bijection of the lane, and the final chain is one in each lane: columns of one
//    length that differ in one word always hash apart.  The result depends on the values only, never on
//    the layout: a column read with a stride hashes as its contiguous copy does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexo::digest {

inline constexpr std::uint64_t kSeeds[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull,
                                            0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
inline constexpr std::uint64_t kStep = 0x9E3779B97F4A7C15ull;

// Cell hashes of a column of objects (caller: `text_hashes` in vexo_lanthor.kernels.digest, whose Python
// reference is `text_hashes_reference`):
//  * a str (a subclass's by the text it holds) hashes as the column of its code points does (its buffer, of
//    1, 2 or 4 bytes a code point, read as words of that width): equal texts hash alike whatever their width;
//  * None hashes to kNone, the missing mark the caller names to kMissing, a float (a subclass's by the
//    number it holds) that is NaN to kNaN, any other float to fmix64(its IEEE bits ^ kFloat);
//  * any other cell makes the whole column the caller's to hash.
inline constexpr std::uint64_t kNone = 0x6A09E667F3BCC908ull;
inline constexpr std::uint64_t kMissing = 0xA54FF53A5F1D36F1ull;
inline constexpr std::uint64_t kNaN = 0xBB67AE8584CAA73Bull;
inline constexpr std::uint64_t kFloat = 0x3C6EF372FE94F82Bull;

std::uint64_t fmix64(std::uint64_t x);

// `columns` hashes into `out`; strides are in bytes, `width` the bytes of a word (1, 2, 4 or 8).
void column_hashes(const unsigned char* data, std::size_t columns, std::size_t rows, std::ptrdiff_t column_stride,
                   std::ptrdiff_t row_stride, int width, std::uint64_t* out);

}  // namespace vexo::digest
