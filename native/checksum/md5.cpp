// MD5 message digest (RFC 1321), returned as a 128-bit big-endian number.
//
// The row texts hashed here are short (tens to a few hundred bytes).  md5
// pads the last one or two blocks on the stack; md5_sum_padded hashes many
// messages padded in place, eight at a time in the lanes of AVX2 registers
// where the processor has them (checked when first called), else two at a
// time in lockstep.  Only the eight-lane function is compiled for AVX2, so the
// module runs on any x86-64 processor.
#include "checksum/checksum.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define VEXO_MD5_AVX2 1
#include <immintrin.h>
#else
#define VEXO_MD5_AVX2 0
#endif

namespace vexo::checksum {

namespace {

using u128 = unsigned __int128;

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

u128 as_u128(Digest128 d) { return (u128(d.hi) << 64) | d.lo; }

}  // namespace

Digest128 md5(const unsigned char* data, std::size_t size) {
    const PaddedMessage message(data, size);
    State state;
    hash_blocks(state, message, 0);
    return digest_of(state);
}

std::size_t md5_pad_in_place(unsigned char* message, std::size_t size) {
    // 0x80, zeros up to 56 mod 64, then the bit length (little endian).
    const std::size_t padded = (size + 8) / 64 * 64 + 64;
    message[size] = 0x80;
    std::memset(message + size + 1, 0, padded - 8 - size - 1);
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    for (int i = 0; i < 8; ++i) message[padded - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    return padded / 64;
}

namespace {

// Two padded messages in lockstep, then what is left of the longer one.
u128 pair_sum(const unsigned char* first, std::size_t first_blocks, const unsigned char* second,
              std::size_t second_blocks) {
    State state[2];
    State* both[2] = {&state[0], &state[1]};
    const unsigned char* data[2] = {first, second};
    const std::size_t blocks[2] = {first_blocks, second_blocks};
    const std::size_t common = std::min(first_blocks, second_blocks);
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char* block[2] = {data[0] + 64 * i, data[1] + 64 * i};
        transform<2>(both, block);
    }
    u128 sum = 0;
    for (int l = 0; l < 2; ++l) {
        State* one[1] = {&state[l]};
        for (std::size_t i = common; i < blocks[l]; ++i) {
            const unsigned char* block[1] = {data[l] + 64 * i};
            transform<1>(one, block);
        }
        sum += as_u128(digest_of(state[l]));
    }
    return sum;
}

u128 scalar_sum(const unsigned char* const* messages, const std::size_t* blocks, std::size_t count) {
    u128 sum = 0;
    std::size_t i = 0;
    for (; i + 1 < count; i += 2) sum += pair_sum(messages[i], blocks[i], messages[i + 1], blocks[i + 1]);
    if (i < count) {
        State state;
        State* one[1] = {&state};
        for (std::size_t k = 0; k < blocks[i]; ++k) {
            const unsigned char* block[1] = {messages[i] + 64 * k};
            transform<1>(one, block);
        }
        sum += as_u128(digest_of(state));
    }
    return sum;
}

#if VEXO_MD5_AVX2

// Eight messages at once, one in each 32-bit lane of the AVX2 registers.
// Only this function and the ones it inlines use AVX2; it runs only where the
// processor has it (see lanes_available).
#define VEXO_AVX2 __attribute__((target("avx2"), always_inline)) inline

VEXO_AVX2 __m256i add(__m256i x, __m256i y) { return _mm256_add_epi32(x, y); }

template <int S>
VEXO_AVX2 __m256i rotate(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

VEXO_AVX2 __m256i f_of(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)));
}
VEXO_AVX2 __m256i g_of(__m256i b, __m256i c, __m256i d) {
    return _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c));
}
VEXO_AVX2 __m256i h_of(__m256i b, __m256i c, __m256i d) { return _mm256_xor_si256(_mm256_xor_si256(b, c), d); }
VEXO_AVX2 __m256i i_of(__m256i b, __m256i c, __m256i d) {
    return _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, _mm256_set1_epi32(-1))));
}

