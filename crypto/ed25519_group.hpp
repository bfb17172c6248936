#pragma once
// The Edwards curve of Ed25519 (-x^2 + y^2 = 1 + d x^2 y^2) in extended
// coordinates, with the one operation the library does not offer: a sum of
// many multiples of points at once. Variable time: public values only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto/ed25519_field.hpp"

namespace velkaron_crypto::ed25519 {

using Encoded = std::array<std::uint8_t, 32>;
using ScalarBytes = std::array<std::uint8_t, 32>;

// (X : Y : Z : T) with x = X/Z, y = Y/Z and x y = T/Z.
struct Point {
    Fe x, y, z, t;
};

// An affine point readied for adding: y + x, y - x and 2 d x y.
struct Addend {
    Fe y_plus_x, y_minus_x, t2d;
};

Point identity_point();
Point base_point();

// Decodes a canonical encoding (y below p, and no negative zero x); nullopt
// for any other, whether or not it names a point.
std::optional<Point> decode_canonical(std::span<const std::uint8_t, 32> bytes);
Encoded encode(const Point& p);

Point add(const Point& p, const Point& q);
Point dbl(const Point& p);
// p must have z = 1, as a decoded point has.
Addend addend(const Point& p);

// Whether [8]p is the identity.
bool has_small_order(const Point& p);

// The sum of [scalars[i]] points[i], every point with z = 1. `bits` bounds
// the scalars (each below 2^bits), saving the doublings above it.
Point multi_multiply(std::span<const Point> points, std::span<const ScalarBytes> scalars,
                     unsigned bits = 256);

}  // namespace velkaron_crypto::ed25519
