// Order-independent checksum of a table's rows.
//
// Contract (caller: vexo_lanthor.kernels.checksum, which decides per column
// how the pandas reference renders it):
//  * Each row's text is the text of its cells in column order joined by "|";
//    a table with no columns gives every row the empty text.
//  * Cell text by column kind:
//      Float  double, rendered as Python's repr of a float: the shortest digits
//             that round-trip, fixed notation for decimal exponents -4..15 with
//             ".0" added to whole numbers ("3.0"), otherwise "1e+16" / "1e-05"
//             style; "nan" for every NaN (sign ignored), "inf", "-inf", "-0.0".
//      Int    int64 in decimal.
//      UInt   uint64 in decimal.
//      Bool   uint8, "True" for non-zero, "False" for zero.
//      Text   ready-made UTF-8: cell i is text j = codes[i] (j = i without
//             codes), bytes text[offsets[j], offsets[j + 1]).
//      Time   int64 wall-clock time in `step` units per second since
//             1970-01-01 (proleptic Gregorian), as str of a pandas Timestamp:
//             "2020-01-02 03:04:05", then ".ffffff" where the time has
//             microseconds (or nanoseconds) past the second, ".fffffffff"
//             where it has nanoseconds; with `zone`, the minutes east of UTC
//             of each cell as "+01:00" / "-05:30".  INT64_MIN (pandas' NaT)
//             is "NaT".  Years are written with at least four digits; str
//             prints years 1-9999 only, which the caller keeps to.
//      Duration  int64 in `step` units per second, as str of a pandas
//             Timedelta: whole days rounded down, " days " (" days +" for a
//             negative duration), the rest as "HH:MM:SS" with the fraction of
//             Time; INT64_MIN is "NaT".
//    A cell whose `missing` byte is non-zero renders as "<NA>" whatever its value.
//  * The row hash is the MD5 digest (RFC 1321) of the row text read as a
//    128-bit big-endian unsigned number; the result is the sum of all row
//    hashes modulo 2^128.  The sum is independent of row order and of how
//    rows are split across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo::checksum {

struct Digest128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
};

enum class Kind : std::uint8_t { Float, Int, UInt, Bool, Text, Time, Duration };

struct Column {
    Kind kind = Kind::Text;
    const void* values = nullptr;           // Float: double, Int: int64, UInt: uint64, Bool: uint8
    const std::uint8_t* missing = nullptr;  // optional, one byte per row
    const std::int64_t* codes = nullptr;    // Text: optional row -> text index
    const char* text = nullptr;             // Text: concatenated UTF-8 texts
    const std::int64_t* offsets = nullptr;  // Text: texts + 1 entries, non-decreasing
    std::size_t texts = 0;                  // Text: number of texts
    std::int64_t step = 1;                  // Time, Duration: units per second (1, 1e3, 1e6 or 1e9)
    const std::int64_t* zone = nullptr;     // Time: optional minutes east of UTC, one per row
};

// MD5 of `size` bytes, as a 128-bit big-endian number.
Digest128 md5(const unsigned char* data, std::size_t size);

// Bytes md5_pad_in_place may write past the end of a message.
constexpr std::size_t kMd5PaddingRoom = 72;

// Writes MD5's padding after the `size` bytes of `message` (in the
// kMd5PaddingRoom bytes that follow) and returns its number of 64-byte blocks.
std::size_t md5_pad_in_place(unsigned char* message, std::size_t size);

// Sum modulo 2^128 of the MD5 values of `count` padded messages, message i
// being blocks[i] 64-byte blocks at messages[i].  `lanes` is the most messages
// hashed at once: 8 where the processor allows (see md5_lanes_available), any
// smaller number for two at a time.  The sum is the same either way.
Digest128 md5_sum_padded(const unsigned char* const* messages, const std::size_t* blocks, std::size_t count,
                         int lanes = 8);

// Messages md5_sum_padded hashes at once on this processor: 8 or 2.
int md5_lanes_available();

// Python's repr of a float written to `out` (at least 48 bytes: it may write past the
// text, never past 48 bytes); returns its length.
std::size_t format_float(double value, char* out);

// Sum of the row hashes of `rows` rows, modulo 2^128.
Digest128 sum_row_hashes(const std::vector<Column>& columns, std::size_t rows);

}  // namespace vexo::checksum
