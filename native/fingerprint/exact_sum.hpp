// Exact sums of doubles and integers, rounded once when read.
//
// Every finite double is an integer multiple of 2^-1074, so a sum of them is
// an integer in those units.  Terms are binned by their exponent field: a bin
// holds the signed sum of its terms' 53-bit mantissas in 128 bits (room for
// 2^74 terms).  Only when the sum is read are the bins shifted into place in
// one fixed-point number of 32-bit digits, which is then rounded to the
// nearest double (ties to even).  The result depends on the multiset of the
// terms alone, never on their order, and equals the exact sum (or quotient)
// correctly rounded: what Python's int true division gives for the same
// integers.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vexo::fingerprint {

class ExactSum {
public:
    // Adds every term that visit(add) hands to add(double x); each x must be
    // finite.  The range of bins in use is kept in locals while the terms
    // come (kept in the object, it would cost a load and store per term).
    template <class Visit>
    void add_each(const Visit& visit) {
        int lo = lo_, hi = hi_;
        __int128* bins = bins_.data();
        visit([&](double x) {
            const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
            const int e = static_cast<int>((b >> 52) & 0x7ff);
            const std::int64_t m = static_cast<std::int64_t>((b & kFraction) | (e ? kHidden : 0));
            // Negated without a branch (0 or -1 from the sign bit): signs of data are hard to predict.
            const std::int64_t sign = static_cast<std::int64_t>(b) >> 63;
            bins[e] += (m ^ sign) - sign;
            lo = e < lo ? e : lo;
            hi = e > hi ? e : hi;
        });
        lo_ = lo;
        hi_ = hi;
    }
    void add_integer(std::int64_t v) { integers_ += v; }
    void add_unsigned(std::uint64_t v) { integers_ += static_cast<__int128>(v); }

    // Back to an empty sum, clearing only the bins that were used.
    void clear() {
        for (int e = lo_; e <= hi_; ++e) bins_[e] = 0;
        integers_ = 0;
        lo_ = 2047;
        hi_ = -1;
    }

    // The sum, correctly rounded; +-inf beyond the double range.
    double rounded() const {
        Digits d;
        const bool negative = magnitude(d);
        return round(d, 0, false, negative);
    }

    // The sum divided by n (n > 0), correctly rounded.
    double divided(std::uint64_t n) const {
        Digits d;
        const bool negative = magnitude(d);
        // 64 more bits below the units of 2^-1074 carry the quotient's
        // rounding; the remainder decides a tie.
        Digits q(d.size() + 2, 0);
        unsigned __int128 rem = 0;
        for (std::size_t i = q.size(); i-- > 0;) {
            const std::uint32_t digit = i >= 2 ? d[i - 2] : 0;
            const unsigned __int128 cur = (rem << 32) | digit;
            q[i] = static_cast<std::uint32_t>(cur / n);
            rem = cur % n;
        }
        return round(q, 64, rem != 0, negative);
    }

private:
    using Digits = std::vector<std::uint32_t>;
    static constexpr std::uint64_t kFraction = (std::uint64_t(1) << 52) - 1;
    static constexpr std::uint64_t kHidden = std::uint64_t(1) << 52;
    // Bits 0 to 2303 in units of 2^-1074: the largest bin (shift 2045, 127
    // bits of mantissa sums) and the integers (shift 1074, 128 bits) fit.
    static constexpr std::size_t kDigits = 72;
    static constexpr int kIntegerShift = 1074;

    std::array<__int128, 2047> bins_{};  // 2047: infinities and NaN never come in
    __int128 integers_ = 0;
    int lo_ = 2047, hi_ = -1;

