// Kernels of the checksum area: Python's float text, row texts, and the
// modular sum of their MD5 values.
#include "checksum/checksum.hpp"

#include "checksum/ten_powers.hpp"
#include "common/parallel.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vexo::checksum {

namespace {

using u128 = unsigned __int128;

constexpr std::size_t kBlock = 4096;
// Rows are rendered and hashed a buffer of this many bytes at a time (or of
// two of a block's longest rows, where those are longer): small enough to stay
// in the processor's cache, large enough for many rows at once.
constexpr std::size_t kBatchBytes = std::size_t(1) << 17;
// A row of twenty cells costs about a microsecond; below this many rows
// the threads would cost more than they save.
constexpr std::size_t kMinParallelRows = 16384;
// Longest text of a number: "-2.2250738585072014e-308" is 24 bytes, an int64 20;
// of a time or duration (a year or day count of up to 20 characters, the clock,
// fraction and zone) under 48.  format_float writes at most 48 bytes (past its
// text, too), so a number's cell always has room for it.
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

// Appends the cells of rows first .. first + count - 1 of a column to the
// texts of those rows, which end at ends[0 .. count - 1], each after a '|'
// where `separated`; write(out, row) writes one present cell.
template <class Write>
inline void append_cells(const Column& column, std::size_t first, std::size_t count, bool separated, char** ends,
                         Write write) {
    for (std::size_t r = 0; r < count; ++r) {
        char* o = ends[r];
        if (separated) *o++ = '|';
        const std::size_t row = first + r;
        ends[r] = column.missing && column.missing[row] ? copy(o, "<NA>", 4) : write(o, row);
    }
}

// One column at a time down a batch of rows: each loop renders one kind.
void append_column(const Column& column, std::size_t first, std::size_t count, bool separated, char** ends) {
    switch (column.kind) {
        case Kind::Float: {
            const auto* values = static_cast<const double*>(column.values);
            append_cells(column, first, count, separated, ends,
                         [values](char* o, std::size_t row) { return o + format_float(values[row], o); });
            return;
        }
        case Kind::Int: {
            const auto* values = static_cast<const std::int64_t*>(column.values);
            append_cells(column, first, count, separated, ends, [values](char* o, std::size_t row) {
                return std::to_chars(o, o + kNumberBytes, values[row]).ptr;
            });
            return;
        }
        case Kind::UInt: {
            const auto* values = static_cast<const std::uint64_t*>(column.values);
            append_cells(column, first, count, separated, ends, [values](char* o, std::size_t row) {
                return std::to_chars(o, o + kNumberBytes, values[row]).ptr;
            });
            return;
        }
        case Kind::Bool: {
            const auto* values = static_cast<const std::uint8_t*>(column.values);
            append_cells(column, first, count, separated, ends, [values](char* o, std::size_t row) {
                return values[row] ? copy(o, "True", 4) : copy(o, "False", 5);
            });
            return;
        }
        case Kind::Time:
            append_cells(column, first, count, separated, ends,
                         [&column](char* o, std::size_t row) { return write_time(o, column, row); });
            return;
        case Kind::Duration:
            append_cells(column, first, count, separated, ends,
                         [&column](char* o, std::size_t row) { return write_duration(o, column, row); });
            return;
        case Kind::Text:
            append_cells(column, first, count, separated, ends, [&column](char* o, std::size_t row) {
                const std::int64_t j = column.codes ? column.codes[row] : static_cast<std::int64_t>(row);
                const std::int64_t begin = column.offsets[j];
                return copy(o, column.text + begin, static_cast<std::size_t>(column.offsets[j + 1] - begin));
            });
            return;
    }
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

// "00" to "99".
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t kPowersOf10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL,
    10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL,
    10000000000000ULL, 100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL};

// `value` (below 10^8) as eight digits with leading zeros.
inline void eight_digits(char* out, std::uint32_t value) {
    const std::uint32_t high = value / 10000, low = value % 10000;
    std::memcpy(out, kPairs + 2 * (high / 100), 2);
    std::memcpy(out + 2, kPairs + 2 * (high % 100), 2);
    std::memcpy(out + 4, kPairs + 2 * (low / 100), 2);
    std::memcpy(out + 6, kPairs + 2 * (low % 100), 2);
}

// Shortest digits of a double that read back as it, closest to it where
// several are as short (ties to an even last digit): the value is
// c * 2^q, and the result significand * 10^exponent.  Each bound of the
// interval that rounds to the value is compared with the candidates through
// a 126-bit power of ten (ten_powers.hpp), the product rounded to odd, which
// keeps every comparison exact.
struct Decimal {
    std::uint64_t significand;
    int exponent;
};

constexpr std::uint64_t kSmallestNormal = std::uint64_t(1) << 52;
constexpr int kLeastExponent = -1074;
constexpr std::uint64_t kLow63 = (std::uint64_t(1) << 63) - 1;

// floor(e * log10(2)), floor(e * log10(3/4 * 2)) and floor(e * log2(10)) for the exponents of doubles.
inline int floor_log10_pow2(int e) { return static_cast<int>((std::int64_t(e) * 661971961083LL) >> 41); }
inline int floor_log10_three_quarters_pow2(int e) {
    return static_cast<int>((std::int64_t(e) * 661971961083LL - 274743187321LL) >> 41);
}
inline int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t(e) * 913124641741LL) >> 38); }

