// Per-value text checks: date layouts as strptime matches them, UUID and
// number reading as Python's UUID and float do, the e-mail pattern, case and
// separators (the contract is in text.hpp).
#include "text/text.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace vexo::text {

namespace {

// Decides, for each row of a column, whether its text passes a check, fails it or has to be left
// to Python as undecided. Single-value routines (the layout matcher, the UUID, number and e-mail
// readers) read raw bytes, so date_format and flag test a value's form and ASCII flag before
// calling them. The column functions run over blocks of kBlock rows, and blocks share only atomic
// first-failure positions, which only ever move down. Everything else goes into storage owned by
// one block or row and is merged in block order after the loop, which keeps undecided rows
// ascending.
constexpr std::size_t kBlock = std::size_t(1) << 14;

// Python's whitespace among the ASCII characters (str.isspace and \s) ...
inline bool is_space(unsigned char c) { return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20); }
// ... and the narrower set int() and float() strip, which leaves out \x1c-\x1f.
inline bool is_number_space(unsigned char c) { return (c >= 0x09 && c <= 0x0d) || c == 0x20; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Takes a full code point rather than a byte because separator_rows passes wide characters: U+0141
// cut to its low byte would be 0x41 and pass for "A".
inline bool is_alnum(std::uint32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The value must be Text, since only then does data point at a buffer. A kind other than 1 or 2 is
// read as four bytes per code point.
inline std::uint32_t code_point(const Value& v, std::size_t i) {
    switch (v.kind) {
        case 1: return static_cast<const std::uint8_t*>(v.data)[i];
        case 2: return static_cast<const std::uint16_t*>(v.data)[i];
        default: return static_cast<const std::uint32_t*>(v.data)[i];
    }
}

// ---- dates -----------------------------------------------------------------

enum class Tok : std::uint8_t { Day, Month, Year4, Year2, MonthName, MonthAbbr, Space, Lit };

struct Token {
    Tok tok;
    char lit = 0;
};

struct Layout {
    // Slots past count are zero-filled, and zero is Tok::Day, so count alone marks the end of a
    // layout. A count that is too high would demand extra days.
    Token tokens[6];
    int count;
};

// Case carries meaning here, as in strptime's own directives: Y is the four-digit year and y the
// two-digit one, B the full month name and b the short one.
constexpr Token D{Tok::Day}, M{Tok::Month}, Y{Tok::Year4}, y{Tok::Year2}, B{Tok::MonthName}, b{Tok::MonthAbbr},
    S{Tok::Space};
constexpr Token lit(char c) { return Token{Tok::Lit, c}; }

// The index in this table is the code date_format returns, so the order is part of the result.
// "01/02/2024" fits both %d/%m/%Y and %m/%d/%Y and gets 1 because the day-first layout is tried
// earlier.
const Layout kLayouts[9] = {
    {{Y, lit('-'), M, lit('-'), D}, 5},     // %Y-%m-%d
    {{D, lit('/'), M, lit('/'), Y}, 5},     // %d/%m/%Y
    {{M, lit('/'), D, lit('/'), Y}, 5},     // %m/%d/%Y
    {{D, lit('-'), M, lit('-'), Y}, 5},     // %d-%m-%Y
    {{Y, lit('.'), M, lit('.'), D}, 5},     // %Y.%m.%d
    {{B, S, D, lit(','), S, Y}, 6},         // %B %d, %Y
    {{D, S, b, S, Y}, 5},                   // %d %b %Y
    {{Y, M, D}, 3},                         // %Y%m%d
    {{D, lit('/'), M, lit('/'), y}, 5},     // %d/%m/%y
};

// strptime's alternation lists the full names longest first (a stable sort).
struct Name {
    // Must be lower-case: names() folds only the text it compares, not the table entry.
    const char* text;
    int length;
    int month;
};
const Name kFullNames[12] = {{"september", 9, 9}, {"february", 8, 2}, {"november", 8, 11}, {"december", 8, 12},
                             {"january", 7, 1},   {"october", 7, 10},  {"august", 6, 8},    {"march", 5, 3},
                             {"april", 5, 4},     {"june", 4, 6},      {"july", 4, 7},      {"may", 3, 5}};
const Name kAbbrNames[12] = {{"jan", 3, 1}, {"feb", 3, 2},  {"mar", 3, 3},  {"apr", 3, 4},
                             {"may", 3, 5}, {"jun", 3, 6},  {"jul", 3, 7},  {"aug", 3, 8},
                             {"sep", 3, 9}, {"oct", 3, 10}, {"nov", 3, 11}, {"dec", 3, 12}};

// Written while matching and overwritten on backtracking, so the values mean something only after
// match() has returned true. No layout holds the same field twice.
struct Fields {
    int year = 0, month = 0, day = 0;
    std::size_t end = 0;
};

// State of one attempt at one layout. match() and names() call each other recursively, one level
// per token, so the depth is bounded by the layout's length and not by the text's.
struct Matcher {
    const unsigned char* s;
    std::size_t n;
    const Layout& layout;
    Fields f;

    // Reading past the end gives 0, which no literal, digit or space test accepts. This lets
    // match() look at two characters without a bounds check; code that indexes s directly has to
    // check the range itself.
    unsigned char at(std::size_t i) const { return i < n ? s[i] : 0; }

    bool names(const Name* list, int ti, std::size_t pos, int* field) {
        for (int k = 0; k < 12; ++k) {
            const Name& name = list[k];
            // Keeps the comparison below inside the text, as it reads s without going through
            // at().
            if (pos + name.length > n) continue;
            bool same = true;
            for (int j = 0; j < name.length && same; ++j) same = lower(s[pos + j]) == name.text[j];
            if (same) {
                *field = name.month;
                // A matching name is accepted only if the rest of the layout matches too.
                // Otherwise the loop goes on, and false sends the caller back to its own next
                // alternative.
                if (match(ti + 1, pos + name.length)) return true;
            }
        }
        return false;
    }

    // Regular-expression semantics: the first way through in alternative
    // order wins, trying later ones only when the rest of the layout fails.
    bool match(int ti, std::size_t pos) {
        // All tokens are used up, which counts as a match even with text left over. The end is
        // recorded so that parses() can reject such leftovers.
        if (ti == layout.count) {
            f.end = pos;
            return true;
        }
        // Each case tries its alternatives in order and recurses for the rest of the layout. With
        // %Y%m%d, "202411" first reads month 11, finds no day, then falls back to month 1 and day
        // 1.
        const Token& t = layout.tokens[ti];
        const unsigned char c0 = at(pos), c1 = at(pos + 1);
        switch (t.tok) {
            case Tok::Lit:
                return c0 == static_cast<unsigned char>(t.lit) && match(ti + 1, pos + 1);
            case Tok::Space: {
                std::size_t run = 0;
                while (pos + run < n && is_space(s[pos + run])) ++run;
                // Longest run first, then one character less each time, as a greedy \s+
                // backtracks. A run of zero ends the loop, so at least one space is required.
                for (; run >= 1; --run)
                    if (match(ti + 1, pos + run)) return true;
                return false;
            }
            case Tok::Year4:
                if (pos + 4 > n) return false;
                for (int j = 0; j < 4; ++j)
                    if (!is_digit(s[pos + j])) return false;
                f.year = (s[pos] - '0') * 1000 + (s[pos + 1] - '0') * 100 + (s[pos + 2] - '0') * 10 + (s[pos + 3] - '0');
                return match(ti + 1, pos + 4);
            case Tok::Year2: {
                if (!is_digit(c0) || !is_digit(c1)) return false;
                const int two = (c0 - '0') * 10 + (c1 - '0');
                // 68 becomes 2068 and 69 becomes 1969.
                f.year = two <= 68 ? 2000 + two : 1900 + two;
                return match(ti + 1, pos + 2);
            }
            case Tok::Day:
                // 3[01] | [12]\d | 0[1-9] | [1-9] | " "[1-9]
                if (c0 == '3' && (c1 == '0' || c1 == '1')) {
                    f.day = 30 + (c1 - '0');
                    if (match(ti + 1, pos + 2)) return true;
                }
                if ((c0 == '1' || c0 == '2') && is_digit(c1)) {
                    f.day = (c0 - '0') * 10 + (c1 - '0');
                    if (match(ti + 1, pos + 2)) return true;
                }
                if (c0 == '0' && c1 >= '1' && c1 <= '9') {
                    f.day = c1 - '0';
                    if (match(ti + 1, pos + 2)) return true;
                }
                if (c0 >= '1' && c0 <= '9') {
                    f.day = c0 - '0';
                    if (match(ti + 1, pos + 1)) return true;
                }
                if (c0 == ' ' && c1 >= '1' && c1 <= '9') {
                    f.day = c1 - '0';
                    if (match(ti + 1, pos + 2)) return true;
                }
                return false;
            case Tok::Month:
                // 1[0-2] | 0[1-9] | [1-9]
                if (c0 == '1' && c1 >= '0' && c1 <= '2') {
                    f.month = 10 + (c1 - '0');
                    if (match(ti + 1, pos + 2)) return true;
                }
                if (c0 == '0' && c1 >= '1' && c1 <= '9') {
                    f.month = c1 - '0';
                    if (match(ti + 1, pos + 2)) return true;
                }
                if (c0 >= '1' && c0 <= '9') {
                    f.month = c0 - '0';
                    if (match(ti + 1, pos + 1)) return true;
                }
                return false;
            case Tok::MonthName:
                return names(kFullNames, ti, pos, &f.month);
            case Tok::MonthAbbr:
                return names(kAbbrNames, ti, pos, &f.month);
        }
        return false;
    }
};

bool real_date(int year, int month, int day) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month range has to be checked before days[month - 1] is indexed. Year 0 is turned away
    // here because four digits such as "0000" do match the year token.
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    // 2000 and 2024 are leap years, 1900 is not, so 29 February 1900 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool parses(const unsigned char* s, std::size_t n, const Layout& layout) {
    // Example with %Y%m%d: "20241301" reads month 1, then day 30, and stops at position 7 of 8, so
    // it fails. "20240230" reaches the end but fails as a date.
    Matcher m{s, n, layout, {}};
    // The first match is final: leftover text fails the layout even when a
    // later alternative would have reached the end.
    if (!m.match(0, 0) || m.f.end != n) return false;
    return real_date(m.f.year, m.f.month, m.f.day);
}

// ---- UUID ------------------------------------------------------------------

void replace_all(std::string& t, const char* what, std::size_t len) {
    std::size_t at = t.find(what, 0, len);
    // Without a hit the string is left untouched and nothing is allocated.
    if (at == std::string::npos) return;
    std::string out;
    out.reserve(t.size());
    std::size_t from = 0;
    while (at != std::string::npos) {
        out.append(t, from, at - from);
        from = at + len;
        // The search resumes after the removed piece, so text that only joins up through a removal
        // stays: "ururn:n:" becomes "urn:". Python's str.replace behaves the same way.
        at = t.find(what, from, len);
    }
    out.append(t, from, std::string::npos);
    t.swap(out);
}

inline bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// int(t, 16) accepts t: surrounding whitespace, one sign, "0x" with one
// optional underscore after it, hex digits with single underscores between.
bool reads_as_hex(const std::string& t) {
    std::size_t i = 0, n = t.size();
    while (i < n && is_number_space(t[i])) ++i;
    while (n > i && is_number_space(t[n - 1])) --n;
    // The hyphens are gone by now, so "+" is the only sign left to read.
    if (i < n && t[i] == '+') ++i;
    // The prefix has to be taken before the digit loop, which would accept the "0" and then fail
    // on the "x".
    if (i + 1 < n && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        i += 2;
        if (i < n && t[i] == '_') ++i;
    }
    // At least one digit must follow the sign and prefix. This also refuses a leading underscore
    // without a prefix, and a second one after "0x_".
    if (i >= n || !is_hex(t[i])) return false;
    for (; i < n; ++i) {
        if (t[i] == '_') {
            // An underscore needs a hex digit right after it, which rules out doubled and trailing
            // ones.
            if (i + 1 >= n || !is_hex(t[i + 1])) return false;
        } else if (!is_hex(t[i])) {
            return false;
        }
    }
    return true;
}

bool uuid_text(const unsigned char* s, std::size_t n) {
    // One buffer per thread, reused to avoid an allocation for each row; assign() replaces
    // whatever the previous row left.
    thread_local std::string t;
    t.assign(reinterpret_cast<const char*>(s), n);
    replace_all(t, "urn:", 4);
    replace_all(t, "uuid:", 5);
    std::size_t a = 0, b = t.size();
    while (a < b && (t[a] == '{' || t[a] == '}')) ++a;
    while (b > a && (t[b - 1] == '{' || t[b - 1] == '}')) --b;
    std::string& body = t;
    // The tail goes first because b is an index into the untrimmed string; erasing the front first
    // would shift it. For text made only of braces a equals b and nothing remains.
    body.erase(b);
    body.erase(0, a);
    body.erase(std::remove(body.begin(), body.end(), '-'), body.end());
    // The length is taken before int-style trimming, so spaces, a sign, "0x" and underscores all
    // use up part of the 32: "0x" followed by 30 hex digits passes.
    return body.size() == 32 && reads_as_hex(body);
}

// ---- whole numbers -----------------------------------------------------------

// 1 whole, 0 not, -1 for Python: a plain decimal is read here; text that no
// float literal can hold fails; other spellings (underscores, inf, nan) go
// to Python.
int whole_number(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n && is_number_space(s[i])) ++i;
    while (n > i && is_number_space(s[n - 1])) --n;
    const std::size_t start = i;
    // from_chars reads a "-" but no "+"; the sign never changes wholeness.
    std::size_t digits_start = i;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        if (s[i] == '+') ++digits_start;
        ++i;
    }
    std::size_t mantissa_digits = 0, int_digits = 0;
    // Index of the first nonzero digit, counted over integer and fraction digits together without
    // the point. In "0.05" it is 2.
    std::size_t first_nonzero = std::string::npos;
    std::size_t digit_index = 0;
    while (i < n && is_digit(s[i])) {
        if (s[i] != '0' && first_nonzero == std::string::npos) first_nonzero = digit_index;
        ++i, ++mantissa_digits, ++int_digits, ++digit_index;
    }
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) {
            if (s[i] != '0' && first_nonzero == std::string::npos) first_nonzero = digit_index;
            ++i, ++mantissa_digits, ++digit_index;
        }
    }
    long long exponent = 0;
    // At least one digit is needed on either side of the point: "5." and ".5" are plain, "." and
    // "e5" are not.
    bool plain = mantissa_digits > 0;
    if (plain && i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
        if (i >= n || !is_digit(s[i])) plain = false;
        while (i < n && is_digit(s[i])) {
            // Further digits are consumed but no longer added, which keeps the exponent below
            // 10**9 and free of overflow however long it is written.
            if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (exp_negative) exponent = -exponent;
    }
    // Reached when the text is no plain decimal or something follows it. "1_000" holds only
    // characters a float literal may use and returns -1; "12b" holds a "b" and returns 0.
    if (!plain || i != n) {
        for (std::size_t k = start; k < n; ++k) {
            const unsigned char c = s[k];
            if (!(is_digit(c) || is_number_space(c) || c == '+' || c == '-' || c == '.' || c == '_' || c == 'e' ||
                  c == 'E' || std::string_view("infityaINFITYA").find(static_cast<char>(c)) != std::string_view::npos))
                return 0;
        }
        return -1;
    }
    // Settles zeros such as "0e999" without a conversion, and guarantees below that first_nonzero
    // is a real index.
    if (first_nonzero == std::string::npos) return 1;  // zero, whatever its sign
    double value = 0.0;
    const char* begin = reinterpret_cast<const char*>(s + digits_start);
    const auto [ptr, ec] = std::from_chars(begin, reinterpret_cast<const char*>(s + n), value);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: a huge magnitude reads as infinity (not
        // whole), one below 1e-324 as zero (whole); subnormals go to Python.
        const long long magnitude = static_cast<long long>(int_digits) - static_cast<long long>(first_nonzero) + exponent;
        if (magnitude > 0) return 0;
        return magnitude <= -324 ? 1 : -1;
    }
    if (ec != std::errc() || ptr != reinterpret_cast<const char*>(s + n)) return -1;
    // Wholeness is judged on the rounded double, as Python's float would see it: "1.5e1" is 15 and
    // passes, "1.5" fails, and "1.00000000000000000001" reads as 1.0 and passes.
    return std::isfinite(value) && value == std::trunc(value) ? 1 : 0;
}

