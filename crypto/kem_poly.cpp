// Polynomial arithmetic of ML-KEM-768.

#include "crypto/kem_poly.hpp"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "crypto/keccak.hpp"
#include "crypto/secret.hpp"

namespace velkaron_crypto::kem::poly {
namespace {

constexpr int zeta = 17;  // primitive 256th root of unity mod q

constexpr int pow_mod(int base, int exp) {
    long long r = 1, b = base % q;
    while (exp > 0) {
        if (exp & 1) r = r * b % q;
        b = b * b % q;
        exp >>= 1;
    }
    return static_cast<int>(r);
}

constexpr int bit_reverse7(int i) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// x * 2^16 mod q as the centred representative.
constexpr std::int16_t montgomery_form(int x) {
    long long r = (static_cast<long long>(x) << 16) % q;
    if (r > q / 2) r -= q;
    return static_cast<std::int16_t>(r);
}

// zeta^BitRev7(i) in Montgomery form, i = 0..127.
constexpr std::array<std::int16_t, 128> zetas = [] {
    std::array<std::int16_t, 128> t{};
    for (int i = 0; i < 128; ++i) t[i] = montgomery_form(pow_mod(zeta, bit_reverse7(i)));
    return t;
}();

// zeta^(2 BitRev7(i) + 1) in Montgomery form: the moduli of the base products.
constexpr std::array<std::int16_t, 128> gammas = [] {
    std::array<std::int16_t, 128> t{};
    for (int i = 0; i < 128; ++i) t[i] = montgomery_form(pow_mod(zeta, 2 * bit_reverse7(i) + 1));
    return t;
}();

// q^-1 mod 2^16.
constexpr std::uint32_t q_inverse = [] {
    std::uint32_t x = 1;
    for (int i = 0; i < 5; ++i) x = x * (2 - q * x);  // Newton iteration mod 2^32
    return x & 0xFFFF;
}();
static_assert(((q_inverse * q) & 0xFFFF) == 1);

// 2^32 mod q: multiplying by it in Montgomery form multiplies by 2^16.
constexpr std::int16_t r_squared = montgomery_form(static_cast<int>((1LL << 16) % q));
// 2^32 / 128 mod q: the inverse transform's final scale, which also removes
// the 2^-16 of the products.
constexpr std::int16_t inv_ntt_scale = [] {
    const int inv128 = pow_mod(128, q - 2);
    return montgomery_form(static_cast<int>((static_cast<long long>(inv128) << 16) % q));
}();

namespace scalar {

// a * b * 2^-16 mod q in (-q, q), from the high and low halves of 16-bit
// products.
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
    constexpr std::int32_t q_inverse_signed = static_cast<std::int16_t>(q_inverse);
    const std::int32_t product = static_cast<std::int32_t>(a) * b;
    const auto t = static_cast<std::int16_t>(static_cast<std::int16_t>(product) * q_inverse_signed);
    // product and t * q agree in their low 16 bits, so the high halves subtract exactly.
    return static_cast<std::int16_t>((product >> 16) - ((static_cast<std::int32_t>(t) * q) >> 16));
}

// The centred representative of a mod q.
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
    constexpr std::int32_t v = ((1 << 26) + q / 2) / q;
    const std::int32_t t = (v * a + (1 << 25)) >> 26;
    return static_cast<std::int16_t>(a - t * q);
}

}  // namespace scalar

// Adds q to a negative value, without a branch.
inline std::int16_t to_unsigned(std::int16_t a) noexcept {
    return static_cast<std::int16_t>(a + ((a >> 15) & q));
}

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t compress(std::uint32_t x, unsigned d) noexcept {
    // floor(y / q) as (y * m) >> 35 is exact for every y below 2^23.
    constexpr std::uint64_t m = ((1ULL << 35) + q - 1) / q;
    const std::uint64_t y = (static_cast<std::uint64_t>(x) << d) + q / 2;
    return static_cast<std::uint32_t>((y * m) >> 35) & ((1U << d) - 1);
}

