#pragma once
// The Quartz ECC-set layout: [[[0],[0]], {"<class hex>_<entry>": [circuit, ...], ...}], one entry per
// distinct trailing permutation of a class, the differences to it spelled out as SWAP gates.

#include <nlohmann/json.hpp>
#include <vector>

#include "search/eccs.hpp"

namespace tarnwick {

/// The entries of one class: for each permutation value in order of first occurrence, every member
/// followed by the SWAPs of its permutation relative to that value, all with the largest qubit
/// count among them.
std::vector<nlohmann::json> generate_ecc_with_swap(const ECC &ecc);

/// [[nqubits, g], [[gate text, [Q..], [Q..]], ...]].
nlohmann::json ecc_to_json(const std::vector<Instr32> &circuit, unsigned nqubits);

}  // namespace tarnwick