// ---- e-mail ------------------------------------------------------------------

inline bool local_char(unsigned char c) {
    return is_alnum(c) || c == '_' || c == '.' || c == '+' || c == '-';
}
inline bool domain_char(unsigned char c) { return is_alnum(c) || c == '-'; }
inline bool tail_char(unsigned char c) { return is_alnum(c) || c == '-' || c == '.'; }

// None of the pattern's classes holds "@" or, in the domain, ".", so each
// part ends at the first character outside its class: no backtracking.
bool email(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n && local_char(s[i])) ++i;
    if (i == 0 || i >= n || s[i] != '@') return false;
    std::size_t j = i + 1;
    while (j < n && domain_char(s[j])) ++j;
    if (j == i + 1 || j >= n || s[j] != '.') return false;
    std::size_t k = j + 1;
    while (k < n && tail_char(s[k])) ++k;
    if (k == j + 1) return false;
    // Python's "$" also matches just before a final newline, so exactly one "\n" may remain.
    return k == n || (k + 1 == n && s[k] == '\n');
}

// Valid only for values flagged ascii, where one code point is one byte. Callers check the flag
// first.
inline const unsigned char* bytes(const Value& v) { return static_cast<const unsigned char*>(v.data); }

}  // namespace

int date_format(const Value& v) {
    if (v.form == Form::Missing) return 10;
    if (v.form != Form::Text || !v.ascii) return -1;
    // The first layout that parses wins, so nine attempts are made only for text that fits none or
    // just the last.
    for (int k = 0; k < 9; ++k)
        if (parses(bytes(v), v.length, kLayouts[k])) return k;
    return 9;
}

