#pragma once
// Applying one gate to a state vector in place: hand-written kernels for nine built-in gates, found by gate
// index in GATE_FUNCS, and the dense matrix path for every other gate of one to three qubits.

#include <array>
#include <cstdint>
#include <span>

#include "circ/gate.hpp"
#include "circ/gate/gates.hpp"
#include "circ/instr.hpp"
#include "state/state_vec.hpp"

namespace tarnwick {

/// A kernel: changes the state in place; fails before touching it on a wrong number of qubits, a qubit
/// beyond the state or a repeated qubit.
using GateKernel = void (*)(StateVec &, std::span<const uint8_t>);

/// 1/sqrt(2) as the kernels use it (also for both parts of the t and tdg phases).
inline constexpr double FRAC_1_SQRT_2 = 0.7071067811865476;

void perform_h_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_x_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_z_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_t_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_tdg_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_s_gate(StateVec &s, std::span<const uint8_t> qargs);
void perform_sdg_gate(StateVec &s, std::span<const uint8_t> qargs);
/// Arguments (a, b): exchanges the amplitudes with (a, b) = (0, 1) and (1, 0).
void perform_swap_gate(StateVec &s, std::span<const uint8_t> qargs);
/// Arguments (control, target).
void perform_cx_gate(StateVec &s, std::span<const uint8_t> qargs);

/// GATE_FUNCS: the kernels of the built-in gates, a flat table indexed by gate index; built at first use.
class GateFuncs {
public:
    static const GateFuncs &get();
    /// The kernel of `g`, or nullptr when the gate goes through its matrix.
    GateKernel find(Gate16 g) const { return g.idx < table_.size() ? table_[g.idx] : nullptr; }

private:
    GateFuncs();
    std::array<GateKernel, BUILTIN_GATE_COUNT> table_{};
};

/// Applies `gate` to the qubits `qargs` (slot 0 first) of `s`: its kernel when it has one, else its registry
/// matrix, multiplied under the registry's shared lock.
void apply_gate(StateVec &s, Gate16 gate, std::span<const uint8_t> qargs);
/// Applies the gate of `instr` to its used qubit slots, slot 0 first.
inline void apply_gate(StateVec &s, Instr32 instr) { apply_gate(s, instr.gate(), instr.qargs()); }
/// Runs of at most this many gates are not counted as work.
inline constexpr size_t SHORT_GATE_RUN = 64;
/// apply_gates of a run longer than SHORT_GATE_RUN.
void apply_long_gate_run(StateVec &s, std::span<const Instr32> instrs);
/// Applies the instructions in order. A long run counts the amplitudes it updates as work (spend_work), so
/// that one long circuit answers interrupts; a short one, as the search runs, skips the count.
inline void apply_gates(StateVec &s, std::span<const Instr32> instrs) {
    if (instrs.size() > SHORT_GATE_RUN) return apply_long_gate_run(s, instrs);
    for (Instr32 i : instrs) apply_gate(s, i);
}

/// Applies a 2^k x 2^k matrix to the k = 1..3 qubits `qargs`; the first qubit is the most significant bit
/// of the matrix index. Products and sums are rounded one by one, columns summed in increasing order.
void multiply(StateVec &s, std::span<const uint8_t> qargs, const GateMatrix &matrix);

}  // namespace tarnwick
