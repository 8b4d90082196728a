/*
 * Unit tests for StateVec, mostly table-driven. They check panic messages, the exact draw order of
 * the random constructors, the phase reference rule and bit-exact agreement with a step-by-step
 * reference, as well as rounding-based equality, hashing, ordering, text form and copy/move
 * behavior. Generators come from a one-byte tag, and tests that check draw order pair two
 * generators with the same tag, one used by the code and one replayed by hand.
 */
#include "state/state_vec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <vector>

#include "utils/panic.hpp"

namespace tarnwick {

// Lets gtest failure messages print a state in its to_string form.
void PrintTo(const StateVec &s, std::ostream *os) { *os << s.to_string(); }

namespace {

using C = std::complex<double>;

ChaCha12 seeded(uint8_t tag) {
    std::array<uint8_t, 32> key{};
    key[0] = tag;
    return ChaCha12(key);
}

// Splits complex amplitudes into the two lists that create takes, so create's own checks run.
StateVec make(const std::vector<C> &amps) {
    std::vector<double> re, im;
    for (C a : amps) {
        re.push_back(a.real());
        im.push_back(a.imag());
    }
    return StateVec::create(re, im);
}

// Returns the panic text, or "<no failure>" when f returns normally, so a missing panic shows up
// as a message mismatch.
std::string panic_message(const std::function<void()> &f) {
    try {
        f();
    } catch (const Panic &p) {
        return p.message();
    }
    return "<no failure>";
}

// Bitwise comparison: it tells 0.0 from -0.0 and compares NaNs by their bits, which plain ==
// cannot do.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void expect_amps(const StateVec &s, const std::vector<C> &amps) {
    ASSERT_EQ(s.len(), amps.size());
    for (size_t i = 0; i < amps.size(); ++i) {
        EXPECT_TRUE(same_bits(s.re[i].v, amps[i].real())) << "re[" << i << "] = " << s.re[i].v;
        EXPECT_TRUE(same_bits(s.im[i].v, amps[i].imag())) << "im[" << i << "] = " << s.im[i].v;
    }
}

TEST(state_vec, create_keeps_values_and_checks_lengths_in_order) {
    StateVec s = make({{1, 0}, {0, -2}});
    expect_amps(s, {{1, 0}, {0, -2}});
    EXPECT_EQ(s.nqubits(), 1u);

    struct Case {
        std::vector<double> re, im;
        const char *message;
    } cases[] = {
        {{1, 0},
         {0},
         "assertion `left == right` failed: Real and imaginary parts must have the same length\n"
         "  left: 2\n right: 1"},
        {{1, 0, 0},
         {0},
         "assertion `left == right` failed: Real and imaginary parts must have the same length\n"
         "  left: 3\n right: 1"},
        {{1, 0, 0}, {0, 0, 0}, "Length must be a power of 2"},
        {{}, {}, "Length must be a power of 2"},
    };
    // The cases fix the order of checks: a length mismatch reports the assertion even when a
    // length is also not a power of two, as with 3 versus 1.
    for (auto &c : cases) EXPECT_EQ(panic_message([&] { StateVec::create(c.re, c.im); }), c.message);
}

TEST(state_vec, qubit_count_limits) {
    // Zero qubits gives one amplitude, which allocate leaves at zero.
    StateVec z = StateVec::zeros(0);
    expect_amps(z, {{0, 0}});
    EXPECT_EQ(StateVec::zeros(5).len(), 32u);
    // 32 entries fit inline, while 64 use heap storage.
    EXPECT_EQ(StateVec::zeros(6).len(), 64u);

    const std::string overflow = "Number of qubits too large, resulting in overflow for state vector size.";
    const std::string limit = "Number of qubits 31 exceeds the state vector limit of 30 qubits";
    struct Case {
        uint32_t n;
        std::string message;
    } cases[] = {{64, overflow}, {4000000000u, overflow}, {31, limit}};
    for (auto &c : cases) {
        ChaCha12 rng = seeded(1);
        // All three constructors share allocate's checks, so each gives the same message for each
        // n.
        EXPECT_EQ(panic_message([&] { StateVec::zeros(c.n); }), c.message);
        EXPECT_EQ(panic_message([&] { StateVec::from_random(rng, c.n); }), c.message);
        EXPECT_EQ(panic_message([&] { StateVec::from_random_symmetric(rng, c.n); }), c.message);
    }
}

TEST(state_vec, from_random_draws_real_parts_first) {
    for (uint32_t n = 0; n <= 6; ++n) {
        ChaCha12 rng = seeded(7), mirror = seeded(7);
        StateVec s = StateVec::from_random(rng, n);
        std::vector<double> re(size_t{1} << n), im(size_t{1} << n);
        for (double &x : re) x = mirror.next_f64();
        for (double &x : im) x = mirror.next_f64();
        StateVec expected = StateVec::create(re, im);
        expected.normalize();
        for (size_t i = 0; i < s.len(); ++i) {
            EXPECT_TRUE(same_bits(s.re[i].v, expected.re[i].v) && same_bits(s.im[i].v, expected.im[i].v)) << n;
        }
        // Comparing the next draw confirms that both generators consumed the same number of
        // values.
        EXPECT_EQ(rng.next_u64(), mirror.next_u64()) << "draw count for " << n << " qubits";
        EXPECT_TRUE(s.check());
        EXPECT_TRUE(same_bits(s.im[0].v, 0.0));
    }
    ChaCha12 rng = seeded(3);
    StateVec one = StateVec::from_random(rng, 0);
    // A single amplitude normalizes to magnitude 1, and the phase step then makes it real.
    EXPECT_NEAR(one.re[0].v, 1.0, 1e-15);
}

TEST(state_vec, from_random_symmetric_depends_on_popcount_only) {
    ChaCha12 rng = seeded(9), mirror = seeded(9);
    StateVec s = StateVec::from_random_symmetric(rng, 3);
    double a[4], b[4];
    for (double &x : a) x = mirror.next_f64();
    for (double &x : b) x = mirror.next_f64();
    EXPECT_EQ(rng.next_u64(), mirror.next_u64()) << "eight draws";
    std::vector<C> amps;
    // The expected amplitude at index i uses a and b indexed by popcount(i).
    for (unsigned i = 0; i < 8; ++i) amps.push_back({a[std::popcount(i)], b[std::popcount(i)]});
    StateVec expected = make(amps);
    expected.normalize();
    expect_amps(s, [&] {
        std::vector<C> v;
        for (size_t i = 0; i < 8; ++i) v.push_back({expected.re[i].v, expected.im[i].v});
        return v;
    }());
    // Each pair has equal popcount, 1 or 2, so their amplitudes must match bit for bit.
    for (auto [i, j] : {std::pair{1, 2}, {1, 4}, {3, 5}, {3, 6}}) {
        EXPECT_TRUE(same_bits(s.re[i].v, s.re[j].v) && same_bits(s.im[i].v, s.im[j].v)) << i << " " << j;
    }
    EXPECT_TRUE(s.check());
}

TEST(state_vec, normalize_arg_reference_rule) {
    const double r = std::sqrt(0.5);
    struct Case {
        const char *what;
        std::vector<C> in, out;
    } cases[] = {
        {"amplitude 0 is the reference", {{0, 0.5}, {0.3, 0.1}}, {{0.5, 0}, {0.1, -0.3}}},
        {"near-zero amplitude 0 defers to the last",
         {{1e-9, 0}, {0, 0}, {0, 0}, {0, -2}},
         {{0, 0}, {0, 0}, {0, 0}, {2, 0}}},
        {"then to the sum", {{0, 0}, {0, 1}, {0, 1}, {0, 0}}, {{0, 0}, {1, 0}, {1, 0}, {0, 0}}},
        // The sum cancels: the first amplitude that is not near zero is the reference, never NaN.
        {"cancelling amplitudes", {{0, 0}, {0.5, 0.5}, {-0.5, -0.5}, {0, 0}}, {{0, 0}, {r, 0}, {-r, 0}, {0, 0}}},
        {"zero vector", {{0, -0.0}, {0, 0}}, {{0, 0}, {0, 0}}},
    };
    // Example for "then to the sum": the sum is (0, 2) with modulus 2, so z = (0, 1) and w = (0,
    // -1), which turns each (0, 1) into (1, 0).
    for (auto &c : cases) {
        StateVec s = make(c.in);
        s.normalize_arg();
        ASSERT_EQ(s.len(), c.out.size());
        for (size_t i = 0; i < s.len(); ++i) {
            EXPECT_NEAR(s.re[i].v, c.out[i].real(), 1e-15) << c.what << " re[" << i << "]";
            EXPECT_NEAR(s.im[i].v, c.out[i].imag(), 1e-15) << c.what << " im[" << i << "]";
        }
        // im[0] is exactly 0.0 in every case, even when amplitude 0 was not the reference.
        EXPECT_TRUE(same_bits(s.im[0].v, 0.0)) << c.what;
    }
}

// from_random already gives a canonical phase, so rotating by any unit factor and re-running
// normalize_arg must return a state equal to s under Qreal equality.
TEST(state_vec, normalize_arg_removes_any_global_phase) {
    ChaCha12 rng = seeded(11);
    for (uint32_t n = 0; n <= 4; ++n) {
        StateVec s = StateVec::from_random(rng, n);
        for (double theta : {0.3, 1.7, 3.1, -2.2}) {
            StateVec t = s.clone();
            C w = std::polar(1.0, theta);
            for (size_t i = 0; i < t.len(); ++i) {
                C a = C(t.re[i].v, t.im[i].v) * w;
                t.set(i, {a.real(), a.imag()});
            }
            t.normalize_arg();
            // Equality and hash are checked together, since Qreal rounding must absorb the
            // last-bit noise of the rotation.
            EXPECT_EQ(t, s) << n << " qubits, phase " << theta;
            EXPECT_EQ(t.hash_value(), s.hash_value());
        }
    }
}

TEST(state_vec, normalize_scales_then_fixes_phase) {
    // Example: (2, 0), (0, 0) has norm 2 and becomes (1, 0), (0, 0).
    StateVec s = make({{2, 0}, {0, 0}});
    EXPECT_FALSE(s.check());
    s.normalize();
    expect_amps(s, {{1, 0}, {0, 0}});
    EXPECT_TRUE(s.check());

    StateVec t = make({{0, 3}, {4, 0}});
    t.normalize();
    // The norm is 5, giving (0, 0.6), (0.8, 0); the reference (0, 0.6) leads to w = (0, -1),
    // turning these into 0.6 and -0.8j.
    expect_amps(t, {{0.6, 0}, {0, -0.8}});

    // The zero vector has no direction; it becomes the basis state of amplitude 0.
    StateVec z = StateVec::zeros(2);
    z.normalize();
    expect_amps(z, {{1, 0}, {0, 0}, {0, 0}, {0, 0}});
    EXPECT_TRUE(z.check());

    // Squares that underflow (to zero or to subnormals) or overflow still give the direction of the vector.
    for (double scale : {1e-170, 1e-160, 1e170}) {
        StateVec u = make({{0, 3 * scale}, {4 * scale, 0}});
        u.normalize();
        EXPECT_NEAR(u.re[0].v, 0.6, 1e-15) << scale;
        EXPECT_NEAR(u.im[1].v, -0.8, 1e-15) << scale;
        EXPECT_TRUE(u.check()) << scale;
    }

    // NaN is carried through, not mistaken for the zero vector.
    StateVec nan = make({{std::nan(""), 0}, {0, 0}});
    // The NaN sum skips the rescale branch, and the division spreads NaN to every entry.
    nan.normalize();
    EXPECT_TRUE(std::isnan(nan.re[0].v) && std::isnan(nan.re[1].v));
}

// normalize and normalize_arg as written, one rounded operation at a time: any other association of the
// same arithmetic changes last bits of random states.
void reference_normalize_arg(std::vector<C> &a) {
    const size_t n = a.size();
    const auto near0 = [](C z) { return std::fabs(z.real()) < 0x1p-24 && std::fabs(z.imag()) < 0x1p-24; };
    double zr = a[0].real(), zi = a[0].imag();
    if (near0(a[0])) {
        zr = a[n - 1].real();
        zi = a[n - 1].imag();
        if (near0(a[n - 1])) {
            zr = 0.0;
            zi = 0.0;
            for (C x : a) zr = zr + x.real();
            for (C x : a) zi = zi + x.imag();
            const double mod = std::sqrt(zr * zr + zi * zi);
            zr = zr / mod;
            zi = zi / mod;
        }
    }
    const double m = zr * zr + zi * zi;
    const double wr = (zr / m) * std::sqrt(m), wi = (-zi / m) * std::sqrt(m);
    for (C &x : a) {
        const double re = x.real(), im = x.imag();
        const double nr = re * wr - im * wi;
        const double ni = re * wi + im * wr;
        x = C(nr, ni);
    }
    a[0] = C(a[0].real(), 0.0);
}

void reference_normalize(std::vector<C> &a) {
    double s = 0.0;
    for (C x : a) {
        const double sq = x.real() * x.real() + x.imag() * x.imag();
        s = s + sq;
    }
    const double r = std::sqrt(s);
    for (C &x : a) x = C(x.real() / r, x.imag() / r);
    reference_normalize_arg(a);
}

TEST(state_vec, normalize_follows_its_formulas_to_the_bit) {
    std::mt19937_64 gen(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 60; ++trial) {
        // Sizes cycle through 1, 2, 4, 8 and 16 amplitudes.
        std::vector<C> amps(size_t{1} << (trial % 5));
        for (C &x : amps) x = C(u(gen), u(gen));
        // Every third state takes the last amplitude as reference, every sixth the sum.
        if (trial % 3 == 2) amps.front() = C(1e-9, -1e-9);
        // trial % 6 == 5 implies trial % 3 == 2, so both ends are near zero and the sum becomes
        // the reference.
        if (trial % 6 == 5 && amps.size() > 1) amps.back() = C(0.0, 3e-8);
        // Each input state is checked through normalize_arg alone and through the full normalize.
        for (bool full : {false, true}) {
            std::vector<C> want = amps;
            StateVec s = make(amps);
            if (full) {
                reference_normalize(want);
                s.normalize();
            } else {
                reference_normalize_arg(want);
                s.normalize_arg();
            }
            expect_amps(s, want);
        }
    }
}

TEST(state_vec, check_is_strict_unit_norm) {
    const double eps = 5.960464477539063e-08;
    struct Case {
        std::vector<C> amps;
        bool ok;
    } cases[] = {{{{1, 0}, {0, 0}}, true},           {{{0.6, 0}, {0, 0.8}}, true}, {{{1 + eps, 0}, {0, 0}}, false},
                 {{{1 + eps / 4, 0}, {0, 0}}, true}, {{{0, 0}, {0, 0}}, false},    {{{2, 0}}, false}};
    for (auto &c : cases) EXPECT_EQ(make(c.amps).check(), c.ok) << c.amps[0];
}

TEST(state_vec, equality_and_hash_go_through_rounding) {
    StateVec a = make({{0.1, 0}, {0.5, 0.2}});
    // b differs by 2^-30 and still compares and hashes equal; c differs by 2^-23 and does not.
    StateVec b = make({{0.1 + std::ldexp(1.0, -30), 0}, {0.5, 0.2}});
    StateVec c = make({{0.1 + std::ldexp(1.0, -23), 0}, {0.5, 0.2}});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash_value(), b.hash_value());
    EXPECT_NE(a, c);
    EXPECT_NE(a.hash_value(), c.hash_value());
    // Vectors of different lengths are never equal, even when one is a zero-padded copy of the
    // other.
    EXPECT_NE(make({{1, 0}}), make({{1, 0}, {0, 0}}));

