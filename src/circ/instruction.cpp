/*
 * Builds the text and debug forms of register-style instructions, plus the two call_gate overloads
 * that bind a gate to compact qubit indices or to register operands.
 */
#include "circ/instruction.hpp"

#include <iterator>

#include "utils/fmt_join.hpp"
#include "utils/panic.hpp"
#include "utils/str_literal.hpp"

namespace tarnwick {

namespace {

void append_repr(std::string &out, const Argument &a) {
    out += "Argument { regid: ";
    append_str_literal(out, a.regid);
    // Doubled braces are fmt's escape for one literal closing brace.
    fmt::format_to(std::back_inserter(out), ", index: {} }}", a.index);
}

void append_repr_list(std::string &out, const std::vector<Argument> &args) {
    out.push_back('[');
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        append_repr(out, args[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string Argument::str() const { return fmt::format("{}", *this); }

std::string Argument::repr() const {
    std::string out;
    append_repr(out, *this);
    return out;
}

std::string Instruction::str() const {
    std::string out = gate.display();
    // The space is added even without operands, so h with none gives "h ;".
    out.push_back(' ');
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{}", fjoin(qargs, ", "));
    // A comma joins the two lists only when both have items.
    if (!qargs.empty() && !cargs.empty()) out += ", ";
    fmt::format_to(it, "{}", fjoin(cargs, ", "));
    out.push_back(';');
    return out;
}

std::string Instruction::repr() const {
    std::string out = fmt::format("Instruction {{ gate: {}, qargs: ", gate.debug());
    append_repr_list(out, qargs);
    out += ", cargs: ";
    append_repr_list(out, cargs);
    out += " }";
    return out;
}

Instr32 call_gate(Gate16 gate, std::span<const uint8_t> qubits) {
    // Only the count is checked here, so repeated qubits pass; range and the two-qubit limit are
    // left to QArgs16::from_iter.
    if (qubits.size() != gate.nqargs()) panic(fmt::format("Number of arguments not match for gate {}", gate.display()));
    return Instr32{gate, QArgs16::from_iter(qubits)};
}

Instruction call_gate(Gate16 gate, std::span<const Argument> args) {
    size_t n = gate.nqargs();
    if (args.size() < n) {
        panic(fmt::format("Not enough arguments for gate {}: it takes {} qubit arguments, {} given", gate.display(), n,
                          args.size()));
    }
    // cx with q[0], q[1], c[0] gives qargs q[0], q[1] and cargs c[0]; surplus arguments are never
    // refused.
    return Instruction{gate, {args.begin(), args.begin() + n}, {args.begin() + n, args.end()}};
}

}  // namespace tarnwick
