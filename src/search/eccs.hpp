#pragma once
// ECC and ECCs: the equivalence classes of circuits that simplification hands on, their text, the
// randomized re-check, the identity triples, and the binary and Quartz JSON files.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "utils/chacha.hpp"
#include "utils/postcard.hpp"

namespace tarnwick {

class PostcardFileReader;

/// One circuit of a class: its instructions in time order, then the trailing permutation
/// (qubit k ends on perm[k]). Ordered by the instructions element by element (a list before its
/// extensions), then by the permutation's packed value.
struct ECCMember {
    std::vector<Instr32> instrs;
    Permut32 perm;

    friend bool operator==(const ECCMember &, const ECCMember &) = default;
    friend std::strong_ordering operator<=>(const ECCMember &a, const ECCMember &b) {
        const size_t n = std::min(a.instrs.size(), b.instrs.size());
        for (size_t k = 0; k < n; ++k) {
            if (auto c = order_key(a.instrs[k]) <=> order_key(b.instrs[k]); c != 0) return c;
        }
        if (auto c = a.instrs.size() <=> b.instrs.size(); c != 0) return c;
        return a.perm <=> b.perm;
    }

    /// Instr32 order as one integer: slot 0, slot 1 (unused 0xFF last), then the gate index. Sorting
    /// compares many instructions, and this is a single comparison instead of three.
    static uint32_t order_key(Instr32 i) {
        return (static_cast<uint32_t>(i.qargs_.slots[0]) << 24) | (static_cast<uint32_t>(i.qargs_.slots[1]) << 16) |
               i.gate_.idx;
    }
};

/// One equivalence class. Member 0 is the reference member: the relative permutation of member j
/// is inv(p_0) * p_j.
struct ECC {
    std::vector<ECCMember> members;

    /// Member j's instructions followed by the SWAP instructions of its relative permutation.
    std::vector<std::vector<Instr32>> circuits() const;
    /// Every permutation replaced by its relative permutation (member 0's becomes the identity).
    ECC simplify_permute() &&;
    /// "ECC {\n\t<circuit>,\n...}".
    std::string str() const;

    void encode(PostcardWriter &w) const;
    static ECC decode(PostcardFileReader &r);

    friend bool operator==(const ECC &, const ECC &) = default;
    /// Lexicographic member by member; a class before any class that extends it.
    friend auto operator<=>(const ECC &, const ECC &) = default;
};

/// All classes found for one qubit count.
struct ECCs {
    std::vector<ECC> eccs;
    uint64_t nqubits = 0;

    /// The texts of the classes with at least two members, joined by " & ".
    std::string str() const;
    /// Copies of the classes whose members disagree on one random state of `nqubits` qubits drawn
    /// from `rng` (each member's materialized circuit, then the global phase removed, then hashed).
    std::vector<ECC> check(ChaCha12 &rng) const;
    /// The classes with two or more members.
    ECCs filter_single() const;
    /// For each class and each member j after the first: (canonical identity of inv(member 0) followed
    /// by member j, inv(member 0), member j), all sorted. Each identity is checked on a random state
    /// from `rng` (a failing one is an internal failure).
    std::vector<std::tuple<IdentityCirc, Circ, Circ>> to_identity_circuits(ChaCha12 &rng) const;

    /// Writes the binary file. Raises FileError, before touching the file for a gate whose display
    /// text would read back as another gate.
    void dump_postcard(const std::string &path) const;
    /// Reads the binary file. Raises FileError; an unknown gate text is an internal failure.
    static ECCs from_postcard(const std::string &path);
    void encode(PostcardWriter &w) const;
    static ECCs decode(PostcardFileReader &r);

    /// The set in the Quartz ECC-set layout.
    nlohmann::json as_quartz() const;
    /// Writes `as_quartz()` compactly with sorted keys. Raises FileError.
    void dump_quartz(const std::string &path) const;

    friend bool operator==(const ECCs &, const ECCs &) = default;
};

/// Appends to `out` one SWAP instruction per exchange of `r.generate_swaps()`.
void append_swaps(std::vector<Instr32> &out, Permut32 r);

}  // namespace tarnwick
