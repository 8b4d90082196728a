#include "state/order_info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "state/indices.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

namespace {

// Entry k is a scratch state of k qubits; its arrays are exchanged with the permuted state's.
thread_local std::vector<StateVec> STATE_VEC_CACHE;

// Takes the cache by reference: each access to the thread-local itself costs a lookup in a shared library.
void reserve_in(std::vector<StateVec> &cache, unsigned n) {
    // Scratch states serve qubit permutations, which Permut32 limits to 8 points.
    if (n > OrderInfo::MAX_QUBITS) {
        panic(fmt::format("Scratch states cover at most {} qubits, got {}", OrderInfo::MAX_QUBITS, n));
    }
    while (cache.size() <= n) cache.push_back(StateVec::zeros(static_cast<uint32_t>(cache.size())));
}

}  // namespace

void reserve_state_vec_cache(unsigned n) { reserve_in(STATE_VEC_CACHE, n); }

size_t state_vec_cache_size() { return STATE_VEC_CACHE.size(); }

namespace {

using QubitBits = std::array<uint8_t, OrderInfo::MAX_QUBITS>;

// Bit k of an amplitude index moves to bit perm[k]: entry k is 2^perm[k], once `perm` is known to permute
// exactly the n qubits (or amplitudes would be lost or written out of range).
QubitBits target_bits(Permut32 perm, unsigned n) {
    if (perm.len() != n) {
        panic(fmt::format("Permutation {} has length {}, but the state has {} qubits", perm, perm.len(), n));
    }
    QubitBits bit{};
    unsigned seen = 0;
    for (uint8_t k = 0; k < n; ++k) {
        const uint8_t img = perm.at(k);
        if (img >= n || (seen >> img) & 1) {
            panic(fmt::format("Permutation {} does not permute the {} qubits of the state", perm, n));
        }
        seen |= 1u << img;
        bit[k] = static_cast<uint8_t>(1u << img);
    }
    return bit;
}

// Amplitude i of `src` goes to the OR of the target bits of its set bits, built from i with its lowest
// bit cleared.
void scatter(const StateVec &src, const QubitBits &bit, Qreal *re, Qreal *im) {
    const Qreal *sre = src.re.data();
    const Qreal *sim = src.im.data();
    const size_t len = src.len();
    if (len == 0) return;
    std::array<uint8_t, size_t{1} << OrderInfo::MAX_QUBITS> target;
    target[0] = 0;
    re[0] = sre[0];
    im[0] = sim[0];
    for (size_t i = 1; i < len; ++i) {
        const uint8_t j = static_cast<uint8_t>(target[i & (i - 1)] | bit[std::countr_zero(i)]);
        target[i] = j;
        re[j] = sre[i];
        im[j] = sim[i];
    }
}

}  // namespace

void apply_permutation(StateVec &s, Permut32 perm) {
    const unsigned n = qubits_of_len(s.len());
    const QubitBits bits = target_bits(perm, n);
    auto &cache = STATE_VEC_CACHE;
    if (cache.size() <= n) reserve_in(cache, n);
    StateVec &scratch = cache[n];
    scatter(s, bits, scratch.re.data(), scratch.im.data());
    // One copy back instead of an exchange of arrays: the inline arrays of small states cannot be exchanged
    // without copying anyway, and the copy leaves every buffer where it is.
    std::copy(scratch.re.begin(), scratch.re.begin() + s.len(), s.re.data());
    std::copy(scratch.im.begin(), scratch.im.begin() + s.len(), s.im.data());
}

void permute_into(const StateVec &src, Permut32 perm, StateVec &dst) {
    TW_ASSERT(&src != &dst);
    const QubitBits bits = target_bits(perm, qubits_of_len(src.len()));
    if (dst.len() != src.len()) dst = StateVec{QrealArray(src.len()), QrealArray(src.len())};
    scatter(src, bits, dst.re.data(), dst.im.data());
}

const std::array<std::vector<Permut32>, 16> &eqmask_to_perms() {
    static const std::array<std::vector<Permut32>, 16> table = [] {
        std::array<std::vector<Permut32>, 16> rows;
        const auto &all5 = Permut32::all(5);
        for (unsigned m = 0; m < 16; ++m) {
            std::array<unsigned, 5> cls{};
            for (unsigned k = 1; k < 5; ++k) cls[k] = cls[k - 1] + (((m >> (k - 1)) & 1) ? 0 : 1);
            for (Permut32 p : all5) {
                bool keeps = true;
                for (uint8_t k = 0; k < 5; ++k) keeps = keeps && cls[p.at(k)] == cls[k];
                if (keeps) rows[m].push_back(p);
            }
        }
        return rows;
    }();
    return table;
}

OrderInfo OrderInfo::create(size_t n) {
    if (n > MAX_QUBITS) {
        panic(fmt::format("Qubit orderings hold at most {} qubits, got {}", MAX_QUBITS, n));
    }
    OrderInfo o;
    o.n_ = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) o.permut_[i] = static_cast<uint8_t>(i);
    o.eq_[0] = static_cast<uint8_t>(n);
    o.neq_ = 1;
    return o;
}

std::pair<size_t, size_t> OrderInfo::get_eqclass_range(size_t c) const {
    if (c >= neq_) panic(fmt::format("Equality class {} does not exist: the ordering has {} classes", c, neq_));
    return {c == 0 ? 0 : eq_[c - 1], eq_[c]};
}

std::pair<uint8_t, Permut32> OrderInfo::as_bits() const {
    if (n_ < 2) return {0, Permut32::identity(n_)};
    uint8_t mask = static_cast<uint8_t>((1u << n_) - 2);
    for (uint8_t e : eq_classes()) mask &= static_cast<uint8_t>(~(1u << (e % 8)));
    return {mask, Permut32::from_iter_unchecked(permut())};
}

SymmetryCandidates OrderInfo::as_perms() const {
    if (n_ > 5) {
        panic(fmt::format("Qubit symmetries are tabled for at most 5 qubits, got an ordering of {} qubits", n_));
    }
    const auto [mask, canonical] = as_bits();
    return SymmetryCandidates(canonical, eqmask_to_perms()[mask >> 1], n_);
}

OrderInfo get_orderinfo(const StateVec &s) {
    const unsigned n = qubits_of_len(s.len());
    OrderInfo o = OrderInfo::create(n);
    const size_t last = s.len() - 1;
    // The real part of the amplitude with only q set nearly always tells two qubits apart: it is the
    // whole sort key, and the other three parts are read only when it ties.
    std::array<uint64_t, OrderInfo::MAX_QUBITS> first;
    for (unsigned q = 0; q < n; ++q) first[q] = s.re[size_t{1} << q].repr();
    auto rest = [&](size_t q) {
        const size_t one = size_t{1} << q, other = last - one;
        return std::array<uint64_t, 3>{s.im[one].repr(), s.re[other].repr(), s.im[other].repr()};
    };
    o.sort_eqclass_by(
        0,
        [&](size_t a, size_t b) { return first[a] != first[b] ? first[a] < first[b] : rest(a) < rest(b); },
        [&](size_t a, size_t b) { return first[a] == first[b] && rest(a) == rest(b); });
    return o;
}

Permut32 get_permutation(const StateVec &s) { return get_orderinfo(s).as_bits().second; }

}  // namespace tarnwick
