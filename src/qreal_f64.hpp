#pragma once
// The real number of amplitudes and matrix entries: plain double arithmetic, but equality, order and
// hash go through a rounded integer image so that rounding noise below 2^-24 does not split values.

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace tarnwick {

/// Saturating double -> int64 conversion of an already integral value (NaN gives 0).
inline int64_t saturating_i64(double r) {
    if (std::isnan(r)) return 0;
    if (r >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (r <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

/// round(x * 2^24), halves away from zero, saturated to int64, read as uint64.
inline uint64_t percision_repr(double x) {
    const double y = x * 16777216.0;
    // Every comparison and hash of amplitudes goes through here, and std::round is a library call on
    // some targets: truncate, then step away from zero when the (exactly computed) fraction is >= 0.5.
    if (std::fabs(y) < 4611686018427387904.0) {  // 2^62: the truncation and the step cannot overflow
        int64_t i = static_cast<int64_t>(y);
        const double frac = y - static_cast<double>(i);
        if (frac >= 0.5) {
            ++i;
        } else if (frac <= -0.5) {
            --i;
        }
        return static_cast<uint64_t>(i);
    }
    return static_cast<uint64_t>(saturating_i64(std::round(y)));
}

struct Qreal {
    double v = 0.0;

    constexpr Qreal() = default;
    constexpr Qreal(double x) : v(x) {}  // NOLINT: implicit on purpose, Qreal is a double with other equality

    uint64_t repr() const { return percision_repr(v); }

    friend bool operator==(Qreal a, Qreal b) { return a.repr() == b.repr(); }
    friend std::strong_ordering operator<=>(Qreal a, Qreal b) { return a.repr() <=> b.repr(); }

    Qreal operator-() const { return Qreal(-v); }
    friend Qreal operator+(Qreal a, Qreal b) { return Qreal(a.v + b.v); }
    friend Qreal operator-(Qreal a, Qreal b) { return Qreal(a.v - b.v); }
    friend Qreal operator*(Qreal a, Qreal b) { return Qreal(a.v * b.v); }
    friend Qreal operator/(Qreal a, Qreal b) { return Qreal(a.v / b.v); }
    Qreal &operator+=(Qreal o) { v += o.v; return *this; }
    Qreal &operator-=(Qreal o) { v -= o.v; return *this; }
    Qreal &operator*=(Qreal o) { v *= o.v; return *this; }
    Qreal &operator/=(Qreal o) { v /= o.v; return *this; }
    Qreal sqrt() const { return Qreal(std::sqrt(v)); }
};
static_assert(sizeof(Qreal) == 8);

/// |x| < 2^-24 (false for NaN).
inline bool near_zero(Qreal x) { return std::fabs(x.v) < 5.960464477539063e-08; }

/// x*256 and y*256, truncated toward zero (saturating), are equal.
inline bool loose_eq(Qreal x, Qreal y) {
    return saturating_i64(std::trunc(x.v * 256.0)) == saturating_i64(std::trunc(y.v * 256.0));
}

}  // namespace tarnwick

/// Formats like the underlying double, with the same format specs ("{:.4}", "{:+.4}").
template <>
struct fmt::formatter<tarnwick::Qreal> : fmt::formatter<double> {
    auto format(tarnwick::Qreal q, format_context &ctx) const { return fmt::formatter<double>::format(q.v, ctx); }
};