    // A hash built by hand: length, then the rounded real parts, then length, then the rounded
    // imaginary parts, e.g. 0.5 * 2^24 = 8388608.
    StableHasher h;
    h.len(2);
    h.i64(1677722);  // round(0.1 * 2^24)
    h.i64(8388608);
    h.len(2);
    h.i64(0);
    h.i64(3355443);
    EXPECT_EQ(a.hash_value(), h.finish());
}

TEST(state_vec, order) {
    struct Case {
        std::vector<C> lo, hi;
    } cases[] = {
        {{{0.1, 0}}, {{-0.9, 0}}},                     // negative values after positive ones
        {{{0.5, 0.9}, {0, 0}}, {{0.6, 0}, {0, 0}}},    // real parts decide first
        {{{0.5, 0}, {0, 0.1}}, {{0.5, 0}, {0, 0.2}}},  // then imaginary parts
        {{{0.1, 0}}, {{0.1, 0}, {-0.5, 0}}},           // a prefix comes first
    };
    for (auto &c : cases) {
        // Both directions are checked, so the ordering cannot reduce to "not equal".
        EXPECT_LT(make(c.lo), make(c.hi)) << c.lo[0] << " " << c.hi[0];
        EXPECT_GT(make(c.hi), make(c.lo));
    }
}

