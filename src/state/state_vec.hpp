#pragma once
// The complex state vector of n qubits: separate real and imaginary arrays, bit q of the index is qubit q.

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qreal_f64.hpp"
#include "utils/chacha.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

/// A fixed-length array of Qreal: inline for up to 32 entries (the states of the search), heap beyond.
class QrealArray {
public:
    static constexpr size_t INLINE = 32;

    QrealArray() = default;
    explicit QrealArray(size_t n) : len_(n) {
        if (n > INLINE) heap_ = std::make_unique<Qreal[]>(n);
    }
    QrealArray(const QrealArray &o) : QrealArray(o.len_) { std::copy(o.begin(), o.end(), begin()); }
    QrealArray &operator=(const QrealArray &o) {
        if (this != &o) {
            if (len_ != o.len_) *this = QrealArray(o.len_);
            std::copy(o.begin(), o.end(), begin());
        }
        return *this;
    }
    // A moved-from array is empty: its length must never outlive the heap block it described.
    QrealArray(QrealArray &&o) noexcept : len_(o.len_), heap_(std::move(o.heap_)) {
        if (!heap_) std::copy(o.inline_, o.inline_ + len_, inline_);
        o.len_ = 0;
    }
    QrealArray &operator=(QrealArray &&o) noexcept {
        if (this != &o) {
            len_ = o.len_;
            heap_ = std::move(o.heap_);
            if (!heap_) std::copy(o.inline_, o.inline_ + len_, inline_);
            o.len_ = 0;
        }
        return *this;
    }

    size_t size() const { return len_; }
    Qreal *data() { return heap_ ? heap_.get() : inline_; }
    const Qreal *data() const { return heap_ ? heap_.get() : inline_; }
    Qreal &operator[](size_t i) { return data()[i]; }
    const Qreal &operator[](size_t i) const { return data()[i]; }
    Qreal *begin() { return data(); }
    Qreal *end() { return data() + len_; }
    const Qreal *begin() const { return data(); }
    const Qreal *end() const { return data() + len_; }

private:
    size_t len_ = 0;
    std::unique_ptr<Qreal[]> heap_;
    Qreal inline_[INLINE];
};

/// One amplitude.
struct Amplitude {
    Qreal re;
    Qreal im;
};

/// Field order matters: `re` before `im` (equality, order and hash read them in this order).
/// An aggregate on purpose: scratch and test states are built as `StateVec{QrealArray(n), QrealArray(n)}`.
struct StateVec {
    QrealArray re;
    QrealArray im;

    /// Largest qubit count a state may have (16 GiB of amplitudes); 64 and more overflow the length.
    static constexpr unsigned MAX_QUBITS = 30;

    /// Takes both lists unchanged; fails when their lengths differ, then when the length is not a power of two.
    static StateVec create(std::span<const double> re, std::span<const double> im);
    /// 2^n amplitudes, all 0.0.
    static StateVec zeros(uint32_t n);
    /// Draws every real part (index 0 first), then every imaginary part, then `normalize`.
    static StateVec from_random(ChaCha12 &rng, uint32_t n);
    /// Draws a_0..a_n then b_0..b_n; amplitude i is (a_k, b_k) for k = popcount(i); then `normalize`.
    static StateVec from_random_symmetric(ChaCha12 &rng, uint32_t n);

    /// Number of amplitudes, 2^n.
    size_t len() const { return re.size(); }
    /// Trailing zero bits of the length.
    unsigned nqubits() const { return re.size() == 0 ? 0 : static_cast<unsigned>(__builtin_ctzll(re.size())); }

    /// Scales to unit length, then `normalize_arg`. The zero vector becomes the basis state of amplitude 0.
    void normalize();
    /// Multiplies by conj(z)/|z| for the reference amplitude z (amplitude 0, else the last one, else the sum),
    /// then sets im[0] to 0.0. Without a usable reference (zero sum) the first amplitude that is not near
    /// zero is the reference; when there is none, only im[0] changes.
    void normalize_arg();

    /// Stable content hash of the lengths and rounded amplitudes.
    uint64_t hash_value() const { return tarnwick::hash_value(*this); }
    void stable_hash(StableHasher &h) const;
    StateVec clone() const { return *this; }

    /// Every pair of real parts, then of imaginary parts, truncates equally at 1/256 (up to the shorter length).
    bool loose_eq(const StateVec &other) const;
    /// The squared norm, summed in index order, lies strictly within 2^-24 of 1.
    bool check() const;

    /// Amplitude i; fails when i is not below the length.
    Amplitude at(size_t i) const;
    /// Amplitude i := a; fails when i is not below the length.
    void set(size_t i, Amplitude a);

    /// "[a0, a1, ...]" with four digits after the point.
    std::string to_string() const;

    friend bool operator==(const StateVec &a, const StateVec &b);
    /// Real parts first, then imaginary parts, entry by entry in Qreal order; a prefix comes first.
    friend std::strong_ordering operator<=>(const StateVec &a, const StateVec &b);
};

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::StateVec> : fmt::formatter<std::string_view> {
    auto format(const tarnwick::StateVec &s, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
    }
};