namespace {

#ifdef __SSE2__
// Eight coefficients at a time, in 16-bit lanes: the same products and
// reductions as the scalar forms, bit for bit. Left to vectorise the scalar
// loops, a compiler may widen them to 32-bit lanes at twice the cost.
using V = __m128i;

inline V load(const std::int16_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline void store(std::int16_t* p, V v) noexcept { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }

inline V fqmul(V a, V b) noexcept {
    const V q_v = _mm_set1_epi16(static_cast<std::int16_t>(q));
    const V q_inverse_v = _mm_set1_epi16(static_cast<std::int16_t>(q_inverse));
    const V t = _mm_mullo_epi16(_mm_mullo_epi16(a, b), q_inverse_v);
    return _mm_sub_epi16(_mm_mulhi_epi16(a, b), _mm_mulhi_epi16(t, q_v));
}

// (v * a + 2^25) >> 26 as ((v * a) >> 16 + 2^9) >> 10: the same floor.
inline V barrett_reduce(V a) noexcept {
    const V v = _mm_set1_epi16(static_cast<std::int16_t>(((1 << 26) + q / 2) / q));
    const V t = _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(a, v), _mm_set1_epi16(1 << 9)), 10);
    return _mm_sub_epi16(a, _mm_mullo_epi16(t, _mm_set1_epi16(static_cast<std::int16_t>(q))));
}

// Swaps each even lane with the odd one after it.
inline V swap_pairs(V a) noexcept { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xB1), 0xB1); }

// gammas[i] in lanes 2i and 2i + 1, lined up with the pairs as stored.
constexpr std::array<std::int16_t, n> paired_gammas = [] {
    std::array<std::int16_t, n> t{};
    for (int i = 0; i < n; ++i) t[i] = gammas[i / 2];
    return t;
}();
#endif

// One layer of Cooley-Tukey butterflies over blocks of 2 * Len.
template <int Len>
inline void forward_layer(std::int16_t* a, int& z) noexcept {
    for (int start = 0; start < n; start += 2 * Len) {
        const std::int16_t w = zetas[z++];
        std::int16_t* lo = a + start;
        std::int16_t* hi = lo + Len;
#ifdef __SSE2__
        if constexpr (Len >= 8) {
            const V wide = _mm_set1_epi16(w);
            for (int j = 0; j < Len; j += 8) {
                const V t = fqmul(wide, load(hi + j));
                const V l = load(lo + j);
                store(hi + j, _mm_sub_epi16(l, t));
                store(lo + j, _mm_add_epi16(l, t));
            }
            continue;
        }
#endif
        for (int j = 0; j < Len; ++j) {
            const std::int16_t t = scalar::fqmul(w, hi[j]);
            hi[j] = static_cast<std::int16_t>(lo[j] - t);
            lo[j] = static_cast<std::int16_t>(lo[j] + t);
        }
    }
}

// One layer of Gentleman-Sande butterflies.
template <int Len>
inline void inverse_layer(std::int16_t* a, int& z) noexcept {
    for (int start = 0; start < n; start += 2 * Len) {
        const std::int16_t w = zetas[z--];
        std::int16_t* lo = a + start;
        std::int16_t* hi = lo + Len;
#ifdef __SSE2__
        if constexpr (Len >= 8) {
            const V wide = _mm_set1_epi16(w);
            for (int j = 0; j < Len; j += 8) {
                const V t = load(lo + j);
                const V h = load(hi + j);
                store(lo + j, barrett_reduce(_mm_add_epi16(t, h)));
                store(hi + j, fqmul(wide, _mm_sub_epi16(h, t)));
            }
            continue;
        }
#endif
        for (int j = 0; j < Len; ++j) {
            const std::int16_t t = lo[j];
            lo[j] = scalar::barrett_reduce(static_cast<std::int16_t>(t + hi[j]));
            hi[j] = scalar::fqmul(w, static_cast<std::int16_t>(hi[j] - t));
        }
    }
}

