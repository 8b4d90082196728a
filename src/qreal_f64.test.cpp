/*
 * Checks the rounded integer image that Qreal's equality, order and hash rest on: fixed cases for
 * percision_repr, its fast path against std::round over ties, their neighbours and pseudo-random
 * magnitudes, then equality, sorting, near_zero and loose_eq on chosen values.
 */
#include "qreal_f64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tarnwick {
namespace {

TEST(qreal, integer_image) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        uint64_t image;
    } cases[] = {
        {1.0, 16777216},
        {std::ldexp(1.0, -25), 1},
        {-std::ldexp(1.0, -25), ~uint64_t{0}},
        {0.4 * std::ldexp(1.0, -24), 0},
        {inf, 0x7fffffffffffffffULL},
        {-inf, 0x8000000000000000ULL},
        {std::nan(""), 0},
        {-0.0, 0},
    };
    // Infinities and NaN fail the fast path's below-2^62 test. Infinities saturate, and NaN stays
    // NaN through std::round and saturates to 0. -2^-25 scales to -0.5, rounds away from zero to
    // -1, and reads as all ones in uint64.
    for (auto [x, image] : cases) EXPECT_EQ(percision_repr(x), image) << x;
}

TEST(qreal, image_rounds_like_round_half_away) {
    // The fast path must agree with std::round everywhere, ties and neighbours of ties included.
    std::vector<double> ys = {0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 4503599627370495.5, -4503599627370495.5,
                              4611686018427387904.0, -4611686018427387904.0, 9.3e18, -9.3e18, 1e300, -1e300};
    for (double t : {0.5, 1.5, 2.5, 1e6 + 0.5, 12345.5}) {
        ys.push_back(std::nextafter(t, 0.0));
        ys.push_back(std::nextafter(t, 1e30));
        ys.push_back(-std::nextafter(t, 0.0));
        ys.push_back(-std::nextafter(t, 1e30));
    }
    uint64_t bits = 0x9E3779B97F4A7C15ULL;
    for (int i = 0; i < 100000; ++i) {
        // A 64-bit linear congruential step. bits >> 11 keeps 53 bits, which are exact in a
        // double, and exponents from -53 to 16 give magnitudes up to about 2^69, across both the
        // 2^62 fast-path bound and int64 saturation.
        bits = bits * 6364136223846793005ULL + 1442695040888963407ULL;
        ys.push_back(std::ldexp(static_cast<double>(bits >> 11), -53 + i % 70) * ((bits & 1) ? -1.0 : 1.0));
    }
    for (double y : ys) {
        // Dividing by 2^24 is exact, so x * 2^24 gives back y.
        double x = y / 16777216.0;
        EXPECT_EQ(percision_repr(x), static_cast<uint64_t>(saturating_i64(std::round(x * 16777216.0)))) << y;
    }
}

TEST(qreal, equality_is_exact_on_images) {
    EXPECT_EQ(Qreal(0.0), Qreal(-0.0));
    EXPECT_EQ(Qreal(std::nan("")), Qreal(0.0));
    EXPECT_EQ(Qreal(1.0), Qreal(1.0 + 1e-9));
    EXPECT_NE(Qreal(1.0), Qreal(1.0 + 1e-7));
    // 0.49 and 0.51 units apart from a rounding boundary straddle it.
    const double unit = std::ldexp(1.0, -24);
    EXPECT_NE(Qreal(0.49 * unit), Qreal(0.51 * unit));
}

TEST(qreal, order_puts_negatives_after_positives) {
    std::vector<Qreal> v = {Qreal(-0.5), Qreal(1.0), Qreal(-1.0), Qreal(0.5), Qreal(0.0)};
    // Images compare as uint64, so negatives wrap above positives: -1.0 gives 2^64 - 2^24, which
    // sorts below -0.5's 2^64 - 2^23.
    std::sort(v.begin(), v.end());
    std::vector<double> got;
    for (auto q : v) got.push_back(q.v);
    EXPECT_EQ(got, (std::vector<double>{0.0, 0.5, 1.0, -1.0, -0.5}));
}

TEST(qreal, near_zero_and_loose_eq) {
    EXPECT_FALSE(near_zero(Qreal(std::ldexp(1.0, -24))));
    EXPECT_TRUE(near_zero(Qreal(-5.9e-08)));
    EXPECT_FALSE(near_zero(Qreal(std::nan(""))));
    EXPECT_TRUE(loose_eq(Qreal(0.0039), Qreal(0.0)));
    EXPECT_TRUE(loose_eq(Qreal(-0.0039), Qreal(0.0039)));
    EXPECT_FALSE(loose_eq(Qreal(0.004), Qreal(0.0)));
}

}  // namespace
}  // namespace tarnwick
