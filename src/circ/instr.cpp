/*
 * Implements Instr32's checked construction, the validation of a gate with two raw slot bytes, the
 * frontier update, qubit queries, the stored form and the per-thread adjoint memo. Construction
 * ends in QArgs16 packing and decoding passes through stored_defect, so the other methods see used
 * qubits below 8.
 */
#include "circ/instr.hpp"

#include <algorithm>
#include <bit>

#include "utils/fmt_join.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

Instr32 Instr32::create(Gate16 gate, std::span<const uint8_t> qubits) {
    // Count first, then uniqueness, then range and the two-qubit limit inside QArgs16::from_iter.
    if (qubits.size() != gate.nqargs()) panic("Number of qubit arguments does not match gate arity");
    for (size_t i = 0; i < qubits.size(); ++i) {
        for (size_t j = i + 1; j < qubits.size(); ++j) {
            if (qubits[i] == qubits[j]) panic("Qubit arguments must be unique");
        }
    }
    return Instr32{gate, QArgs16::from_iter(qubits)};
}

std::optional<std::string> Instr32::stored_defect(Gate16 gate, uint8_t s0, uint8_t s1) {
    // Slot-level defects come first; only then are the used slots counted, e.g. h with slots 0, 1
    // holds 2 against an arity of 1.
    if (auto d = QArgs16::slots_defect(s0, s1)) return d;
    QArgs16 q;
    q.slots = {s0, s1};
    unsigned arity = gate.nqargs();
    if (q.len() != arity) {
        return fmt::format("invalid qubit slots {} {}: gate {} takes {} qubits, the slots hold {}", s0, s1,
                           gate.display(), arity, q.len());
    }
    return std::nullopt;
}

void Instr32::uncovered(Permut32 p, uint8_t q) {
    if (q >= 8) panic("assertion failed: idx < 8");
    panic(fmt::format("Permutation {} of length {} does not cover qubit {}", p, p.len(), q));
}

std::optional<uint8_t> Instr32::pass_mask(uint8_t mask) const {
    unsigned m = mask;
    for (uint8_t q : qargs_) {
        if (m & (1u << q)) continue;
        // Position of the lowest clear bit: from mask 0b0001, cx(1, 2) takes 1 then 2 and returns
        // 0b0111, while cx(2, 1) fails since 2 is not 1.
        unsigned lowest_free = static_cast<unsigned>(std::countr_one(static_cast<uint8_t>(m)));
        if (q != lowest_free) return std::nullopt;
        m |= 1u << q;
    }
    return static_cast<uint8_t>(m);
}

uint8_t Instr32::largest_qubit() const {
    uint8_t out = 0;
    for (uint8_t q : qargs_) out = std::max(out, q);
    return out;
}

std::optional<uint8_t> Instr32::position_of_qubit(uint8_t q) const {
    uint8_t n = qargs_.len();
    if (n > 0 && qargs_.slots[0] == q) return 0;
    if (n > 1 && qargs_.slots[1] == q) return 1;
    return std::nullopt;
}

void Instr32::encode(PostcardWriter &w) const {
    w.str(gate_.display());
    w.u8(qargs_.slots[0]);
    w.u8(qargs_.slots[1]);
}

std::string Instr32::str() const { return fmt::format("{}({})", gate_, fjoin(qargs_, ", ")); }

AdjointMemo &AdjointMemo::of_this_thread() {
    // One memo per thread, so lookups take no lock; the reference stays valid for the thread's
    // lifetime.
    thread_local AdjointMemo memo;
    return memo;
}

}  // namespace tarnwick