// Every coefficient times `by` * 2^-16.
inline void scale(Poly& f, std::int16_t by) noexcept {
#ifdef __SSE2__
    const V wide = _mm_set1_epi16(by);
    for (int i = 0; i < n; i += 8) store(&f.c[i], fqmul(load(&f.c[i]), wide));
#else
    for (auto& x : f.c) x = scalar::fqmul(x, by);
#endif
}

}  // namespace

void multiply_accumulate(Poly& r, const PolyVec& a, const PolyVec& b) noexcept {
    // Products of degree-one pairs modulo X^2 - gamma_i, summed over the
    // vector; every step is a 16-bit Montgomery product. Each term is below
    // q, so the sums stay below 6q and wrap nowhere.
#ifdef __SSE2__
    // The lanes hold the pairs (x0, x1) as stored: the even lane sums
    // x0 y0 + x1 y1 gamma, the odd lane x0 y1 + x1 y0.
    const V even_lanes = _mm_set1_epi32(0x0000FFFF);
    for (int i = 0; i < n; i += 8) {
        const V g = load(&paired_gammas[i]);
        V sum = _mm_setzero_si128();
        for (int j = 0; j < k; ++j) {
            const V x = load(&a[j].c[i]);
            const V y = load(&b[j].c[i]);
            const V straight = fqmul(x, y);             // x0 y0, x1 y1
            const V crossed = fqmul(x, swap_pairs(y));  // x0 y1, x1 y0
            const V even = _mm_add_epi16(straight, fqmul(swap_pairs(straight), g));
            const V odd = _mm_add_epi16(crossed, swap_pairs(crossed));
            sum = _mm_add_epi16(sum, _mm_or_si128(_mm_and_si128(even_lanes, even), _mm_andnot_si128(even_lanes, odd)));
        }
        store(&r.c[i], barrett_reduce(sum));
    }
#else
    std::int16_t even[n / 2] = {}, odd[n / 2] = {};
    for (int j = 0; j < k; ++j) {
        const std::int16_t* x = a[j].c.data();
        const std::int16_t* y = b[j].c.data();
        for (int i = 0; i < n / 2; ++i) {
            const std::int16_t x0 = x[2 * i], x1 = x[2 * i + 1];
            const std::int16_t y0 = y[2 * i], y1 = y[2 * i + 1];
            even[i] = static_cast<std::int16_t>(even[i] + scalar::fqmul(scalar::fqmul(x1, y1), gammas[i]) +
                                                scalar::fqmul(x0, y0));
            odd[i] = static_cast<std::int16_t>(odd[i] + scalar::fqmul(x0, y1) + scalar::fqmul(x1, y0));
        }
    }
    for (int i = 0; i < n / 2; ++i) {
        r.c[2 * i] = scalar::barrett_reduce(even[i]);
        r.c[2 * i + 1] = scalar::barrett_reduce(odd[i]);
    }
#endif
}

void to_montgomery(Poly& f) noexcept { scale(f, r_squared); }

void reduce(Poly& f) noexcept {
#ifdef __SSE2__
    for (int i = 0; i < n; i += 8) store(&f.c[i], barrett_reduce(load(&f.c[i])));
#else
    for (auto& x : f.c) x = scalar::barrett_reduce(x);
#endif
}

void ntt(Poly& f) noexcept {
    std::int16_t* a = f.c.data();
    int z = 1;
    forward_layer<128>(a, z);
    forward_layer<64>(a, z);
    forward_layer<32>(a, z);
    forward_layer<16>(a, z);
    forward_layer<8>(a, z);
    forward_layer<4>(a, z);
    forward_layer<2>(a, z);
    reduce(f);
}

