/*
 * Builds, normalizes, compares, hashes and prints StateVec values. Every constructor except create
 * goes through allocate, which checks the qubit count and sizes both arrays at 2^n. from_random
 * and from_random_symmetric fill those arrays from a ChaCha12 stream and then call normalize.
 * normalize scales the vector to unit length and then calls normalize_arg to fix the global phase,
 * so states that differ only by a phase end up comparing and hashing alike. Equality, ordering and
 * the stable hash all read re before im.
 */
#include "state/state_vec.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <new>

#include "utils/panic.hpp"

namespace tarnwick {

namespace {

// Amplitude arrays of 2^n entries, after the qubit-count checks that keep the size meaningful and allocatable.
StateVec allocate(uint32_t n) {
    // The shift below is undefined for n of 64 or more, so this test must come before the limit
    // check. It also decides the message for such n: 64 or 4000000000 report overflow, not the
    // 30-qubit limit.
    if (n >= 64) panic("Number of qubits too large, resulting in overflow for state vector size.");
    if (n > StateVec::MAX_QUBITS) {
        panic(fmt::format("Number of qubits {} exceeds the state vector limit of {} qubits", n, StateVec::MAX_QUBITS));
    }
    // Example: n = 5 gives 32 entries, which still fit inline in QrealArray; n = 6 gives 64, which
    // go on the heap.
    size_t len = size_t{1} << n;
    // A failed heap allocation becomes a panic that names the qubit count, instead of escaping as
    // std::bad_alloc.
    try {
        return StateVec{QrealArray(len), QrealArray(len)};
    } catch (const std::bad_alloc &) {
        panic(fmt::format("Failed to allocate a state vector of {} qubits", n));
    }
}

// Converts both parts to Qreal so that the test is Qreal's own near_zero, and both parts must pass
// it.
inline bool both_near_zero(double re, double im) { return near_zero(Qreal(re)) && near_zero(Qreal(im)); }

}  // namespace

StateVec StateVec::create(std::span<const double> re, std::span<const double> im) {
    // Named so that the report reads "assertion `left == right` failed".
    size_t left = re.size(), right = im.size();
    TW_ASSERT_EQ(left, right, "Real and imaginary parts must have the same length");
    // This runs only after the length assertion, so mismatched lengths always report the
    // assertion. An empty input fails here, since zero is not a power of two.
    if (!std::has_single_bit(re.size())) panic("Length must be a power of 2");
    StateVec s{QrealArray(re.size()), QrealArray(im.size())};
    std::copy(re.begin(), re.end(), s.re.begin());
    std::copy(im.begin(), im.end(), s.im.begin());
    return s;
}

StateVec StateVec::zeros(uint32_t n) { return allocate(n); }

StateVec StateVec::from_random(ChaCha12 &rng, uint32_t n) {
    StateVec s = allocate(n);
    // The draw order fixes which state a given seed yields: every real part from index 0 upward,
    // then every imaginary part.
    for (Qreal &x : s.re) x = rng.next_f64();
    for (Qreal &x : s.im) x = rng.next_f64();
    s.normalize();
    return s;
}

StateVec StateVec::from_random_symmetric(ChaCha12 &rng, uint32_t n) {
    StateVec s = allocate(n);
    // Only entries 0..n are filled, and allocate has already capped n at 30, so 64 slots are
    // enough.
    double a[64], b[64];
    // There are n + 1 draws per array, one per possible popcount. For example, n = 3 takes
    // a_0..a_3 and then b_0..b_3, eight draws in all.
    for (uint32_t k = 0; k <= n; ++k) a[k] = rng.next_f64();
    for (uint32_t k = 0; k <= n; ++k) b[k] = rng.next_f64();
    for (size_t i = 0; i < s.len(); ++i) {
        // Indices with the same number of set bits share one amplitude; for example, 1, 2 and 4
        // all take (a_1, b_1).
        int k = std::popcount(i);
        s.re[i] = a[k];
        s.im[i] = b[k];
    }
    s.normalize();
    return s;
}

void StateVec::normalize() {
    Qreal *r = re.data(), *m = im.data();
    const size_t n = len();
    double s = 0.0;
    // The squared norm is summed in index order, the same way check() sums it.
    for (size_t i = 0; i < n; ++i) s += r[i].v * r[i].v + m[i].v * m[i].v;
    if (s < DBL_MIN || s == HUGE_VAL) {
        // The squares underflowed (to zero or below the normal range, where the root loses its precision)
        // or overflowed: bring the largest part to 1 first, so the direction survives. Only the zero vector
        // has none; it becomes |0...0>. A NaN sum takes neither branch and stays NaN.
        double big = 0.0;
        // Largest absolute real or imaginary part. Dividing by it moves every part into [-1, 1],
        // with at least one part at magnitude 1.
        for (size_t i = 0; i < n; ++i) big = std::max({big, std::fabs(r[i].v), std::fabs(m[i].v)});
        if (big == 0.0) {
            std::fill(r, r + n, Qreal(0.0));
            std::fill(m, m + n, Qreal(0.0));
            if (n > 0) r[0] = 1.0;
            return;
        }
        // When a part is infinite it cannot be scaled down, so the rescale is skipped and the
        // division below runs on the infinite sum.
        if (big < HUGE_VAL) {
            for (size_t i = 0; i < n; ++i) {
                // Example: (0, 3e-170), (4e-170, 0) has squares that underflow. Dividing by 4e-170
                // gives (0, 0.75), (1, 0); their sum 1.5625 has root 1.25, so the loop below
                // yields (0, 0.6), (0.8, 0).
                r[i].v /= big;
                m[i].v /= big;
            }
            s = 0.0;
            for (size_t i = 0; i < n; ++i) s += r[i].v * r[i].v + m[i].v * m[i].v;
        }
    }
    const double norm = std::sqrt(s);
    for (size_t i = 0; i < n; ++i) {
        r[i].v /= norm;
        m[i].v /= norm;
    }
    // The phase step comes last. It multiplies by a unit factor, so it keeps the norm set above.
    normalize_arg();
}

void StateVec::normalize_arg() {
    Qreal *r = re.data(), *m = im.data();
    const size_t n = len();
    // An empty vector, for example a moved-from one, has nothing to rotate and no im[0] to clear.
    if (n == 0) return;
    double zr = r[0].v, zi = m[0].v;
    // The reference is chosen in order: amplitude 0; the last amplitude when amplitude 0 is near
    // zero; the sum when both are near zero.
    if (both_near_zero(zr, zi)) {
        zr = r[n - 1].v;
        zi = m[n - 1].v;
        if (both_near_zero(zr, zi)) {
            zr = 0.0;
            zi = 0.0;
            for (size_t i = 0; i < n; ++i) zr += r[i].v;
            for (size_t i = 0; i < n; ++i) zi += m[i].v;
            const double mod = std::sqrt(zr * zr + zi * zi);
            if (mod == 0.0) {
                // The sum gives no phase (zero vector, or amplitudes that cancel): take the first amplitude
                // that is not near zero instead; with none, there is no phase to remove.
                size_t i = 0;
                while (i < n && both_near_zero(r[i].v, m[i].v)) ++i;
                if (i == n) {
                    m[0] = 0.0;
                    return;
                }
                zr = r[i].v;
                zi = m[i].v;
            } else {
                // Dividing by the modulus only fixes the scale; the rotation below depends only on
                // the direction of z.
                zr /= mod;
                zi /= mod;
            }
        }
    }
    const double mm = zr * zr + zi * zi;
    const double root = std::sqrt(mm);
    // w = conj(z)/|z|, computed as conj(z)/|z|^2 times |z|; the tests' reference repeats this
    // grouping bit for bit. Example: z = (0, 0.5) gives mm = 0.25, root = 0.5 and w = (0, -1), so
    // (0.3, 0.1) becomes (0.1, -0.3) and z becomes (0.5, 0).
    const double wr = (zr / mm) * root, wi = (-zi / mm) * root;
    for (size_t i = 0; i < n; ++i) {
        const double ar = r[i].v, ai = m[i].v;
        // Complex product a * w, with the real and imaginary parts written out.
        r[i].v = ar * wr - ai * wi;
        m[i].v = ar * wi + ai * wr;
    }
    // Forces an exact 0.0 rather than a rounding residue or -0.0. When amplitude 0 was near zero
    // and not the reference, its small imaginary part is dropped as well.
    m[0] = 0.0;
}

void StateVec::stable_hash(StableHasher &h) const {
    // Each length is hashed before its array, so the split between real and imaginary parts is
    // part of the hash.
    h.len(re.size());
    h.qreals({re.data(), re.size()});
    h.len(im.size());
    h.qreals({im.data(), im.size()});
}

bool StateVec::loose_eq(const StateVec &other) const {
    // Only the common prefix is compared, so a longer vector matches its own prefix and an empty
    // vector matches anything.
    const size_t n = std::min(len(), other.len());
    for (size_t i = 0; i < n; ++i) {
        if (!tarnwick::loose_eq(re[i], other.re[i])) return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!tarnwick::loose_eq(im[i], other.im[i])) return false;
    }
    return true;
}

