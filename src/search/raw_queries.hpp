#pragma once
// Queries and cross-checks on a raw search result: the stored circuits of a candidate's class in the
// candidate's labels, the class one instruction further, re-keying under another evaluator, and the
// check that every circuit of one raw set is represented in another.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "search/double_perm_search.hpp"
#include "search/eccs.hpp"

namespace tarnwick {

/// Triple `t` of a class written in the labels of a circuit x of that class, (F, B) being an evaluator
/// pair of x: with e = t.front_perm * F^-1, t's instructions through e^-1 and the permutation
/// B^-1 * t.back_perm * e. It is equivalent to x followed by the identity.
ECCMember reframe(const CircTriple &t, Permut32 front, Permut32 back);

/// One member per triple of the class of `instrs`, in filing order, each in the labels of `instrs`;
/// none when the class is not in the set.
std::optional<ECC> find_equivalents(const RawECCs &self, const Evaluator &evaluator, std::span<const Instr32> instrs);

/// The key of the class of the first circuit of class `current_key` extended by `instr`, when both
/// classes are in the set.
std::optional<uint64_t> compute_next_key(const RawECCs &self, const Evaluator &evaluator, uint64_t current_key,
                                         Instr32 instr);

/// Every class re-keyed under `evaluator`, sharing the stored lists (and their arena) with `self`.
/// The classes record no surface gates.
RawECCs switch_evaluator(const RawECCs &self, const Evaluator &evaluator);

/// Fails unless every member of every class of `self` has a class in `ecc1` and its checked
/// equivalence there holds. Classes go to the worker pool 4096 at a time.
void check_identity_subset(const RawECCs &self, const RawECCs &ecc1, const Evaluator &evaluator);

/// The smallest stored circuit of `s` equivalent to `instrs` followed by `perm`, written in the labels
/// of `instrs`; on the way, every class met is checked to agree with the part of the circuit it stands
/// for. A walk that meets its own arguments again on its path would never end: it fails, naming them.
ECCMember checked_equivalent(const RawECCs &s, std::span<const Instr32> instrs, Permut32 perm,
                             const Evaluator &evaluator);

/// The two cores of `prefix` (with evaluator pair (front, back)) against the first triple of class `k`
/// that equals it or shares surface gates with it, both in the class frame: (triple, prefix).
std::pair<ECCMember, ECCMember> export_equivalence(const CircuitECC &k, std::span<const Instr32> prefix, Permut32 front,
                                                   Permut32 back);

/// Removes the front surface gates that c1 and c2 share, and the back ones that agree after their
/// trailing permutations q1 and q2. Returns the number removed from each (they must agree). Circuits
/// hold at most 63 instructions.
size_t reduce_equivalence(std::vector<Instr32> &c1, Permut32 q1, std::vector<Instr32> &c2, Permut32 q2);

/// The surface gates among the positions whose bit is set in `mask`, with their positions; an equal
/// gate met again keeps the later position.
std::vector<std::pair<Instr32, uint8_t>> circuit_get_surface_gates_hashmap(std::span<const Instr32> instrs,
                                                                           uint64_t mask);

}  // namespace tarnwick