void inv_ntt(Poly& f) noexcept {
    std::int16_t* a = f.c.data();
    int z = 127;
    inverse_layer<2>(a, z);
    inverse_layer<4>(a, z);
    inverse_layer<8>(a, z);
    inverse_layer<16>(a, z);
    inverse_layer<32>(a, z);
    inverse_layer<64>(a, z);
    inverse_layer<128>(a, z);
    scale(f, inv_ntt_scale);
}

void add(Poly& r, const Poly& a) noexcept {
    for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) noexcept {
    for (int i = 0; i < n; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void normalize(Poly& f) noexcept {
    for (auto& x : f.c) x = to_unsigned(x);
}

void encode12(std::span<std::uint8_t, poly_bytes> out, const Poly& f) noexcept {
    for (int i = 0; i < n / 2; ++i) {
        const auto a = static_cast<std::uint16_t>(f.c[2 * i]);
        const auto b = static_cast<std::uint16_t>(f.c[2 * i + 1]);
        out[3 * i] = static_cast<std::uint8_t>(a);
        out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
        out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
}

bool decode12(Poly& f, std::span<const std::uint8_t, poly_bytes> in) noexcept {
    unsigned bad = 0;
    for (int i = 0; i < n / 2; ++i) {
        const unsigned b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
        const unsigned a = b0 | ((b1 & 0x0F) << 8);
        const unsigned b = (b1 >> 4) | (b2 << 4);
        // (q - 1 - x) >> 31 is 1 exactly when x >= q.
        bad |= ((q - 1 - a) | (q - 1 - b)) >> 31;
        f.c[2 * i] = static_cast<std::int16_t>(a);
        f.c[2 * i + 1] = static_cast<std::int16_t>(b);
    }
    return bad == 0;
}

void compress10(std::span<std::uint8_t, 320> out, const Poly& f) noexcept {
    for (int i = 0; i < n / 4; ++i) {
        std::uint32_t t[4];
        for (int j = 0; j < 4; ++j) t[j] = compress(static_cast<std::uint32_t>(f.c[4 * i + j]), 10);
        std::uint8_t* o = out.data() + 5 * i;
        o[0] = static_cast<std::uint8_t>(t[0]);
        o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
        o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
        o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
        o[4] = static_cast<std::uint8_t>(t[3] >> 2);
    }
}

void decompress10(Poly& f, std::span<const std::uint8_t, 320> in) noexcept {
    for (int i = 0; i < n / 4; ++i) {
        const std::uint8_t* p = in.data() + 5 * i;
        const std::uint32_t t[4] = {
            (p[0] | static_cast<std::uint32_t>(p[1]) << 8) & 0x3FF,
            (p[1] >> 2 | static_cast<std::uint32_t>(p[2]) << 6) & 0x3FF,
            (p[2] >> 4 | static_cast<std::uint32_t>(p[3]) << 4) & 0x3FF,
            (p[3] >> 6 | static_cast<std::uint32_t>(p[4]) << 2) & 0x3FF,
        };
        for (int j = 0; j < 4; ++j) {
            f.c[4 * i + j] = static_cast<std::int16_t>((t[j] * q + 512) >> 10);
        }
    }
}

void compress4(std::span<std::uint8_t, 128> out, const Poly& f) noexcept {
    for (int i = 0; i < n / 2; ++i) {
        const std::uint32_t a = compress(static_cast<std::uint32_t>(f.c[2 * i]), 4);
        const std::uint32_t b = compress(static_cast<std::uint32_t>(f.c[2 * i + 1]), 4);
        out[i] = static_cast<std::uint8_t>(a | (b << 4));
    }
}

void decompress4(Poly& f, std::span<const std::uint8_t, 128> in) noexcept {
    for (int i = 0; i < n / 2; ++i) {
        f.c[2 * i] = static_cast<std::int16_t>(((in[i] & 0x0F) * q + 8) >> 4);
        f.c[2 * i + 1] = static_cast<std::int16_t>(((in[i] >> 4) * q + 8) >> 4);
    }
}

void to_message(std::span<std::uint8_t, 32> out, const Poly& f) noexcept {
    for (int i = 0; i < 32; ++i) {
        std::uint32_t byte = 0;
        for (int j = 0; j < 8; ++j) {
            byte |= compress(static_cast<std::uint32_t>(f.c[8 * i + j]), 1) << j;
        }
        out[i] = static_cast<std::uint8_t>(byte);
    }
}

void from_message(Poly& f, std::span<const std::uint8_t, 32> m) noexcept {
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 8; ++j) {
            const std::int16_t mask = static_cast<std::int16_t>(-((m[i] >> j) & 1));
            f.c[8 * i + j] = static_cast<std::int16_t>(mask & ((q + 1) / 2));
        }
    }
}

void cbd2(Poly& f, std::span<const std::uint8_t, 128> bytes) noexcept {
    for (int i = 0; i < n / 8; ++i) {
        const std::uint32_t t = load32(bytes.data() + 4 * i);
        const std::uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
        for (int j = 0; j < 8; ++j) {
            const auto x = static_cast<std::int16_t>((d >> (4 * j)) & 3);
            const auto y = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3);
            f.c[8 * i + j] = static_cast<std::int16_t>(x - y);
        }
    }
}

