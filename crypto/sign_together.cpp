#include "crypto/sign_together.hpp"

#include <sodium.h>

#include <cstring>
#include <exception>

#include "crypto/random.hpp"
#include "encoding/error.hpp"

namespace velkaron_crypto::sign {
namespace {

thread_local ChecksTogether* open_on_thread = nullptr;

// The random weight of each equation: 128 bits, so a false equation escapes
// the sum with a chance of about 2^-128.
constexpr std::size_t weight_size = 16;

// A sum of products of a weight and a scalar below 2^256, in 512 bits and
// taken mod L once at the end rather than at every product: each product is
// below 2^384, so far more of them fit than any caller keeps.
struct WideSum {
    std::uint64_t v[8] = {};

    void add_product(const std::uint8_t* weight, const ed25519::ScalarBytes& scalar) {
        using Wide = unsigned __int128;
        std::uint64_t z[2];
        std::uint64_t x[4];
        std::memcpy(z, weight, sizeof z);
        std::memcpy(x, scalar.data(), sizeof x);
        std::uint64_t product[6] = {};
        for (int i = 0; i < 2; ++i) {
            std::uint64_t carry = 0;
            for (int j = 0; j < 4; ++j) {
                const Wide t = Wide{z[i]} * x[j] + product[i + j] + carry;
                product[i + j] = static_cast<std::uint64_t>(t);
                carry = static_cast<std::uint64_t>(t >> 64);
            }
            product[i + 4] = carry;
        }
        std::uint64_t carry = 0;
        for (int k = 0; k < 8; ++k) {
            const Wide t = Wide{v[k]} + (k < 6 ? product[k] : 0) + carry;
            v[k] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
    }

    ed25519::ScalarBytes reduced() const {
        std::uint8_t bytes[64];
        std::memcpy(bytes, v, sizeof bytes);
        ed25519::ScalarBytes out;
        crypto_core_ed25519_scalar_reduce(out.data(), bytes);
        return out;
    }
};

}  // namespace

ChecksTogether::ChecksTogether() : outer_(open_on_thread), unwinding_(std::uncaught_exceptions()) {
    open_on_thread = this;
}

ChecksTogether::~ChecksTogether() {
    close();
    if (!summed_ && !kept_.empty() && std::uncaught_exceptions() <= unwinding_) {
        velkaron_encoding::error::broken_invariant(
            "a batch of signature checks is dropped with checks kept and never summed");
    }
}

void ChecksTogether::close() noexcept {
    if (!open_) return;
    // The outer batch is put back only by the one open now: that one was
    // opened inside it on this thread, so the outer is still open.
    if (open_on_thread != this) {
        velkaron_encoding::error::broken_invariant(
            "a batch of signature checks ends while another opened inside it is open, or on another thread");
    }
    open_ = false;
    open_on_thread = outer_;
}

ChecksTogether* ChecksTogether::open_here() noexcept {
    return open_on_thread;
}

bool ChecksTogether::keep(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 32> r,
                          std::span<const std::uint8_t, 32> s, const ed25519::ScalarBytes& k) {
    ed25519::Encoded key_bytes;
    std::memcpy(key_bytes.data(), key.data(), 32);
    auto found = key_at_.find(key_bytes);
    if (found == key_at_.end()) {
        auto decoded = ed25519::decode_canonical(key);
        if (!decoded) return false;
        keys_.push_back(*decoded);
        found = key_at_.emplace(key_bytes, keys_.size() - 1).first;
    }
    auto r_point = ed25519::decode_canonical(r);
    if (!r_point) return false;
    Kept kept{found->second, {}, k};
    std::memcpy(kept.s.data(), s.data(), 32);
    kept_.push_back(kept);
    r_points_.push_back(*r_point);
    return true;
}

void ChecksTogether::reserve(std::size_t n) {
    kept_.reserve(n);
    r_points_.reserve(n);
}

// With z_i the weights, the sum
//   sum z_i R_i + sum_keys (sum z_i k_i) A + (-sum z_i s_i) B
// is [z_i] of each equation's R_i + [k_i]A_i - [s_i]B added up (scalars
// taken mod L change it only by points of small order). It has small order
// when every cofactored equation holds; where one does not, only for the one
// weight in 2^128 that cancels it.
bool ChecksTogether::all_pass() {
    close();
    summed_ = true;
    if (kept_.empty()) return true;
    ensure_sodium();
    std::vector<std::uint8_t> weights(kept_.size() * weight_size);
    random::fill_random(weights);

    // The R's are weighed by 128-bit numbers alone, the keys and B by full
    // scalars: two sums, so that the R's pay for no windows above their weights.
    std::vector<ed25519::ScalarBytes> weights_of_r;
    weights_of_r.reserve(kept_.size());
    std::vector<WideSum> key_sums(keys_.size());
    WideSum base_sum;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        const Kept& kept = kept_[i];
        const std::uint8_t* weight = weights.data() + i * weight_size;
        ed25519::ScalarBytes z{};
        std::memcpy(z.data(), weight, weight_size);
        weights_of_r.push_back(z);
        key_sums[kept.key].add_product(weight, kept.k);
        base_sum.add_product(weight, kept.s);
    }
    std::vector<ed25519::Point> points = keys_;
    std::vector<ed25519::ScalarBytes> scalars;
    scalars.reserve(keys_.size() + 1);
    for (const WideSum& sum : key_sums) scalars.push_back(sum.reduced());
    const ed25519::ScalarBytes base_scalar = base_sum.reduced();
    ed25519::ScalarBytes minus_base;
    crypto_core_ed25519_scalar_negate(minus_base.data(), base_scalar.data());
    points.push_back(ed25519::base_point());
    scalars.push_back(minus_base);
    const ed25519::Point sum = ed25519::add(ed25519::multi_multiply(r_points_, weights_of_r, 8 * weight_size),
                                            ed25519::multi_multiply(points, scalars, 253));
    return ed25519::has_small_order(sum);
}

}  // namespace velkaron_crypto::sign
