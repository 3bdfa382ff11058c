// MD5 message digest (RFC 1321), returned as a 128-bit big-endian number.
//
// The row texts hashed here are short (tens to a few hundred bytes); nothing
// is allocated.  md5 pads the last one or two blocks on the stack;
// md5_pair_in_place hashes two messages in lockstep and pads each in the
// spare room of its own buffer.
#include "checksum/checksum.hpp"

#include <algorithm>
#include <cstring>

namespace vexo::checksum {

namespace {

// K[i] = floor(|sin(i + 1)| * 2^32).
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

inline std::uint32_t rotate_left(std::uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

inline std::uint32_t load_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// One round of sixteen steps on L independent messages at once.  MD5 is one
// long dependency chain per message; interleaving two chains keeps more of
// the processor busy.  Each step's function is split into the part that does
// not depend on b (known a step early) and the part that does.
enum class Round { F, G, H, I };

template <Round R, int L, class Word>
inline void sixteen_steps(std::uint32_t (&a)[L], std::uint32_t (&b)[L], std::uint32_t (&c)[L], std::uint32_t (&d)[L],
                          int first, const std::uint32_t (&m)[L][16], Word word) {
#pragma GCC unroll 16
    for (int i = first; i < first + 16; ++i) {
#pragma GCC unroll 4
        for (int l = 0; l < L; ++l) {
            std::uint32_t f = a[l] + kSine[i] + m[l][word(i)];
            if constexpr (R == Round::F) f += d[l] ^ (b[l] & (c[l] ^ d[l]));
            if constexpr (R == Round::G) f += (~d[l] & c[l]) + (d[l] & b[l]);  // the two parts never overlap
            if constexpr (R == Round::H) f += b[l] ^ c[l] ^ d[l];
            if constexpr (R == Round::I) f += c[l] ^ (b[l] | ~d[l]);
            a[l] = d[l];
            d[l] = c[l];
            c[l] = b[l];
            b[l] += rotate_left(f, kShift[i]);
        }
    }
}

struct State {
    std::uint32_t w[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

// One 64-byte block of each of L messages into its state.
template <int L>
void transform(State* const* states, const unsigned char* const* blocks) {
    std::uint32_t m[L][16];
    std::uint32_t a[L], b[L], c[L], d[L];
    for (int l = 0; l < L; ++l) {
        for (int i = 0; i < 16; ++i) m[l][i] = load_le32(blocks[l] + 4 * i);
        a[l] = states[l]->w[0];
        b[l] = states[l]->w[1];
        c[l] = states[l]->w[2];
        d[l] = states[l]->w[3];
    }
    sixteen_steps<Round::F>(a, b, c, d, 0, m, [](int i) { return i; });
    sixteen_steps<Round::G>(a, b, c, d, 16, m, [](int i) { return (5 * i + 1) & 15; });
    sixteen_steps<Round::H>(a, b, c, d, 32, m, [](int i) { return (3 * i + 5) & 15; });
    sixteen_steps<Round::I>(a, b, c, d, 48, m, [](int i) { return (7 * i) & 15; });
    for (int l = 0; l < L; ++l) {
        states[l]->w[0] += a[l];
        states[l]->w[1] += b[l];
        states[l]->w[2] += c[l];
        states[l]->w[3] += d[l];
    }
}

// A message as 64-byte blocks: its whole blocks in place, then one or two
// padded ones (0x80, zeros up to 56 mod 64, the bit length little endian).
class PaddedMessage {
public:
    PaddedMessage(const unsigned char* data, std::size_t size) : data_(data), whole_(size / 64) {
        const std::size_t rest = size - 64 * whole_;
        std::memset(tail_, 0, sizeof tail_);
        if (rest) std::memcpy(tail_, data + 64 * whole_, rest);
        tail_[rest] = 0x80;
        tail_blocks_ = rest < 56 ? 1 : 2;
        const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
        for (int i = 0; i < 8; ++i) tail_[64 * tail_blocks_ - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }

    std::size_t blocks() const { return whole_ + tail_blocks_; }
    const unsigned char* block(std::size_t i) const { return i < whole_ ? data_ + 64 * i : tail_ + 64 * (i - whole_); }

private:
    const unsigned char* data_;
    std::size_t whole_;
    std::size_t tail_blocks_;
    unsigned char tail_[128];
};

void hash_blocks(State& state, const PaddedMessage& message, std::size_t from) {
    State* states[1] = {&state};
    for (std::size_t i = from; i < message.blocks(); ++i) {
        const unsigned char* blocks[1] = {message.block(i)};
        transform<1>(states, blocks);
    }
}

// The digest is the state words in little-endian byte order; read those 16
// bytes as one big-endian number.
Digest128 digest_of(const State& state) {
    unsigned char digest[16];
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<unsigned char>(state.w[w] >> (8 * i));
    Digest128 out;
    for (int i = 0; i < 8; ++i) {
        out.hi = (out.hi << 8) | digest[i];
        out.lo = (out.lo << 8) | digest[8 + i];
    }
    return out;
}

}  // namespace

Digest128 md5(const unsigned char* data, std::size_t size) {
    const PaddedMessage message(data, size);
    State state;
    hash_blocks(state, message, 0);
    return digest_of(state);
}

void md5_pair_in_place(unsigned char* first, std::size_t first_size, unsigned char* second, std::size_t second_size,
                       Digest128 out[2]) {
    // Padding: 0x80, zeros up to 56 mod 64, then the bit length (little endian),
    // written straight after each message.
    unsigned char* data[2] = {first, second};
    const std::size_t size[2] = {first_size, second_size};
    std::size_t blocks[2];
    for (int l = 0; l < 2; ++l) {
        const std::size_t padded = (size[l] + 8) / 64 * 64 + 64;
        data[l][size[l]] = 0x80;
        std::memset(data[l] + size[l] + 1, 0, padded - 8 - size[l] - 1);
        const std::uint64_t bits = static_cast<std::uint64_t>(size[l]) * 8;
        for (int i = 0; i < 8; ++i) data[l][padded - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
        blocks[l] = padded / 64;
    }
    State state[2];
    State* both[2] = {&state[0], &state[1]};
    const std::size_t common = std::min(blocks[0], blocks[1]);
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char* block[2] = {data[0] + 64 * i, data[1] + 64 * i};
        transform<2>(both, block);
    }
    for (int l = 0; l < 2; ++l) {
        State* one[1] = {&state[l]};
        for (std::size_t i = common; i < blocks[l]; ++i) {
            const unsigned char* block[1] = {data[l] + 64 * i};
            transform<1>(one, block);
        }
        out[l] = digest_of(state[l]);
    }
}

}  // namespace vexo::checksum