    // Adds value * 2^shift to the signed limbs (32 bits of digit each).
    static void add_shifted(std::array<std::int64_t, kDigits>& limbs, __int128 value, int shift) {
        if (value == 0) return;
        const bool negative = value < 0;
        const unsigned __int128 m = negative ? -static_cast<unsigned __int128>(value)
                                             : static_cast<unsigned __int128>(value);
        const int k = shift / 32, r = shift % 32;
        const unsigned __int128 low = m << r;
        const std::uint64_t top = r ? static_cast<std::uint64_t>(m >> (128 - r)) : 0;
        const std::uint64_t chunks[5] = {
            static_cast<std::uint64_t>(low) & 0xffffffffu, static_cast<std::uint64_t>(low >> 32) & 0xffffffffu,
            static_cast<std::uint64_t>(low >> 64) & 0xffffffffu, static_cast<std::uint64_t>(low >> 96) & 0xffffffffu,
            top};
        for (int j = 0; j < 5; ++j) {
            const std::int64_t c = static_cast<std::int64_t>(chunks[j]);
            limbs[k + j] += negative ? -c : c;
        }
    }

    // The sum's magnitude as digits (least significant first); true when it is negative.
    bool magnitude(Digits& d) const {
        std::array<std::int64_t, kDigits> limbs{};
        for (int e = lo_; e <= hi_; ++e) add_shifted(limbs, bins_[e], e ? e - 1 : 0);
        add_shifted(limbs, integers_, kIntegerShift);
        d.assign(kDigits, 0);
        std::int64_t carry = 0;
        for (std::size_t i = 0; i < kDigits; ++i) {
            const std::int64_t v = limbs[i] + carry;
            const std::int64_t digit = v & 0xffffffff;
            d[i] = static_cast<std::uint32_t>(digit);
            carry = (v - digit) >> 32;  // floor(v / 2^32)
        }
        if (carry >= 0) return false;
        // Two's complement across the digits: the magnitude of a negative sum.
        std::uint64_t plus = 1;
        for (auto& digit : d) {
            const std::uint64_t v = static_cast<std::uint64_t>(~digit) + plus;
            digit = static_cast<std::uint32_t>(v);
            plus = v >> 32;
        }
        return true;
    }

    // 64 bits of d from bit `pos` up.
    static std::uint64_t bits_at(const Digits& d, std::size_t pos) {
        const std::size_t k = pos / 32, r = pos % 32;
        unsigned __int128 v = 0;
        for (std::size_t j = 0; j < 3; ++j)
            if (k + j < d.size()) v |= static_cast<unsigned __int128>(d[k + j]) << (32 * j);
        return static_cast<std::uint64_t>(v >> r);
    }

    static bool any_below(const Digits& d, std::size_t pos) {
        const std::size_t k = pos / 32, r = pos % 32;
        for (std::size_t j = 0; j < k && j < d.size(); ++j)
            if (d[j]) return true;
        return r && k < d.size() && (d[k] & ((std::uint32_t(1) << r) - 1));
    }

    // d in units of 2^-(1074 + extra), with `sticky` standing for a nonzero
    // part below them, rounded to the nearest double: no bit below 2^-1074.
    static double round(const Digits& d, int extra, bool sticky, bool negative) {
        std::size_t top = d.size();
        while (top > 0 && d[top - 1] == 0) --top;
        if (top == 0) {
            // Nothing at or above the extra bits' units: below half of 2^-1074.
            return sticky && negative ? -0.0 : 0.0;
        }
        const std::size_t bits = 32 * (top - 1) + (32 - std::countl_zero(d[top - 1]));
        std::size_t shift = bits > 53 ? bits - 53 : 0;
        if (shift < static_cast<std::size_t>(extra)) shift = extra;
        std::uint64_t mant = shift >= bits ? 0 : bits_at(d, shift) & ((std::uint64_t(1) << 53) - 1);
        if (shift > 0) {
            const bool half = (bits_at(d, shift - 1) & 1) != 0;
            const bool rest = sticky || any_below(d, shift - 1);
            if (half && (rest || (mant & 1))) ++mant;
        }
        const double value = std::ldexp(static_cast<double>(mant), static_cast<int>(shift) - 1074 - extra);
        return negative ? -value : value;
    }
};

}  // namespace vexo::fingerprint
