#pragma once
// Register-style instructions: a gate applied to named register operands such as q[0] or c[2].

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

/// One operand: a register name (any UTF-8 text, empty included) and an index in it.
struct Argument {
    std::string regid;
    uint64_t index = 0;

    /// "q[0]".
    std::string str() const;
    /// `Argument { regid: "q", index: 0 }`, the name as an escaped string literal.
    std::string repr() const;

    /// regid's bytes, 0xFF, then index as 8 little-endian bytes.
    void stable_hash(StableHasher &h) const {
        h.str(regid);
        h.u64(index);
    }
    friend bool operator==(const Argument &, const Argument &) = default;
};

/// A gate with quantum and classical operands; nothing ties the operand count to the gate's arity.
struct Instruction {
    Gate16 gate;
    std::vector<Argument> qargs;
    std::vector<Argument> cargs;

    /// "cx q[0], q[1], c[0];": display text, a space, qargs then cargs joined by ", ", then ";".
    std::string str() const;
    /// `Instruction { gate: Gate(9 -> cx), qargs: [...], cargs: [...] }`.
    std::string repr() const;

    /// Gate index, then each list as its length followed by its arguments.
    void stable_hash(StableHasher &h) const {
        gate.stable_hash(h);
        h.len(qargs.size());
        for (const auto &a : qargs) a.stable_hash(h);
        h.len(cargs.size());
        for (const auto &a : cargs) a.stable_hash(h);
    }
    friend bool operator==(const Instruction &, const Instruction &) = default;
};

/// Binds qubit indices to `gate` in the given order; repeats are allowed. Fails when the count is
/// not the gate's arity, and (as every compact instruction) on a qubit of 8 or more or a third qubit.
Instr32 call_gate(Gate16 gate, std::span<const uint8_t> qubits);

/// Binds register operands to `gate`: its first nqargs arguments become qargs, the rest cargs.
/// Fails when fewer arguments than the gate's arity are given.
Instruction call_gate(Gate16 gate, std::span<const Argument> args);

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::Argument> {
    constexpr auto parse(format_parse_context &ctx) { return ctx.begin(); }
    auto format(const tarnwick::Argument &a, format_context &ctx) const {
        return fmt::format_to(ctx.out(), "{}[{}]", a.regid, a.index);
    }
};
