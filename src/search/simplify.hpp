#pragma once
// Simplification of a raw search result into a sorted ECC set: every stored circuit read back into
// time order in its class's qubit frame, the members of a class sorted shortest first and relabelled
// so that the first member uses the lowest qubits, then the classes sorted.

#include <string>
#include <utility>
#include <vector>

#include "search/double_perm_search.hpp"
#include "search/eccs.hpp"

namespace tarnwick {

/// The instructions of `list` newest first, each with its qubits mapped through inv(p).
std::vector<Instr32> read_out(const InstrList &list, Permut32 p);
/// read_out reversed into time order, allocated at its exact size.
std::vector<Instr32> read_out_in_time_order(const InstrList &list, Permut32 p);

/// One stored circuit in its class frame: instructions in time order with qubits q -> inv(front)[q],
/// then the trailing permutation back * front.
ECCMember simplify(const CircTriple &triple);
/// One class: members sorted by (length, instructions, packed permutation), then relabelled so that
/// the first member's qubits become 0, 1, ... in their order (other points keep their label if free).
ECC simplify(const CircuitECC &ecc);
/// All classes in the map's order, simplified, then sorted in ECC order.
ECCs simplify(const RawECCs &map);
/// Sorts classes in ECC order as std::stable_sort would; every class needs a member.
void sort_eccs(std::vector<ECC> &eccs);

/// The instructions of `simplify(triple)` joined by blanks, a blank, then its permutation
/// (" (0 1)" for a circuit without instructions).
std::string display(const CircTriple &triple);
/// "CircuitECC {" the triples in filing order joined by ", " "}".
std::string display(const CircuitECC &ecc);

}  // namespace tarnwick
