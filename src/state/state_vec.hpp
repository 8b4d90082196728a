#pragma once
// The complex state vector of n qubits: separate real and imaginary arrays, bit q of the index is qubit q.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>

#include "qreal_f64.hpp"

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
    QrealArray(QrealArray &&o) noexcept : len_(o.len_), heap_(std::move(o.heap_)) {
        if (!heap_) std::copy(o.inline_, o.inline_ + len_, inline_);
    }
    QrealArray &operator=(QrealArray &&o) noexcept {
        len_ = o.len_;
        heap_ = std::move(o.heap_);
        if (!heap_) std::copy(o.inline_, o.inline_ + len_, inline_);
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

/// Field order matters: `re` before `im` (equality, order and hash read them in this order).
struct StateVec {
    QrealArray re;
    QrealArray im;

    /// Number of amplitudes, 2^n.
    size_t len() const { return re.size(); }
    /// Trailing zero bits of the length.
    unsigned nqubits() const { return static_cast<unsigned>(__builtin_ctzll(re.size())); }
};

}  // namespace tarnwick