inline std::uint64_t high_half(std::uint64_t x, std::uint64_t y) { return static_cast<std::uint64_t>((u128(x) * y) >> 64); }

// cp * g / 2^127 rounded to odd, for g = g1 * 2^63 + g0.
inline std::uint64_t round_to_odd(std::uint64_t g1, std::uint64_t g0, std::uint64_t cp) {
    const std::uint64_t x1 = high_half(g0, cp);
    const u128 y = u128(g1) * cp;
    const std::uint64_t z = (static_cast<std::uint64_t>(y) >> 1) + x1;
    const std::uint64_t above = static_cast<std::uint64_t>(y >> 64) + (z >> 63);
    return above | (((z & kLow63) + kLow63) >> 63);
}

Decimal shortest_decimal(int q, std::uint64_t c, int scale) {
    // An even c keeps the bounds of its interval: they read back as the value.
    const std::uint64_t open = c & 1;
    const std::uint64_t cb = c << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    int k;
    if (c != kSmallestNormal || q == kLeastExponent) {
        cb_left = cb - 2;
        k = floor_log10_pow2(q);
    } else {
        // Below a power of two the next double down is half as far.
        cb_left = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 2;
    const std::uint64_t* g = kTenPowers[k - kFirstPowerExponent];
    // Four times the value and its bounds, in units of 10^k.
    const std::uint64_t vb = round_to_odd(g[0], g[1], cb << h);
    const std::uint64_t vb_left = round_to_odd(g[0], g[1], cb_left << h);
    const std::uint64_t vb_right = round_to_odd(g[0], g[1], cb_right << h);
    const std::uint64_t s = vb >> 2;
    {
        // One digit fewer: at most one multiple of ten lies in the interval
        // (never 0, the interval lying above it).
        const std::uint64_t s10 = 10 * high_half(s, 115292150460684698ULL << 4);
        const std::uint64_t t10 = s10 + 10;
        const bool s10_in = vb_left + open <= s10 << 2;
        const bool t10_in = (t10 << 2) + open <= vb_right;
        if (s10_in != t10_in) return {s10_in ? s10 : t10, k + scale};
    }
    const std::uint64_t t = s + 1;
    const bool s_in = vb_left + open <= s << 2;
    const bool t_in = (t << 2) + open <= vb_right;
    if (s_in != t_in) return {s_in ? s : t, k + scale};
    // Both: the closer one, the even one on a tie.
    const auto above_midpoint = static_cast<std::int64_t>(vb - ((s + t) << 1));
    return {above_midpoint < 0 || (above_midpoint == 0 && (s & 1) == 0) ? s : t, k + scale};
}


}  // namespace

