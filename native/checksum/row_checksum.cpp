// Kernels of the checksum area: Python's float text, row texts, and the
// modular sum of their MD5 values.
#include "checksum/checksum.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vexo::checksum {

namespace {

using u128 = unsigned __int128;

constexpr std::size_t kBlock = 4096;
// Rows are hashed a buffer of this many bytes at a time (or of two of a
// block's longest rows, where those are longer): small enough to stay in the
// processor's cache, large enough for many rows of similar length.
constexpr std::size_t kBatchBytes = std::size_t(1) << 16;
// A row of twenty cells costs about two microseconds; below this many rows
// the threads would cost more than they save.
constexpr std::size_t kMinParallelRows = 16384;
// Longest text of a number: "-2.2250738585072014e-308" is 24 bytes, an int64 20;
// of a time or duration (a year or day count of up to 20 characters, the clock,
// fraction and zone) under 48.
constexpr std::size_t kNumberBytes = 48;
constexpr std::int64_t kNaT = INT64_MIN;
constexpr std::int64_t kDaySeconds = 86400;

inline char* copy(char* out, const char* text, std::size_t size) {
    std::memcpy(out, text, size);
    return out + size;
}

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// `value` in decimal with leading zeros up to `width` digits (a negative one after its '-').
inline char* padded(char* out, std::int64_t value, int width) {
    char digits[24];
    const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    const int length = static_cast<int>(end - digits);
    if (value < 0) *out++ = '-';
    if (length < width) out = std::fill_n(out, width - length, '0');
    return copy(out, digits, static_cast<std::size_t>(length));
}

inline char* two_digits(char* out, std::int64_t value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

// "HH:MM:SS" of the seconds into a day, then the fraction of the nanoseconds past them.
inline char* write_clock(char* out, std::int64_t seconds, std::int64_t nanoseconds) {
    out = two_digits(out, seconds / 3600);
    *out++ = ':';
    out = two_digits(out, seconds / 60 % 60);
    *out++ = ':';
    out = two_digits(out, seconds % 60);
    if (nanoseconds == 0) return out;
    *out++ = '.';
    if (nanoseconds % 1000 == 0) return padded(out, nanoseconds / 1000, 6);
    return padded(out, nanoseconds, 9);
}

// Days since 1970-01-01 as (year, month, day) of the proleptic Gregorian calendar,
// counted in whole 400-year eras from 0000-03-01.
inline void civil_date(std::int64_t days, std::int64_t& year, std::int64_t& month, std::int64_t& day) {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t of_era = z - era * 146097;
    const std::int64_t year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const std::int64_t of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t from_march = (5 * of_year + 2) / 153;
    day = of_year - (153 * from_march + 2) / 5 + 1;
    month = from_march < 10 ? from_march + 3 : from_march - 9;
    year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
}

char* write_time(char* out, const Column& column, std::size_t row) {
    const std::int64_t value = static_cast<const std::int64_t*>(column.values)[row];
    if (value == kNaT) return copy(out, "NaT", 3);
    const std::int64_t seconds = floor_div(value, column.step);
    const std::int64_t nanoseconds = (value - seconds * column.step) * (1000000000 / column.step);
    const std::int64_t days = floor_div(seconds, kDaySeconds);
    std::int64_t year, month, day;
    civil_date(days, year, month, day);
    out = padded(out, year, 4);
    *out++ = '-';
    out = two_digits(out, month);
    *out++ = '-';
    out = two_digits(out, day);
    *out++ = ' ';
    out = write_clock(out, seconds - days * kDaySeconds, nanoseconds);
    if (column.zone) {
        const std::int64_t minutes = column.zone[row];
        *out++ = minutes < 0 ? '-' : '+';
        const std::int64_t magnitude = minutes < 0 ? -minutes : minutes;
        out = padded(out, magnitude / 60, 2);
        *out++ = ':';
        out = two_digits(out, magnitude % 60);
    }
    return out;
}

char* write_duration(char* out, const Column& column, std::size_t row) {
    const std::int64_t value = static_cast<const std::int64_t*>(column.values)[row];
    if (value == kNaT) return copy(out, "NaT", 3);
    const std::int64_t seconds = floor_div(value, column.step);
    const std::int64_t nanoseconds = (value - seconds * column.step) * (1000000000 / column.step);
    const std::int64_t days = floor_div(seconds, kDaySeconds);
    out = std::to_chars(out, out + 24, days).ptr;
    out = value < 0 ? copy(out, " days +", 7) : copy(out, " days ", 6);
    return write_clock(out, seconds - days * kDaySeconds, nanoseconds);
}

// Writes one cell's text at `out` and returns the end of it.
inline char* write_cell(char* out, const Column& column, std::size_t row) {
    if (column.missing && column.missing[row]) return copy(out, "<NA>", 4);
    switch (column.kind) {
        case Kind::Float:
            return out + format_float(static_cast<const double*>(column.values)[row], out);
        case Kind::Int:
            return std::to_chars(out, out + kNumberBytes, static_cast<const std::int64_t*>(column.values)[row]).ptr;
        case Kind::UInt:
            return std::to_chars(out, out + kNumberBytes, static_cast<const std::uint64_t*>(column.values)[row]).ptr;
        case Kind::Bool:
            return static_cast<const std::uint8_t*>(column.values)[row] ? copy(out, "True", 4) : copy(out, "False", 5);
        case Kind::Time:
            return write_time(out, column, row);
        case Kind::Duration:
            return write_duration(out, column, row);
        case Kind::Text: {
            const std::int64_t j = column.codes ? column.codes[row] : static_cast<std::int64_t>(row);
            const std::int64_t begin = column.offsets[j];
            return copy(out, column.text + begin, static_cast<std::size_t>(column.offsets[j + 1] - begin));
        }
    }
    return out;
}

// Bytes the longest text of rows [lo, hi) can take: numbers at their longest,
// texts as they are, plus separators.  Measured per block, not as the sum of
// each column's longest text: a few long texts in different rows must not make
// every block's buffer as long as all of them together.
std::size_t longest_row(const std::vector<Column>& columns, std::size_t lo, std::size_t hi) {
    std::size_t fixed = columns.size();
    bool has_text = false;
    for (const Column& column : columns) {
        if (column.kind == Kind::Text)
            has_text = true;
        else
            fixed += kNumberBytes;
    }
    std::size_t longest = 0;
    if (has_text) {
        for (std::size_t row = lo; row < hi; ++row) {
            std::size_t bytes = 0;
            for (const Column& column : columns) {
                if (column.kind != Kind::Text) continue;
                const std::int64_t j = column.codes ? column.codes[row] : static_cast<std::int64_t>(row);
                const auto size = static_cast<std::size_t>(column.offsets[j + 1] - column.offsets[j]);
                bytes += column.missing ? std::max<std::size_t>(size, 4) : size;  // "<NA>"
            }
            longest = std::max(longest, bytes);
        }
    }
    return fixed + longest;
}

u128 as_u128(Digest128 d) { return (u128(d.hi) << 64) | d.lo; }

}  // namespace

std::size_t format_float(double value, char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);  // Python prints every NaN alike, whatever its sign bit
        return 3;
    }
    if (std::isinf(value)) {
        if (value < 0) {
            std::memcpy(out, "-inf", 4);
            return 4;
        }
        std::memcpy(out, "inf", 3);
        return 3;
    }

    // Shortest round-trip digits in scientific form, "-d.ddde+XX"; the
    // exponent has two or three digits, as in Python.
    char scientific[32];
    const char* const end =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    const char* const e = end[-4] == 'e' ? end - 4 : end - 5;
    int exponent = 0;
    for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (e[1] == '-') exponent = -exponent;

    // Python's repr: with the decimal point after `point` digits, keep the
    // exponent form unless -4 < point <= 16, and add ".0" to whole numbers.
    const int point = exponent + 1;
    if (point <= -4 || point > 16) return static_cast<std::size_t>(copy(out, scientific, end - scientific) - out);

    const bool negative = scientific[0] == '-';
    const char* lead = scientific + negative;  // the first digit; more digits follow a '.'
    char digits[24];
    digits[0] = lead[0];
    int count = 1;
    if (lead + 1 < e) {
        const int more = static_cast<int>(e - (lead + 2));
        std::memcpy(digits + 1, lead + 2, more);
        count += more;
    }

    char* o = out;
    if (negative) *o++ = '-';
    if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        o = std::fill_n(o, -point, '0');
        o = copy(o, digits, count);
    } else if (point >= count) {
        o = copy(o, digits, count);
        o = std::fill_n(o, point - count, '0');
        o = copy(o, ".0", 2);
    } else {
        o = copy(o, digits, point);
        *o++ = '.';
        o = copy(o, digits + point, count - point);
    }
    return static_cast<std::size_t>(o - out);
}