int flag(Check check, const Value& v) {
    if (v.form == Form::Missing) return 0;
    if (v.form != Form::Text) return -1;
    switch (check) {
        case Check::Utf8: {
            // One byte per code point reaches at most U+00FF, well below the surrogates, so the
            // text need not be read.
            if (v.kind == 1) return 1;
            for (std::size_t i = 0; i < v.length; ++i) {
                const std::uint32_t c = code_point(v, i);
                if (c >= 0xD800 && c <= 0xDFFF) return 0;
            }
            return 1;
        }
        case Check::Uuid:
            // int() also reads decimal digits of other scripts, so non-ASCII text cannot simply be
            // failed here.
            if (!v.ascii) return -1;
            return uuid_text(bytes(v), v.length) ? 1 : 0;
        case Check::Integer:
            if (!v.ascii) return -1;
            return whole_number(bytes(v), v.length);
        case Check::Email:
            // No class in the pattern takes a non-ASCII character and the pattern spans the whole
            // text, so this is a certain failure and not an undecided row.
            if (!v.ascii) return 0;
            return email(bytes(v), v.length) ? 1 : 0;
    }
    return -1;
}

void date_formats(const Value* values, std::size_t n, std::int8_t* out) {
    for_each_block(n, kBlock, [&](std::size_t, std::size_t begin, std::size_t end) {
        // Each row writes only its own slot of out, which must hold n entries, so blocks need no
        // locking. Codes run from -1 to 10 and fit in an int8.
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<std::int8_t>(date_format(values[i]));
    });
}