// Rows of eight 32-bit words in, columns out: out[w] holds word w of each of the eight.
VEXO_AVX2 void transpose(const __m256i (&in)[8], __m256i* out) {
    __m256i t[8], u[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_epi32(in[2 * k], in[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_epi32(in[2 * k], in[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k) {
        u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
        u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
        u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        out[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        out[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

#define VEXO_STEP(FN, a, b, c, d, w, s, i)                                                                  \
    for (int g = 0; g < G; ++g)                                                                             \
    a[g] = add(b[g], rotate<s>(add(add(a[g], FN(b[g], c[g], d[g])),                                        \
                                   add(m[g][w], _mm256_set1_epi32(static_cast<int>(kSine[i]))))))

// Sum of the digests of the first `live` of 8 * G padded messages (the others
// are stand-ins, hashed and dropped).  G groups of eight run side by side: one
// group alone waits on each step's result.
template <int G>
__attribute__((target("avx2"))) u128 lanes_sum(const unsigned char* const* messages, const std::size_t* blocks,
                                               int live) {
    constexpr int L = 8 * G;
    __m256i sa[G], sb[G], sc[G], sd[G], length[G];
    std::size_t longest = 0;
    alignas(32) std::uint32_t lengths[L];
    for (int l = 0; l < L; ++l) {
        longest = std::max(longest, blocks[l]);
        lengths[l] = static_cast<std::uint32_t>(blocks[l]);
    }
    for (int g = 0; g < G; ++g) {
        sa[g] = _mm256_set1_epi32(0x67452301);
        sb[g] = _mm256_set1_epi32(static_cast<int>(0xefcdab89));
        sc[g] = _mm256_set1_epi32(static_cast<int>(0x98badcfe));
        sd[g] = _mm256_set1_epi32(0x10325476);
        // Blocks are counted below 2^31 (no row text reaches 128 GiB), so a signed compare will do.
        length[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lengths + 8 * g));
    }
    for (std::size_t i = 0; i < longest; ++i) {
        __m256i m[G][16];
        for (int g = 0; g < G; ++g) {
            __m256i low[8], high[8];
            for (int l = 0; l < 8; ++l) {
                // A message already done reads its first block again; its state is kept as it was.
                const int k = 8 * g + l;
                const unsigned char* block = messages[k] + (i < blocks[k] ? 64 * i : 0);
                low[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
                high[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
            }
            transpose(low, m[g]);
            transpose(high, m[g] + 8);
        }
        __m256i a[G], b[G], c[G], d[G];
        for (int g = 0; g < G; ++g) {
            a[g] = sa[g];
            b[g] = sb[g];
            c[g] = sc[g];
            d[g] = sd[g];
        }
        VEXO_STEP(f_of, a, b, c, d, 0, 7, 0);    VEXO_STEP(f_of, d, a, b, c, 1, 12, 1);
        VEXO_STEP(f_of, c, d, a, b, 2, 17, 2);   VEXO_STEP(f_of, b, c, d, a, 3, 22, 3);
        VEXO_STEP(f_of, a, b, c, d, 4, 7, 4);    VEXO_STEP(f_of, d, a, b, c, 5, 12, 5);
        VEXO_STEP(f_of, c, d, a, b, 6, 17, 6);   VEXO_STEP(f_of, b, c, d, a, 7, 22, 7);
        VEXO_STEP(f_of, a, b, c, d, 8, 7, 8);    VEXO_STEP(f_of, d, a, b, c, 9, 12, 9);
        VEXO_STEP(f_of, c, d, a, b, 10, 17, 10); VEXO_STEP(f_of, b, c, d, a, 11, 22, 11);
        VEXO_STEP(f_of, a, b, c, d, 12, 7, 12);  VEXO_STEP(f_of, d, a, b, c, 13, 12, 13);
        VEXO_STEP(f_of, c, d, a, b, 14, 17, 14); VEXO_STEP(f_of, b, c, d, a, 15, 22, 15);

        VEXO_STEP(g_of, a, b, c, d, 1, 5, 16);   VEXO_STEP(g_of, d, a, b, c, 6, 9, 17);
        VEXO_STEP(g_of, c, d, a, b, 11, 14, 18); VEXO_STEP(g_of, b, c, d, a, 0, 20, 19);
        VEXO_STEP(g_of, a, b, c, d, 5, 5, 20);   VEXO_STEP(g_of, d, a, b, c, 10, 9, 21);
        VEXO_STEP(g_of, c, d, a, b, 15, 14, 22); VEXO_STEP(g_of, b, c, d, a, 4, 20, 23);
        VEXO_STEP(g_of, a, b, c, d, 9, 5, 24);   VEXO_STEP(g_of, d, a, b, c, 14, 9, 25);
        VEXO_STEP(g_of, c, d, a, b, 3, 14, 26);  VEXO_STEP(g_of, b, c, d, a, 8, 20, 27);
        VEXO_STEP(g_of, a, b, c, d, 13, 5, 28);  VEXO_STEP(g_of, d, a, b, c, 2, 9, 29);
        VEXO_STEP(g_of, c, d, a, b, 7, 14, 30);  VEXO_STEP(g_of, b, c, d, a, 12, 20, 31);

        VEXO_STEP(h_of, a, b, c, d, 5, 4, 32);   VEXO_STEP(h_of, d, a, b, c, 8, 11, 33);
        VEXO_STEP(h_of, c, d, a, b, 11, 16, 34); VEXO_STEP(h_of, b, c, d, a, 14, 23, 35);
        VEXO_STEP(h_of, a, b, c, d, 1, 4, 36);   VEXO_STEP(h_of, d, a, b, c, 4, 11, 37);
        VEXO_STEP(h_of, c, d, a, b, 7, 16, 38);  VEXO_STEP(h_of, b, c, d, a, 10, 23, 39);
        VEXO_STEP(h_of, a, b, c, d, 13, 4, 40);  VEXO_STEP(h_of, d, a, b, c, 0, 11, 41);
        VEXO_STEP(h_of, c, d, a, b, 3, 16, 42);  VEXO_STEP(h_of, b, c, d, a, 6, 23, 43);
        VEXO_STEP(h_of, a, b, c, d, 9, 4, 44);   VEXO_STEP(h_of, d, a, b, c, 12, 11, 45);
        VEXO_STEP(h_of, c, d, a, b, 15, 16, 46); VEXO_STEP(h_of, b, c, d, a, 2, 23, 47);

        VEXO_STEP(i_of, a, b, c, d, 0, 6, 48);   VEXO_STEP(i_of, d, a, b, c, 7, 10, 49);
        VEXO_STEP(i_of, c, d, a, b, 14, 15, 50); VEXO_STEP(i_of, b, c, d, a, 5, 21, 51);
        VEXO_STEP(i_of, a, b, c, d, 12, 6, 52);  VEXO_STEP(i_of, d, a, b, c, 3, 10, 53);
        VEXO_STEP(i_of, c, d, a, b, 10, 15, 54); VEXO_STEP(i_of, b, c, d, a, 1, 21, 55);
        VEXO_STEP(i_of, a, b, c, d, 8, 6, 56);   VEXO_STEP(i_of, d, a, b, c, 15, 10, 57);
        VEXO_STEP(i_of, c, d, a, b, 6, 15, 58);  VEXO_STEP(i_of, b, c, d, a, 13, 21, 59);
        VEXO_STEP(i_of, a, b, c, d, 4, 6, 60);   VEXO_STEP(i_of, d, a, b, c, 11, 10, 61);
        VEXO_STEP(i_of, c, d, a, b, 2, 15, 62);  VEXO_STEP(i_of, b, c, d, a, 9, 21, 63);

        const __m256i step = _mm256_set1_epi32(static_cast<int>(i));
        for (int g = 0; g < G; ++g) {
            const __m256i active = _mm256_cmpgt_epi32(length[g], step);
            sa[g] = _mm256_blendv_epi8(sa[g], add(sa[g], a[g]), active);
            sb[g] = _mm256_blendv_epi8(sb[g], add(sb[g], b[g]), active);
            sc[g] = _mm256_blendv_epi8(sc[g], add(sc[g], c[g]), active);
            sd[g] = _mm256_blendv_epi8(sd[g], add(sd[g], d[g]), active);
        }
    }
    u128 sum = 0;
    for (int g = 0; g < G; ++g) {
        alignas(32) std::uint32_t words[4][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[0]), sa[g]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[1]), sb[g]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[2]), sc[g]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(words[3]), sd[g]);
        for (int l = 0; l < 8 && 8 * g + l < live; ++l) {
            State state;
            for (int w = 0; w < 4; ++w) state.w[w] = words[w][l];
            sum += as_u128(digest_of(state));
        }
    }
    return sum;
}

#undef VEXO_STEP
#undef VEXO_AVX2

// Messages hashed side by side at most: three groups of eight keep the
// processor busiest (two leave it waiting on results, four run out of registers).
constexpr int kWide = 24;

bool has_avx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

#endif

}  // namespace

int md5_lanes_available() {
#if VEXO_MD5_AVX2
    if (has_avx2()) return 8;
#endif
    return 2;
}

Digest128 md5_sum_padded(const unsigned char* const* messages, const std::size_t* blocks, std::size_t count,
                         int lanes) {
    u128 sum = 0;
#if VEXO_MD5_AVX2
    if (lanes >= 8 && has_avx2() && count >= 2) {
        // Messages of equal block counts side by side, so that few lanes idle:
        // the order of the messages does not change their sum.
        std::vector<std::uint32_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
        const auto [fewest, most] = std::minmax_element(blocks, blocks + count);
        if (*fewest != *most)
            std::sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) { return blocks[x] < blocks[y]; });
        for (std::size_t g = 0; g < count; g += kWide) {
            const int live = static_cast<int>(std::min<std::size_t>(kWide, count - g));
            const unsigned char* lane[kWide];
            std::size_t lane_blocks[kWide];
            for (int l = 0; l < kWide; ++l) {
                const std::uint32_t k = order[g + (l < live ? l : 0)];
                lane[l] = messages[k];
                lane_blocks[l] = blocks[k];
            }
            if (live > 16)
                sum += lanes_sum<3>(lane, lane_blocks, live);
            else if (live > 8)
                sum += lanes_sum<2>(lane, lane_blocks, live);
            else
                sum += lanes_sum<1>(lane, lane_blocks, live);
        }
        return Digest128{static_cast<std::uint64_t>(sum >> 64), static_cast<std::uint64_t>(sum)};
    }
#endif
    (void)lanes;
    sum = scalar_sum(messages, blocks, count);
    return Digest128{static_cast<std::uint64_t>(sum >> 64), static_cast<std::uint64_t>(sum)};
}

}  // namespace vexo::checksum
