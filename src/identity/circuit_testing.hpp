/*
 * Test helpers that parse such words into instruction lists, build permutations and circuits from
 * them, and let gtest print circuits and permutations through their str() text.
 */
#pragma once
// For tests: circuits written as short words, "h0 cx01 swap12" (gate display text, then one digit per qubit).

#include <cctype>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "identity/circuit.hpp"
#include "utils/panic.hpp"

namespace tarnwick::testing {

// Each whitespace-separated word splits at its first digit: the part before it is the gate name,
// and every later character becomes one qubit index by subtracting '0'. So "cx01" gives cx on
// qubits 0 and 1, and only indices 0 to 9 can be written. An unknown name panics with the whole
// word.
inline std::vector<Instr32> instrs(const std::string &words) {
    std::vector<Instr32> out;
    std::istringstream in(words);
    std::string w;
    while (in >> w) {
        size_t k = 0;
        while (k < w.size() && !std::isdigit(static_cast<unsigned char>(w[k]))) ++k;
        std::vector<uint8_t> qubits;
        for (size_t i = k; i < w.size(); ++i) qubits.push_back(static_cast<uint8_t>(w[i] - '0'));
        auto gate = Gate16::from_name(w.substr(0, k));
        if (!gate) panic("test circuit: unknown gate " + w);
        out.push_back(Instr32::create(*gate, qubits));
    }
    return out;
}

inline std::vector<Instr32> instrs_of(const Circ &c) { return {c.instrs().begin(), c.instrs().end()}; }

inline Permut32 perm(std::initializer_list<uint8_t> images) { return Permut32::from_iter(images); }

inline Circ circ(const std::string &words, std::initializer_list<uint8_t> images) {
    return Circ::create(instrs(words), perm(images));
}

}  // namespace tarnwick::testing

namespace tarnwick {
// Readable values in test failures.
inline void PrintTo(const Circ &c, std::ostream *os) { *os << c.str(); }
inline void PrintTo(Permut32 p, std::ostream *os) { *os << p.str(); }
}  // namespace tarnwick