std::size_t format_float(double value, char* out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint64_t fraction = bits & (kSmallestNormal - 1);
    const int biased = static_cast<int>(bits >> 52) & 0x7ff;
    const bool negative = (bits >> 63) != 0;
    if (biased == 0x7ff) {
        // Python prints every NaN alike, whatever its sign bit.
        if (fraction) return static_cast<std::size_t>(copy(out, "nan", 3) - out);
        return static_cast<std::size_t>((negative ? copy(out, "-inf", 4) : copy(out, "inf", 3)) - out);
    }
    char* o = out;
    if (negative) *o++ = '-';
    if (biased == 0 && fraction == 0) return static_cast<std::size_t>(copy(o, "0.0", 3) - out);

    Decimal decimal;
    if (biased != 0) {
        const std::uint64_t c = kSmallestNormal | fraction;
        const int shift = -kLeastExponent + 1 - biased;  // value = c * 2^-shift
        if (0 < shift && shift < 53 && (c >> shift) << shift == c) {
            decimal = {c >> shift, 0};  // a whole number below 2^53: its own digits are the shortest
        } else {
            decimal = shortest_decimal(-shift, c, 0);
        }
    } else {
        // The two smallest subnormals take one more digit of scale.
        decimal = fraction < 3 ? shortest_decimal(kLeastExponent, 10 * fraction, -1)
                               : shortest_decimal(kLeastExponent, fraction, 0);
    }
    // The significand (below 10^17) as 17 digits with leading zeros, less
    // those zeros and the trailing ones.  Digits are moved in fixed-size
    // copies (no call per copy): the buffer has room to read past them, `out`
    // to write past the text.
    char fixed[64];
    const std::uint64_t upper = decimal.significand / 100000000;
    fixed[0] = static_cast<char>('0' + upper / 100000000);
    eight_digits(fixed + 1, static_cast<std::uint32_t>(upper % 100000000));
    eight_digits(fixed + 9, static_cast<std::uint32_t>(decimal.significand % 100000000));
    // Digits of the significand: its bit length times log10(2) is that less one, or that.
    const int bit_length = 64 - __builtin_clzll(decimal.significand);
    const int at_least = (bit_length * 1233) >> 12;
    const char* digits = fixed + 17 - (at_least + (decimal.significand >= kPowersOf10[at_least]));
    const char* end = fixed + 17;
    while (end[-1] == '0') --end;
    const int count = static_cast<int>(end - digits);
    const int exponent = decimal.exponent + static_cast<int>(fixed + 17 - end);

    // Python's repr: with the decimal point after `point` digits, the exponent
    // form unless -4 < point <= 16 ("1e+16", "1.5e-05"), and ".0" after whole numbers.
    const int point = exponent + count;
    if (point <= -4 || point > 16) {
        *o++ = digits[0];
        if (count > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, 16);
            o += count - 1;
        }
        *o++ = 'e';
        int power = point - 1;
        *o++ = power < 0 ? '-' : '+';
        if (power < 0) power = -power;
        if (power >= 100) *o++ = static_cast<char>('0' + power / 100);
        o = two_digits(o, power % 100);
    } else if (point <= 0) {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', 4);
        o += -point;
        std::memcpy(o, digits, 24);
        o += count;
    } else if (point >= count) {
        std::memcpy(o, digits, 24);
        o += count;
        std::memset(o, '0', 16);
        o += point - count;
        o = copy(o, ".0", 2);
    } else {
        std::memcpy(o, digits, 24);
        o += point;
        *o++ = '.';
        std::memcpy(o, digits + point, 24);
        o += count - point;
    }
    return static_cast<std::size_t>(o - out);
}

Digest128 sum_row_hashes(const std::vector<Column>& columns, std::size_t rows) {
    const std::size_t blocks = (rows + kBlock - 1) / kBlock;
    std::vector<u128> partial(blocks, 0);
    for_each_block(
        rows, kBlock,
        [&](std::size_t b, std::size_t lo, std::size_t hi) {
            // A batch of rows is written column by column, each row in a slot
            // that holds the longest row of the block, padded in place to whole
            // MD5 blocks, and hashed in one call.
            const std::size_t slot = (longest_row(columns, lo, hi) + kMd5PaddingRoom + 63) / 64 * 64;
            const std::size_t batch = std::min(hi - lo, std::max<std::size_t>(2, kBatchBytes / slot));
            std::vector<unsigned char> buffer(batch * slot);
            std::vector<char*> ends(batch);
            std::vector<const unsigned char*> starts(batch);
            std::vector<std::size_t> counts(batch);
            for (std::size_t r = 0; r < batch; ++r) starts[r] = buffer.data() + r * slot;
            // Unsigned overflow wraps: the sums are exact modulo 2^128.
            u128 sum = 0;
            for (std::size_t first = lo; first < hi; first += batch) {
                const std::size_t count = std::min(batch, hi - first);
                for (std::size_t r = 0; r < count; ++r) ends[r] = reinterpret_cast<char*>(buffer.data() + r * slot);
                for (std::size_t c = 0; c < columns.size(); ++c) append_column(columns[c], first, count, c > 0, ends.data());
                for (std::size_t r = 0; r < count; ++r) {
                    unsigned char* const start = buffer.data() + r * slot;
                    counts[r] = md5_pad_in_place(start, static_cast<std::size_t>(ends[r] - reinterpret_cast<char*>(start)));
                }
                sum += as_u128(md5_sum_padded(starts.data(), counts.data(), count));
            }
            partial[b] = sum;
        },
        kMinParallelRows);
    u128 total = 0;
    for (u128 part : partial) total += part;
    return Digest128{static_cast<std::uint64_t>(total >> 64), static_cast<std::uint64_t>(total)};
}

}  // namespace vexo::checksum
