// Canonical forms of circuits: minima, in Circ order, over every relabelling of the qubits (and, for
// identities, every rotation that starts at an instruction on qubit 0) of a circuit whose SWAPs are
// folded away and whose permutation is cut, each candidate with commuting neighbours put in order.
//
// The prover computes these in every rule round, so the candidates are built in one scratch buffer
// per call and only the best one so far is kept; no candidate allocates.

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/pool.hpp"

namespace tarnwick {

namespace {

// An instruction as one integer ordered like Instr32 (slot 0, slot 1 with unused last, gate index),
// with its qubit mask in the low byte: the mask follows from the slots, so it never decides an order,
// and the disjointness test of the reordering becomes one AND.
using Packed = uint64_t;

inline Packed pack(Instr32 i) {
    return static_cast<uint64_t>(i.qargs_.slots[0]) << 32 | static_cast<uint64_t>(i.qargs_.slots[1]) << 24 |
           static_cast<uint64_t>(i.gate_.idx) << 8 | i.arg_mask();
}

inline Instr32 unpack(Packed v) {
    Instr32 i{Gate16{static_cast<uint16_t>(v >> 8)}, {}};
    i.qargs_.slots = {static_cast<uint8_t>(v >> 32), static_cast<uint8_t>(v >> 24)};
    return i;
}

// Relabelling of packed instructions through tables indexed by the low four bits of a slot: qubits
// are below 8, and an unused slot (0xFF) maps to itself and adds no bit to the mask.
struct Relabel {
    std::array<uint64_t, 16> s0, s1;
    std::array<uint8_t, 16> bit;
    explicit Relabel(Permut32 p) {
        s0.fill(uint64_t{QArgs16::UNUSED} << 32);
        s1.fill(uint64_t{QArgs16::UNUSED} << 24);
        bit.fill(0);
        for (uint8_t k = 0, n = p.len(); k < n; ++k) {
            s0[k] = uint64_t{p.at(k)} << 32;
            s1[k] = uint64_t{p.at(k)} << 24;
            bit[k] = static_cast<uint8_t>(1u << p.at(k));
        }
    }
    Packed operator()(Packed v) const {
        const size_t a = (v >> 32) & 0xF, b = (v >> 24) & 0xF;
        return (v & 0xFFFF00) | s0[a] | s1[b] | bit[a] | bit[b];
    }
};

uint8_t qubit_mask(const Packed *c, size_t m) {
    Packed mask = 0;
    for (size_t i = 0; i < m; ++i) mask |= c[i];
    return static_cast<uint8_t>(mask);
}

// Bit k set for every point that p moves.
uint8_t moved_mask(Permut32 p) {
    uint8_t mask = 0;
    for (uint8_t k = 0, n = p.len(); k < n; ++k) {
        if (p.at(k) != k) mask |= static_cast<uint8_t>(1u << k);
    }
    return mask;
}

// The permutation of `compact_qubits` for a non-empty circuit using the qubits `used`.
Permut32 cut(Permut32 p, uint8_t used, uint8_t moved) {
    uint8_t all = used | moved;
    if (all == 0) return p;
    auto k = static_cast<uint8_t>(8 - std::countl_zero(all));
    return k < p.len() ? p.shrink(k) : p;
}

// What `reorder` will leave at position 0, in one scan: an instruction reaches the front exactly when
// it is disjoint from and smaller than every instruction before it, and the last one that does stays.
Packed front_after_reorder(const Packed *c, size_t m) {
    Packed front = c[0], least = c[0], mask = c[0];
    for (size_t i = 1; i < m; ++i) {
        if ((c[i] & mask & 0xFF) == 0 && c[i] < least) front = c[i];
        least = std::min(least, c[i]);
        mask |= c[i];
    }
    return front;
}

// Circ order between two candidates of the same length.
int compare(const Packed *a, Permut32 pa, const Packed *b, Permut32 pb, size_t m) {
    for (size_t i = 0; i < m; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (pa.raw != pb.raw) return pa.raw < pb.raw ? -1 : 1;
    return 0;
}

Circ make_circ(const Packed *c, size_t m, Permut32 p) {
    Circ out = Circ::uninit(m, p);
    Instr32 *o = out.data_mut();
    for (size_t i = 0; i < m; ++i) o[i] = unpack(c[i]);
    return out;
}

// Room for `words` packed words per instruction: on the stack for the circuits the prover makes.
class Scratch {
public:
    Scratch(size_t m, size_t words) {
        if (m > Circ::INLINE_INSTRS) {
            heap_.resize(m * words);
            data_ = heap_.data();
        }
    }
    Packed *data() { return data_; }

private:
    static constexpr size_t WORDS = 5 * Circ::INLINE_INSTRS;
    std::array<Packed, WORDS> local_;
    std::vector<Packed> heap_;
    Packed *data_ = local_.data();
};

// The circuits a file can hold make canonical forms that take seconds, so they answer interrupts: the
// work done (an instruction relabelled, a swap of the reordering) counts towards the next poll, when the
// whole may come to more than a few thousand units, on the thread of a call or in a loop item (a rule of
// a prover file may be that long).
class Poll {
public:
    /// For at most `bound` units of work.
    explicit Poll(size_t bound) : active_(bound >= MIN_BOUND && (has_interrupt_hook() || in_parallel_loop())) {}
    bool active() const { return active_; }
    void spend(size_t work) {
        if (active_) spend_work(work);
    }

private:
    // Below this the call is short; the prover's forms stay clear of the checks.
    static constexpr size_t MIN_BOUND = WORK_PER_POLL / 16;
    bool active_;
};

// The insertion pass of `reorder_instrs`. A commuting run costs the square of its length, so when the
// call polls every swap counts.
template <bool Counted>
void reorder(Packed *c, size_t m, Poll *poll) {
    for (size_t i = 1; i < m; ++i) {
        size_t j = i;
        for (; j > 0 && (c[j - 1] & c[j] & 0xFF) == 0 && c[j] < c[j - 1]; --j) std::swap(c[j - 1], c[j]);
        if constexpr (Counted) poll->spend(i - j + 1);
    }
}

void reorder(Packed *c, size_t m, Poll &poll) {
    if (poll.active()) {
        reorder<true>(c, m, &poll);
    } else {
        reorder<false>(c, m, nullptr);
    }
}

size_t saturating_product(size_t a, size_t b) {
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// Steps shared by the three forms: permutation cut to the qubits in use, SWAPs folded in.
Circ prepare(const Circ &c) { return c.compact_qubits().remove_swaps(); }

// The least candidate over all relabellings; `perm_out` gets the smallest relabelling that gives it.
template <bool WithPerm>
Circ least_relabelling(const Circ &c, Permut32 *perm_out) {
    const auto instrs = c.instrs();
    const size_t m = instrs.size();
    const Permut32 big_p = c.perm();
    Scratch scratch(m, 3);
    Packed *base = scratch.data(), *cand = base + m, *best = cand + m;
    for (size_t i = 0; i < m; ++i) base[i] = pack(instrs[i]);
    Permut32 best_perm{}, best_p{};
    bool have = false;
    const auto perms = Permut32::all(big_p.len());
    // Each relabelling: m instructions relabelled, at most m * (m - 1) / 2 swaps.
    Poll poll(saturating_product(perms.size(), saturating_product(m, m)));
    for (Permut32 p : perms) {
        poll.spend(m);
        const Relabel map(p);
        for (size_t i = 0; i < m; ++i) cand[i] = map(base[i]);
        if (have && front_after_reorder(cand, m) > best[0]) continue;
        reorder(cand, m, poll);
        const Permut32 q = p * big_p * p.inv();
        const Permut32 cq = cut(q, qubit_mask(cand, m), moved_mask(q));
        int order = have ? compare(cand, cq, best, best_perm, m) : -1;
        if (order < 0 || (WithPerm && order == 0 && p.raw < best_p.raw)) {
            std::swap(cand, best);
            best_perm = cq;
            best_p = p;
            have = true;
        }
    }
    if constexpr (WithPerm) *perm_out = best_p;
    return make_circ(best, m, best_perm);
}

}  // namespace

Circ Circ::representative() const {
    Circ c = prepare(*this);
    if (c.is_empty()) return c;
    return least_relabelling<false>(c, nullptr);
}

std::pair<Circ, Permut32> Circ::representative_with_perm() const {
    Circ c = prepare(*this);
    if (c.is_empty()) return {std::move(c), Permut32{}};
    Permut32 p;
    Circ best = least_relabelling<true>(c, &p);
    return {std::move(best), p};
}

IdentityCirc Circ::rotate_representative() const {
    ChaCha12 rng = ChaCha12::from_os();
    return rotate_representative(rng);
}

IdentityCirc Circ::rotate_representative(ChaCha12 &rng) const {
    Circ c = prepare(*this);
    if (c.is_empty()) return IdentityCirc::unchecked(std::move(c), rng);
    const auto instrs = c.instrs();
    const size_t m = instrs.size();
    const Permut32 big_p = c.perm();
    // A candidate starts, before reordering, with an instruction on qubit 0. One with qubit 0 in slot 0
    // keeps that instruction first (whatever could pass it would have to be smaller, so on qubit 0
    // too); one with qubit 0 in slot 1 ends with a first instruction off qubit 0. So the minimum
    // starts with the least instruction that a relabelling can bring to slots (0, 1) or (0), and
    // only rotations that start there need to be built.
    auto at_front = [](Instr32 i) {
        // Equal slots, which only data read from outside can hold, stay equal under a relabelling.
        const uint8_t n = i.qargs_.len();
        const uint8_t second = n < 2 ? QArgs16::UNUSED : uint8_t{i.qargs_.slots[0] != i.qargs_.slots[1]};
        i.qargs_.slots = {0, second};
        return pack(i);
    };
    Packed first = ~Packed{0};
    for (Instr32 i : instrs) {
        if (i.qargs_.len() != 0) first = std::min(first, at_front(i));
    }
    Scratch scratch(m, 5);
    Packed *base = scratch.data(), *cand = base + m, *best = cand + m;
    // The instructions that can become `first`, and those that do under one relabelling.
    Packed *starts = best + m, *opened = starts + m;
    size_t nstarts = 0;
    for (size_t k = 0; k < m; ++k) {
        base[k] = pack(instrs[k]);
        if (instrs[k].qargs_.len() != 0 && at_front(instrs[k]) == first) starts[nstarts++] = k;
    }
    Permut32 best_perm{};
    bool have = false;
    const auto perms = Permut32::all(big_p.len());
    Poll poll(saturating_product(perms.size(), saturating_product(nstarts + 1, saturating_product(m + 1, m + 1))));
    for (Permut32 p : perms) {
        poll.spend(nstarts + 1);
        const Relabel map(p);
        size_t nopened = 0;
        for (size_t s = 0; s < nstarts; ++s) {
            if (map(base[starts[s]]) == first) opened[nopened++] = starts[s];
        }
        if (nopened == 0) continue;
        const Permut32 q = p * big_p * p.inv();
        // Rotation moves the instructions before k to the end through the inverse of q, after p.
        const Relabel wrap(q.inv() * p);
        const uint8_t moved = moved_mask(q);
        for (size_t s = 0; s < nopened; ++s) {
            poll.spend(m);
            const size_t k = opened[s];
            for (size_t i = k; i < m; ++i) cand[i - k] = map(base[i]);
            for (size_t i = 0; i < k; ++i) cand[m - k + i] = wrap(base[i]);
            reorder(cand, m, poll);
            const Permut32 cq = cut(q, qubit_mask(cand, m), moved);
            if (!have || compare(cand, cq, best, best_perm, m) < 0) {
                std::swap(cand, best);
                best_perm = cq;
                have = true;
            }
        }
    }
    if (!have) {
        panic(fmt::format("Cannot find a canonical rotation of {}: no instruction acts on a qubit", c));
    }
    return IdentityCirc::unchecked(make_circ(best, m, best_perm), rng);
}

}  // namespace tarnwick
