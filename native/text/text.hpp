// Per-value text checks of a column (callers in vexo_lanthor.kernels.text).
//
// A column arrives as one Value per row: the canonical buffer of an exact
// Python str (kind 1, 2 or 4 bytes per code point, flagged when every code
// point is ASCII), a missing value (None or a float NaN), or Other (any other
// object, left to Python).  Each check answers for the values whose answer
// follows from the rules below and marks the rest "undecided"; Python then
// decides those with its own reference, in row order.
//
// Contract, per check:
//  * date_formats: for each value the position (0-8) of the first layout of
//    "%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y",
//    "%d %b %Y", "%Y%m%d", "%d/%m/%y" that strptime accepts, 9 when none does,
//    10 for a missing value, -1 undecided (non-ASCII text, Other).  Each layout
//    is matched as strptime's regular expression: alternatives in their order
//    with backtracking (%d: "3[01]|[12]\d|0[1-9]|[1-9]| [1-9]", %m:
//    "1[0-2]|0[1-9]|[1-9]", %Y four digits, %y two, %B/%b English month names
//    of any case, longest first), a space as greedy \s+ (ASCII \t\n\v\f\r,
//    \x1c-\x1f and space); the first match found must end at the end of the
//    value, and then name a real date with a year of at least 1 (%y: 00-68
//    are 2000-2068, 69-99 are 1969-1999).
//  * flag_scan: the first row that definitely fails the check (n when none)
//    and the undecided rows before it.  UTF8: text without surrogate code
//    points passes; missing fails.  UUID (ASCII text): "urn:" then "uuid:"
//    removed everywhere, braces stripped from both ends, hyphens dropped,
//    then exactly 32 characters that int(..., 16) reads (surrounding
//    whitespace \t\n\v\f\r and space, one sign, a "0x" prefix, single underscores between digits
//    or after the prefix); missing fails.  INTEGER: plain ASCII decimals
//    (optional surrounding \t\n\v\f\r or space, sign, digits, point, exponent) pass
//    when their double is finite and whole; ASCII text that holds a
//    character no float literal can hold fails; missing fails; other forms
//    (underscores, inf/nan names) are undecided.  EMAIL: a match of
//    "^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$" (one trailing "\n"
//    allowed); missing and non-ASCII text fail.
//  * case_scan: the first row whose text is not upper-case and the first that
//    is not lower-case (ASCII text: at least one letter, all letters of one
//    case); missing values are skipped; non-ASCII text and Other undecided.
//    Stops once both are found.
//  * separator_rows: for each code point outside [A-Za-z0-9], the number of
//    rows whose text holds it (any text, lone surrogates included); missing
//    and Other undecided.
//
// Per-cell type counts (type_counts.cpp) take no Value: the binding hands
// over one type pointer per cell, null for a cell the caller counts as
// missing.  The result lists the distinct non-null pointers in order of first
// appearance, each with the position of its first cell and its number of
// cells, and the number of non-null cells whose pointer is not the first
// non-null cell's (0 when every cell is null).  Pointers are compared, never
// followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vexo::text {

enum class Form : std::uint8_t { Other = 0, Text = 1, Missing = 2 };

// 16 bytes: a column of 10**7 values is read once more in recording it.
struct Value {
    const void* data = nullptr;
    std::uint32_t length = 0;  // longer texts are left to Python (Form::Other)
    std::uint8_t kind = 0;  // bytes per code point of Text: 1, 2 or 4
    bool ascii = false;
    Form form = Form::Other;
};

enum class Check : int { Utf8 = 0, Uuid = 1, Integer = 2, Email = 3 };

struct FlagScan {
    std::size_t first_failure;
    std::vector<std::size_t> undecided;
};

struct CaseScan {
    std::size_t first_not_upper;
    std::size_t first_not_lower;
    std::vector<std::size_t> undecided;
};

struct SeparatorScan {
    std::unordered_map<std::uint32_t, std::int64_t> rows;
    std::vector<std::size_t> undecided;
};

// One value: the layout code of date_formats.
int date_format(const Value& v);
// One value: 1 pass, 0 fail, -1 undecided.
int flag(Check check, const Value& v);

void date_formats(const Value* values, std::size_t n, std::int8_t* out);
FlagScan flag_scan(Check check, const Value* values, std::size_t n);
CaseScan case_scan(const Value* values, std::size_t n);
SeparatorScan separator_rows(const Value* values, std::size_t n);

struct TypeCounts {
    std::vector<const void*> types;  // distinct, in order of first appearance
    std::vector<std::size_t> first;  // position of each type's first cell
    std::vector<std::int64_t> counts;
    std::int64_t differing = 0;  // cells of another type than the first cell's
};

TypeCounts type_counts(const void* const* types, std::size_t n);

}  // namespace vexo::text