void sample_noise(Poly& f, std::span<const std::uint8_t, 32> seed, std::uint8_t nonce) noexcept {
    std::uint8_t input[33];
    std::memcpy(input, seed.data(), 32);
    input[32] = nonce;
    std::uint8_t buf[128];
    keccak::Shake256 prf;
    prf.absorb(input);
    prf.squeeze(buf);
    cbd2(f, buf);
    secret::wipe(input);
    secret::wipe(buf);
}

void sample_ntt(Poly& f, std::span<const std::uint8_t, 32> rho, std::uint8_t a,
                std::uint8_t b) noexcept {
    constexpr std::size_t block = keccak::Shake128::rate;  // a multiple of 3
    std::uint8_t input[34];
    std::memcpy(input, rho.data(), 32);
    input[32] = a;
    input[33] = b;
    keccak::Shake128 xof;
    xof.absorb(input);
    // Three blocks nearly always suffice; more are drawn one at a time.
    std::uint8_t buf[3 * block];
    xof.squeeze_blocks(buf);
    std::size_t have = sizeof buf, pos = 0;
    int count = 0;
    while (count < n) {
        if (pos + 3 > have) {
            xof.squeeze_blocks(std::span(buf, block));
            have = block;
            pos = 0;
        }
        const unsigned b0 = buf[pos], b1 = buf[pos + 1], b2 = buf[pos + 2];
        pos += 3;
        const unsigned d1 = b0 | ((b1 & 0x0F) << 8);
        const unsigned d2 = (b1 >> 4) | (b2 << 4);
        if (d1 < static_cast<unsigned>(q)) f.c[count++] = static_cast<std::int16_t>(d1);
        if (d2 < static_cast<unsigned>(q) && count < n)
            f.c[count++] = static_cast<std::int16_t>(d2);
    }
}

void expand_matrix(Matrix& m, std::span<const std::uint8_t, 32> rho, bool transposed) noexcept {
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            const auto row = static_cast<std::uint8_t>(i), col = static_cast<std::uint8_t>(j);
            // Entry (i, j) of A comes from rho || j || i.
            if (transposed) {
                sample_ntt(m[i][j], rho, row, col);
            } else {
                sample_ntt(m[i][j], rho, col, row);
            }
        }
    }
}

void wipe(Poly& f) noexcept {
    secret::wipe({reinterpret_cast<std::uint8_t*>(f.c.data()), sizeof(f.c)});
}

void wipe(PolyVec& v) noexcept {
    for (auto& f : v) wipe(f);
}

}  // namespace velkaron_crypto::kem::poly
