#pragma once
// For tests: short spellings of built-in instructions and permutations, e.g. I("cx", {0, 1}), P({1, 0}).

#include <cstdint>
#include <initializer_list>

#include "circ/gate.hpp"
#include "circ/instr.hpp"
#include "groups/permutation.hpp"

namespace tarnwick {

inline Instr32 I(const char *gate, std::initializer_list<uint8_t> q) {
    return Instr32::create(Gate16::from_name_or_fail(gate), q);
}

inline Permut32 P(std::initializer_list<uint8_t> images) { return Permut32::from_iter(images); }

}  // namespace tarnwick