bool StateVec::check() const {
    double s = 0.0;
    for (size_t i = 0; i < len(); ++i) s += re[i].v * re[i].v + im[i].v * im[i].v;
    // The bound is strict: a sum exactly that far from 1 fails.
    return std::fabs(s - 1.0) < 5.960464477539063e-08;
}

Amplitude StateVec::at(size_t i) const {
    if (i >= len()) panic(fmt::format("Index {} out of range for a state vector of length {}", i, len()));
    return {re[i], im[i]};
}

void StateVec::set(size_t i, Amplitude a) {
    if (i >= len()) panic(fmt::format("Index {} out of range for a state vector of length {}", i, len()));
    re[i] = a.re;
    im[i] = a.im;
}

std::string StateVec::to_string() const {
    fmt::memory_buffer out;
    out.push_back('[');
    for (size_t i = 0; i < len(); ++i) {
        if (i > 0) fmt::format_to(std::back_inserter(out), ", ");
        // fmt writes the sign from the sign bit, so -0.0 and -1e-9 come out as "-0.0000".
        if (near_zero(im[i])) {
            // A near-zero imaginary part is dropped, so (0.25, -0.0) prints as 0.2500. When both
            // parts are near zero, the real part is printed.
            fmt::format_to(std::back_inserter(out), "{:.4f}", re[i].v);
        } else if (near_zero(re[i])) {
            // Reached only when the real part is near zero and the imaginary part is not.
            fmt::format_to(std::back_inserter(out), "{:.4f}j", im[i].v);
        } else {
            fmt::format_to(std::back_inserter(out), "{:.4f}{:+.4f}j", re[i].v, im[i].v);
        }
    }
    out.push_back(']');
    return fmt::to_string(out);
}

bool operator==(const StateVec &a, const StateVec &b) {
    // The four-iterator form also requires equal lengths. Entries compare as Qreal, and the tests
    // show that this equality ignores a difference of 2^-30.
    return std::equal(a.re.begin(), a.re.end(), b.re.begin(), b.re.end()) &&
           std::equal(a.im.begin(), a.im.end(), b.im.begin(), b.im.end());
}

std::strong_ordering operator<=>(const StateVec &a, const StateVec &b) {
    // Real parts decide first. The imaginary parts decide only when the real parts tie completely,
    // lengths included.
    auto c = std::lexicographical_compare_three_way(a.re.begin(), a.re.end(), b.re.begin(), b.re.end());
    if (c != 0) return c;
    return std::lexicographical_compare_three_way(a.im.begin(), a.im.end(), b.im.begin(), b.im.end());
}

}  // namespace tarnwick