TEST(state_vec, loose_eq) {
    struct Case {
        C a, b;
        bool eq;
    } cases[] = {{{0.001, 0}, {-0.001, 0}, true},
                 {{0.0039, 0}, {0.0040, 0}, false},
                 {{0, 0.0039}, {0, 0.0040}, false},
                 {{0.5, 0.25}, {0.5 + 1e-4, 0.25 - 1e-4}, false},
                 {{0.5, 0.25}, {0.501, 0.251}, true}};
    // Worked examples at 1/256: 0.001 and -0.001 both truncate toward zero to 0; 0.0039 * 256 =
    // 0.998 gives 0 while 0.0040 * 256 = 1.024 gives 1; 0.25 - 1e-4 gives 63 against 64 for 0.25.
    for (auto &c : cases) EXPECT_EQ(make({c.a}).loose_eq(make({c.b})), c.eq) << c.a << " " << c.b;
    // The shorter vector is compared only against the other's prefix, so the extra amplitude is
    // ignored.
    EXPECT_TRUE(make({{0.5, 0}}).loose_eq(make({{0.5, 0}, {0.3, 0}})));
}

TEST(state_vec, text_form) {
    struct Case {
        std::vector<C> amps;
        const char *text;
    } cases[] = {
        {{{0.6, 0}, {0, -0.8}}, "[0.6000, -0.8000j]"},
        {{{0.5, 0.5}, {0.5, -0.5}}, "[0.5000+0.5000j, 0.5000-0.5000j]"},
        {{{-1e-9, 0}, {-0.0, 1e-9}}, "[-0.0000, -0.0000]"},
        {{{1e-9, 1e-9}, {0.25, -0.0}}, "[0.0000, 0.2500]"},
        {{{-0.0, -0.3}, {0.5, -1e-7}}, "[-0.3000j, 0.5000-0.0000j]"},
        {{{1, 0}, {0, 0}}, "[1.0000, 0.0000]"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(make(c.amps).to_string(), c.text);
        // The fmt formatter must give the same text as to_string.
        EXPECT_EQ(fmt::format("{}", make(c.amps)), c.text);
    }
}

TEST(state_vec, at_and_set) {
    StateVec s = StateVec::zeros(1);
    s.set(1, {0.0, 1.0});
    EXPECT_EQ(s.at(1).im.v, 1.0);
    EXPECT_EQ(s.at(0).re.v, 0.0);
    // at and set panic with the index and length before touching the arrays.
    EXPECT_EQ(panic_message([&] { s.at(2); }), "Index 2 out of range for a state vector of length 2");
    EXPECT_EQ(panic_message([&] { s.set(7, {1, 0}); }), "Index 7 out of range for a state vector of length 2");
    expect_amps(s, {{0, 0}, {0, 1}});
}

TEST(state_vec, copies_are_deep_and_moves_leave_empty) {
    // Four amplitudes stay inline and 64 go to the heap, so both move paths run.
    for (uint32_t n : {2u, 6u}) {  // inline and heap storage
        ChaCha12 rng = seeded(5);
        StateVec a = StateVec::from_random(rng, n);
        StateVec b = a.clone();
        b.set(0, {9, 9});
        EXPECT_NE(a, b);
        StateVec c = std::move(b);
        // A moved-from state has length 0 for both storage kinds.
        EXPECT_EQ(b.len(), 0u);
        EXPECT_EQ(c.at(0).re.v, 9.0);
        // Move assignment into the emptied state restores the full length.
        b = std::move(c);
        EXPECT_EQ(b.len(), size_t{1} << n);
    }
}

}  // namespace
}  // namespace tarnwick
