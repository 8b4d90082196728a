#pragma once
// Index arithmetic shared by the matrix path and the gate kernels: which amplitudes a gate on some qubits
// mixes together, group by group.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace tarnwick {

/// `x` with a 0 bit inserted at position `p`: the bits below `p` stay, the bits from `p` upward move up by one.
constexpr size_t insert_bit(size_t x, unsigned p) {
    size_t low = x & ((size_t{1} << p) - 1);
    return ((x ^ low) << 1) | low;
}

/// Qubit count of a state with `len` amplitudes (0 for the empty array, which has no qubit to address).
constexpr unsigned qubits_of_len(size_t len) { return len == 0 ? 0 : static_cast<unsigned>(std::countr_zero(len)); }

/// Fails unless every qubit of `qargs` is below `nqubits` and no qubit appears twice.
void check_qargs(std::span<const uint8_t> qargs, unsigned nqubits);

/// The 2^(n-K) groups of 2^K state indices that a K-qubit gate on `qargs` mixes, in increasing order of base.
/// Group i starts from base = i with a 0 bit inserted at each argument position (lowest position first);
/// entry j is base with qubit qargs[t] set for every t whose matrix-index bit K-1-t is set in j, so the first
/// argument is the most significant bit of the matrix index.
template <unsigned K>
class QubitMatrixIndices {
public:
    static constexpr size_t GROUP = size_t{1} << K;
    using Group = std::array<size_t, GROUP>;

    /// Fails on a qubit at or beyond `nqubits`, on a repeated qubit, or when `qargs` does not hold K qubits.
    QubitMatrixIndices(unsigned nqubits, std::span<const uint8_t> qargs);

    /// Number of groups, 2^(n-K).
    size_t size() const { return count_; }

    Group operator[](size_t i) const {
        size_t base = i;
        for (unsigned t = 0; t < K; ++t) base = insert_bit(base, sorted_[t]);
        Group g;
        for (size_t j = 0; j < GROUP; ++j) g[j] = base | offsets_[j];
        return g;
    }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Group;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Group;

        iterator(const QubitMatrixIndices *owner, size_t i) : owner_(owner), i_(i) {}
        Group operator*() const { return (*owner_)[i_]; }
        iterator &operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator &o) const { return i_ == o.i_; }

    private:
        const QubitMatrixIndices *owner_;
        size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, count_); }

private:
    std::array<uint8_t, K> sorted_{};
    Group offsets_{};
    size_t count_ = 0;
};

extern template class QubitMatrixIndices<1>;
extern template class QubitMatrixIndices<2>;
extern template class QubitMatrixIndices<3>;

/// Groups of a one-qubit gate on `q`.
QubitMatrixIndices<1> qubit_matrix_indices1(unsigned nqubits, uint8_t q);
/// Groups of a two-qubit gate on (`q0`, `q1`); `q0` is the high bit of the matrix index.
QubitMatrixIndices<2> qubit_matrix_indices2(unsigned nqubits, uint8_t q0, uint8_t q1);
/// Groups of a three-qubit gate on (`q0`, `q1`, `q2`).
QubitMatrixIndices<3> qubit_matrix_indices3(unsigned nqubits, uint8_t q0, uint8_t q1, uint8_t q2);

}  // namespace tarnwick