Digest128 sum_row_hashes(const std::vector<Column>& columns, std::size_t rows) {
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    std::vector<u128> partial(blocks, 0);
    for_each_block(
        rows, kBlock,
        [&](std::size_t b, std::size_t lo, std::size_t hi) {
            // Rows are written one after the other, each padded in place to
            // whole MD5 blocks, and a buffer of them is hashed in one call.
            const std::size_t row_bytes = longest_row(columns, lo, hi) + kMd5PaddingRoom;
            const std::size_t capacity = std::max(kBatchBytes, 2 * row_bytes);
            std::vector<unsigned char> buffer(capacity);
            std::vector<const unsigned char*> starts;
            std::vector<std::size_t> counts;
            starts.reserve(std::min(hi - lo, capacity / 64));
            counts.reserve(starts.capacity());
            // Unsigned overflow wraps: the sums are exact modulo 2^128.
            u128 sum = 0;
            std::size_t used = 0;
            auto hash_batch = [&] {
                sum += as_u128(md5_sum_padded(starts.data(), counts.data(), starts.size()));
                starts.clear();
                counts.clear();
                used = 0;
            };
            for (std::size_t row = lo; row < hi; ++row) {
                if (capacity - used < row_bytes) hash_batch();
                unsigned char* const start = buffer.data() + used;
                char* o = reinterpret_cast<char*>(start);
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    if (c) *o++ = '|';
                    o = write_cell(o, columns[c], row);
                }
                const std::size_t row_blocks =
                    md5_pad_in_place(start, static_cast<std::size_t>(o - reinterpret_cast<char*>(start)));
                starts.push_back(start);
                counts.push_back(row_blocks);
                used += 64 * row_blocks;
            }
            hash_batch();
            partial[b] = sum;
        },
        kMinParallelRows);
    u128 total = 0;
    for (u128 part : partial) total += part;
    return Digest128{static_cast<std::uint64_t>(total >> 64), static_cast<std::uint64_t>(total)};
}

}  // namespace vexo::checksum
