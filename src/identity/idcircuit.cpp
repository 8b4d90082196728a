#include "identity/idcircuit.hpp"

#include "state/gates.hpp"
#include "state/order_info.hpp"
#include "state/state_vec.hpp"
#include "utils/fmt_join.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

std::string WireLinks::debug() const { return fmt::format("[{}]", fjoin(*this, ", ")); }

IdentityCirc IdentityCirc::unchecked(Circ c) {
    ChaCha12 rng = ChaCha12::from_os();
    return unchecked(std::move(c), rng);
}

IdentityCirc IdentityCirc::unchecked(Circ c, ChaCha12 &rng) {
    IdentityCirc out = without_check(std::move(c));
    out.check(rng);
    return out;
}

bool IdentityCirc::check() const {
    ChaCha12 rng = ChaCha12::from_os();
    return check(rng);
}

namespace {
// Gates of the backward half between two counts of work.
constexpr size_t CHECK_COUNT_STRIDE = 64;
}  // namespace

bool IdentityCirc::check(ChaCha12 &rng) const {
    const auto &instrs = circ_.instrs();
    const size_t m = instrs.size();
    const size_t half = m / 2;
    StateVec s = StateVec::from_random(rng, circ_.nqubits());
    StateVec t = s.clone();
    // Each half is simulated once: the first forward on s, the second backward on t.
    apply_gates(s, std::span(instrs).first(half));
    s.normalize_arg();
    apply_permutation(t, circ_.perm().inv());
    AdjointMemo &adjoint = AdjointMemo::of_this_thread();
    for (size_t i = m; i-- > half;) {
        apply_gate(t, adjoint(instrs[i]));
        // Counted as apply_gates counts; identities of at most 64 instructions never get here.
        if (i % CHECK_COUNT_STRIDE == 0 && i > 0) spend_work(CHECK_COUNT_STRIDE * t.len());
    }
    t.normalize_arg();
    if (!s.loose_eq(t)) panic(fmt::format("IdentityCirc: circuit is not identity {} {} {}", s, t, str()));
    return true;
}

void IdentityCirc::gate_id_out_of_range(uint64_t gate_id) const {
    panic(fmt::format("Instruction index {} is out of range for an identity of {} instructions", gate_id, len()));
}

// Both queries walk the cycle without building the rotated circuit: position k of the rotation is
// instruction (start + k) mod m, relabelled when it crossed the trailing permutation.

WireLinks IdentityCirc::qargs_forward(uint64_t gate_id) const {
    const auto &instrs = circ_.instrs();
    const size_t m = instrs.size();
    if (gate_id >= m) gate_id_out_of_range(gate_id);
    const Instr32 g = instrs[gate_id];
    const Permut32 back = circ_.perm().inv();
    WireLinks out;
    out.n = g.qargs_.len();
    uint8_t unset = static_cast<uint8_t>((1u << out.n) - 1);
    for (size_t k = 0; k < m && unset != 0; ++k) {
        size_t j = gate_id + 1 + k;
        Instr32 r = j >= m ? instrs[j - m].permut(back) : instrs[j];
        if (j >= m) j -= m;
        for (uint8_t x : r.qargs_) {
            auto pos = g.position_of_qubit(x);
            if (pos && (unset >> *pos) & 1) {
                out.idx[*pos] = j;
                unset &= static_cast<uint8_t>(~(1u << *pos));
            }
        }
    }
    if (unset != 0) panic(fmt::format("{} {}", str(), out.debug()));
    return out;
}

WireLinks IdentityCirc::qargs_backward(uint64_t gate_id) const {
    const auto &instrs = circ_.instrs();
    const size_t m = instrs.size();
    if (gate_id >= m) gate_id_out_of_range(gate_id);
    const Instr32 g = instrs[gate_id];
    const Permut32 fwd = circ_.perm();
    WireLinks out;
    out.n = g.qargs_.len();
    uint8_t unset = static_cast<uint8_t>((1u << out.n) - 1);
    for (size_t t = 0; t < m && unset != 0; ++t) {
        // Index gate_id + m - 1 - t: at or after gate_id it lies beyond the permutation, seen from g.
        size_t j = gate_id + m - 1 - t;
        Instr32 r = j >= m ? instrs[j - m] : instrs[j].permut(fwd);
        if (j >= m) j -= m;
        for (uint8_t x : r.qargs_) {
            auto pos = g.position_of_qubit(x);
            if (pos && (unset >> *pos) & 1) {
                out.idx[*pos] = j;
                unset &= static_cast<uint8_t>(~(1u << *pos));
            }
        }
    }
    if (unset != 0) {
        Circ r = circ_.rotate(static_cast<int64_t>(gate_id) - static_cast<int64_t>(m));
        panic(fmt::format("a {} {} {}", str(), r.debug(), gate_id));
    }
    return out;
}

std::string IdentityCirc::str() const {
    return fmt::format("Identity {{ {}{} }}", fjoin_opt_braces(circ_.instrs(), " ", "", " "), circ_.perm());
}

}  // namespace tarnwick
