#pragma once
// Canonical qubit order of a state: qubits sorted by a key of four amplitudes, equal keys grouped into
// classes, and the relabellings that only shuffle qubits within their classes. Also the in-place qubit
// relabelling of a state through per-thread scratch vectors (STATE_VEC_CACHE).

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "groups/permutation.hpp"
#include "state/state_vec.hpp"

namespace tarnwick {

/// Makes sure this thread's STATE_VEC_CACHE holds scratch states of 0 to `n` qubits; `n` is at most 8.
void reserve_state_vec_cache(unsigned n);
/// Number of scratch states this thread's STATE_VEC_CACHE holds.
size_t state_vec_cache_size();

/// Relabels the qubits of `s` in place: qubit k becomes qubit perm[k]. Fails unless `perm` permutes exactly
/// the state's qubits. Allocates nothing once this thread's scratch state of that size exists.
void apply_permutation(StateVec &s, Permut32 perm);
/// `dst` (another state) := `src` relabelled as apply_permutation does, without a pass through scratch.
void permute_into(const StateVec &src, Permut32 perm, StateVec &dst);

/// EQMASK_TO_PERMS: for each equality mask m of five points (bit k-1 set: point k shares the class of point
/// k-1), the permutations of ALL_PERMUTATIONS[5] that map every class onto itself, in that order.
const std::array<std::vector<Permut32>, 16> &eqmask_to_perms();

/// Candidate relabellings of a state: canonical * t for each row entry t cut to n points, in row order.
class SymmetryCandidates {
public:
    SymmetryCandidates(Permut32 canonical, std::span<const Permut32> row, uint8_t n)
        : canonical_(canonical), row_(row), n_(n) {}

    Permut32 canonical() const { return canonical_; }
    size_t size() const { return row_.size(); }
    Permut32 operator[](size_t i) const { return canonical_ * row_[i].shrink(n_); }

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Permut32;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Permut32;

        iterator(const SymmetryCandidates *owner, size_t i) : owner_(owner), i_(i) {}
        Permut32 operator*() const { return (*owner_)[i_]; }
        iterator &operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const iterator &o) const { return i_ == o.i_; }

    private:
        const SymmetryCandidates *owner_;
        size_t i_;
    };
    iterator begin() const { return iterator(this, 0); }
    iterator end() const { return iterator(this, row_.size()); }

private:
    Permut32 canonical_;
    std::span<const Permut32> row_;
    uint8_t n_;
};

/// Sorted qubit order with equality classes: permut()[i] is the qubit at position i; eq_classes() holds the
/// exclusive end positions of the classes, strictly increasing, the last one n.
class OrderInfo {
public:
    /// Orderings are expressed as Permut32 values, so they hold at most 8 qubits.
    static constexpr size_t MAX_QUBITS = 8;

    /// Identity order of `n` qubits in one class; fails above MAX_QUBITS.
    static OrderInfo create(size_t n);

    std::span<const uint8_t> permut() const { return {permut_.data(), n_}; }
    std::span<const uint8_t> eq_classes() const { return {eq_.data(), neq_}; }

    /// Positions [start, end) of class `c`; fails when there is no class `c`.
    std::pair<size_t, size_t> get_eqclass_range(size_t c) const;

    /// Stably sorts class `c` by key(qubit) and splits it into runs of equal keys; keys are compared with
    /// < and ==.
    template <class KeyFn>
    void sort_eqclass_by_key(size_t c, KeyFn &&key);
    /// The same with the order of two qubits given directly: less(a, b) and equal(a, b), for keys that
    /// are cheaper to compare than to build.
    template <class Less, class Equal>
    void sort_eqclass_by(size_t c, Less &&less, Equal &&equal);

    /// (mask, canonical): bit i of the mask (1 <= i < n) is set when positions i-1 and i share a class; the
    /// canonical permutation maps point i to permut()[i].
    std::pair<uint8_t, Permut32> as_bits() const;

    /// The canonical permutation and the relabellings within classes from row mask >> 1 of EQMASK_TO_PERMS;
    /// fails for orderings of more than 5 qubits, which the table does not cover.
    SymmetryCandidates as_perms() const;

private:
    std::array<uint8_t, MAX_QUBITS> permut_{};
    std::array<uint8_t, MAX_QUBITS + 1> eq_{};
    uint8_t n_ = 0;
    uint8_t neq_ = 0;
};

template <class KeyFn>
void OrderInfo::sort_eqclass_by_key(size_t c, KeyFn &&key) {
    using Key = std::decay_t<std::invoke_result_t<KeyFn &, size_t>>;
    const auto [start, end] = get_eqclass_range(c);
    if (end - start < 2) return;
    std::array<Key, MAX_QUBITS> keys{};
    for (size_t q = start; q < end; ++q) keys[permut_[q]] = key(static_cast<size_t>(permut_[q]));
    sort_eqclass_by(
        c, [&](size_t a, size_t b) { return keys[a] < keys[b]; },
        [&](size_t a, size_t b) { return keys[a] == keys[b]; });
}

template <class Less, class Equal>
void OrderInfo::sort_eqclass_by(size_t c, Less &&less, Equal &&equal) {
    const auto [start, end] = get_eqclass_range(c);
    const size_t m = end - start;
    if (m < 2) return;  // nothing to sort or split
    uint8_t *qs = permut_.data() + start;
    // Insertion sort: stable, and the classes hold at most 8 qubits.
    for (size_t i = 1; i < m; ++i) {
        for (size_t j = i; j > 0 && less(qs[j], qs[j - 1]); --j) std::swap(qs[j], qs[j - 1]);
    }
    for (size_t j = 0; j + 1 < m; ++j) {
        if (!equal(qs[j], qs[j + 1])) {
            for (size_t k = neq_; k > c; --k) eq_[k] = eq_[k - 1];
            eq_[c] = static_cast<uint8_t>(start + j + 1);
            ++neq_;
            ++c;
        }
    }
}

/// Key of qubit q in a state of L amplitudes: the amplitude with only q set, then the one with all but q set,
/// each part as its rounded Qreal form, so that comparing keys as integers is comparing them in Qreal order.
using QubitKey = std::array<uint64_t, 4>;

/// The order of the state's qubits by QubitKey.
OrderInfo get_orderinfo(const StateVec &s);

/// The canonical permutation of get_orderinfo: position i -> the qubit sorted there.
Permut32 get_permutation(const StateVec &s);

}  // namespace tarnwick
