#include "crypto/sign_together.hpp"

#include <sodium.h>

#include <cstring>

#include "crypto/random.hpp"

namespace velkaron_crypto::sign {
namespace {

thread_local ChecksTogether* open_on_thread = nullptr;

// The random weight of each equation: 128 bits, so a false equation escapes
// the sum with a chance of about 2^-128.
constexpr std::size_t weight_size = 16;

}  // namespace

ChecksTogether::ChecksTogether() : outer_(open_on_thread) {
    open_on_thread = this;
}

ChecksTogether::~ChecksTogether() {
    close();
}

void ChecksTogether::close() noexcept {
    if (!open_) return;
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
    if (kept_.empty()) return true;
    ensure_sodium();
    std::vector<std::uint8_t> weights(kept_.size() * weight_size);
    random::fill_random(weights);

    // The R's are weighed by 128-bit numbers alone, the keys and B by full
    // scalars: two sums, so that the R's pay for no windows above their weights.
    std::vector<ed25519::ScalarBytes> weights_of_r;
    weights_of_r.reserve(kept_.size());
    std::vector<ed25519::ScalarBytes> key_scalars(keys_.size(), ed25519::ScalarBytes{});
    ed25519::ScalarBytes base_scalar{};
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        const Kept& kept = kept_[i];
        ed25519::ScalarBytes z{};
        std::memcpy(z.data(), weights.data() + i * weight_size, weight_size);
        weights_of_r.push_back(z);
        ed25519::ScalarBytes product;
        crypto_core_ed25519_scalar_mul(product.data(), z.data(), kept.k.data());
        crypto_core_ed25519_scalar_add(key_scalars[kept.key].data(), key_scalars[kept.key].data(),
                                       product.data());
        crypto_core_ed25519_scalar_mul(product.data(), z.data(), kept.s.data());
        crypto_core_ed25519_scalar_add(base_scalar.data(), base_scalar.data(), product.data());
    }
    std::vector<ed25519::Point> points = keys_;
    std::vector<ed25519::ScalarBytes> scalars = std::move(key_scalars);
    ed25519::ScalarBytes minus_base;
    crypto_core_ed25519_scalar_negate(minus_base.data(), base_scalar.data());
    points.push_back(ed25519::base_point());
    scalars.push_back(minus_base);
    const ed25519::Point sum = ed25519::add(ed25519::multi_multiply(r_points_, weights_of_r, 8 * weight_size),
                                            ed25519::multi_multiply(points, scalars, 253));
    return ed25519::has_small_order(sum);
}

}  // namespace velkaron_crypto::sign