namespace {

inline void lower_to(std::atomic<std::size_t>& target, std::size_t value) {
    std::size_t seen = target.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends either with value stored or with an equal
    // or lower position already there. The result is the minimum whatever order blocks finish in.
    while (value < seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Drops rows at or past limit, which blocks may have recorded before an earlier failure was known.
// With a failure at row 20000, an undecided row 40000 from a later block is discarded.
std::vector<std::size_t> gather(std::vector<std::vector<std::size_t>>& per_block, std::size_t limit) {
    std::vector<std::size_t> all;
    for (auto& block : per_block)
        for (std::size_t i : block)
            if (i < limit) all.push_back(i);
    return all;
}

}  // namespace

FlagScan flag_scan(Check check, const Value* values, std::size_t n) {
    // Rounded up so that a short last block has a slot: 20000 rows give 36383 / 16384 = 2 blocks.
    // It must use the same block size as the loop, since each block indexes its own entry.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // Starts at n, which is both the "no failure" result and a value no block begins beyond.
    std::atomic<std::size_t> first(n);
    std::vector<std::vector<std::size_t>> undecided(blocks);
    for_each_block(n, kBlock, [&](std::size_t block, std::size_t begin, std::size_t end) {
        // A block past a failure already found cannot change the answer.
        if (begin > first.load(std::memory_order_relaxed)) return;
        for (std::size_t i = begin; i < end; ++i) {
            const int answer = flag(check, values[i]);
            if (answer == 0) {
                lower_to(first, i);
                // Later rows of this block cannot be the first failure, and undecided rows after
                // one are not reported.
                return;
            }
            if (answer < 0) undecided[block].push_back(i);
        }
    });
    const std::size_t failure = first.load();
    return FlagScan{failure, gather(undecided, failure)};
}

CaseScan case_scan(const Value* values, std::size_t n) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    std::atomic<std::size_t> not_upper(n), not_lower(n);
    std::vector<std::vector<std::size_t>> undecided(blocks);
    for_each_block(n, kBlock, [&](std::size_t block, std::size_t begin, std::size_t end) {
        // Compares with the later of the two positions, because a block past only one of them may
        // still hold the first failure of the other kind.
        if (begin > std::max(not_upper.load(std::memory_order_relaxed), not_lower.load(std::memory_order_relaxed)))
            return;
        bool upper_failed = false, lower_failed = false;
        for (std::size_t i = begin; i < end && !(upper_failed && lower_failed); ++i) {
            const Value& v = values[i];
            if (v.form == Form::Missing) continue;
            if (v.form != Form::Text || !v.ascii) {
                undecided[block].push_back(i);
                continue;
            }
            bool has_upper = false, has_lower = false;
            const unsigned char* s = bytes(v);
            for (std::size_t k = 0; k < v.length; ++k) {
                has_upper |= s[k] >= 'A' && s[k] <= 'Z';
                has_lower |= s[k] >= 'a' && s[k] <= 'z';
            }
            // Text without letters, such as "123", or with both cases, such as "Ab", fails both
            // tests; "AB1" fails only the lower-case one.
            if (!(has_upper && !has_lower) && !upper_failed) {
                upper_failed = true;
                lower_to(not_upper, i);
            }
            if (!(has_lower && !has_upper) && !lower_failed) {
                lower_failed = true;
                lower_to(not_lower, i);
            }
        }
    });
    const std::size_t upper = not_upper.load(), low = not_lower.load();
    // Undecided rows are kept up to the later failure, since one lying between the two can still
    // change the later answer. If either kind never fails, the limit is n and all of them stay.
    return CaseScan{upper, low, gather(undecided, std::max(upper, low))};
}

SeparatorScan separator_rows(const Value* values, std::size_t n) {
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // Counts of one block, so that the loop shares no map between blocks. ASCII separators use a
    // flat array and only code points from 128 up pay for hashing.
    struct Partial {
        std::int64_t ascii[128] = {};
        std::unordered_map<std::uint32_t, std::int64_t> other;
        std::vector<std::size_t> undecided;
    };
    std::vector<Partial> partial(blocks);
    for_each_block(n, kBlock, [&](std::size_t block, std::size_t begin, std::size_t end) {
        Partial& p = partial[block];
        std::vector<std::uint32_t> wide;
        for (std::size_t i = begin; i < end; ++i) {
            const Value& v = values[i];
            if (v.form != Form::Text) {
                p.undecided.push_back(i);
                continue;
            }
            // Each row counts a separator once, however often it holds it.
            std::uint64_t seen[2] = {0, 0};
            wide.clear();
            for (std::size_t k = 0; k < v.length; ++k) {
                const std::uint32_t c = code_point(v, k);
                if (is_alnum(c)) continue;
                if (c < 128) {
                    // One bit per ASCII code: "-" (45) sets bit 45 of the first word, "_" (95) bit
                    // 31 of the second. Repeats within the row set the same bit again.
                    seen[c >> 6] |= std::uint64_t(1) << (c & 63);
                } else {
                    wide.push_back(c);
                }
            }
            // Visits only the set bits, clearing the lowest each time; word 1 with bit 31 leads
            // back to 64 + 31 = 95.
            for (int w = 0; w < 2; ++w)
                for (std::uint64_t bits = seen[w]; bits; bits &= bits - 1) p.ascii[w * 64 + __builtin_ctzll(bits)] += 1;
            if (!wide.empty()) {
                // Sorting brings equal code points together so that unique() can drop repeats,
                // giving wide separators the same once-per-row count.
                std::sort(wide.begin(), wide.end());
                wide.erase(std::unique(wide.begin(), wide.end()), wide.end());
                for (std::uint32_t c : wide) p.other[c] += 1;
            }
        }
    });
    SeparatorScan out;
    std::int64_t ascii[128] = {};
    for (Partial& p : partial) {
        for (int c = 0; c < 128; ++c) ascii[c] += p.ascii[c];
        for (const auto& [c, rows] : p.other) out.rows[c] += rows;
        // Appending in block order keeps the undecided rows ascending.
        out.undecided.insert(out.undecided.end(), p.undecided.begin(), p.undecided.end());
    }
    // Only separators that occur get an entry. Plain assignment is enough because the wide counts
    // merged above have keys from 128 up.
    for (int c = 0; c < 128; ++c)
        if (ascii[c]) out.rows[static_cast<std::uint32_t>(c)] = ascii[c];
    return out;
}

}  // namespace vexo::text
