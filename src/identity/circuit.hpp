#pragma once
// Circ: a list of compact instructions followed by a trailing qubit permutation.
//
// Invariant: every qubit an instruction uses is below the permutation's length. Circuits built in
// memory go through `Circ::create`, which checks it; circuits read from stored or plain data are
// checked where they are read (`Circ::stored_defect`), so no operation meets a qubit that its
// permutation does not cover, and the operations, which keep it, build their results unchecked.
//
// The prover makes and drops circuits by the million, none longer than 20 instructions: those are
// held in place, and only longer ones take memory from the heap.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circ/instr.hpp"
#include "groups/permutation.hpp"
#include "utils/chacha.hpp"
#include "utils/inline_vec.hpp"
#include "utils/postcard.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

class IdentityCirc;

class Circ {
public:
    /// Field names of the plain-data form, in order.
    static constexpr std::array<const char *, 2> FIELDS{"instrs", "perm"};

    /// Instructions held without a heap allocation.
    static constexpr size_t INLINE_INSTRS = 20;

    /// The empty circuit on no qubits.
    Circ() = default;

    /// Fails with "Permutation length must be greater than the max qubit index." when an instruction
    /// uses a qubit not below the length of `perm`.
    static Circ create(std::vector<Instr32> instrs, Permut32 perm);
    /// The identity permutation on the largest used qubit + 1 points (empty when no qubit is used).
    static Circ new_no_perm(std::vector<Instr32> instrs);
    /// Why instructions and a permutation read from stored or plain data break the invariant.
    static std::optional<std::string> stored_defect(std::span<const Instr32> instrs, Permut32 perm);

    std::span<const Instr32> instrs() const { return {instrs_.data(), instrs_.size()}; }
    Permut32 perm() const { return perm_; }
    uint8_t nqubits() const { return perm_.len(); }
    size_t len() const { return instrs_.size(); }
    bool is_empty() const { return instrs_.empty(); }
    /// Instruction i; fails when i is not below the length.
    Instr32 at(size_t i) const;
    Instr32 operator[](size_t i) const { return at(i); }
    /// Instruction i mod len (Euclidean); fails on a circuit without instructions.
    Instr32 at_cyclic(int64_t i) const;

    /// Wire k relabelled p[k]: instructions mapped by p, permutation p * P * p^-1.
    Circ permut(Permut32 p) const;
    /// Cyclic shift by n instructions, -len <= n <= len; the instructions that wrap around are
    /// relabelled so that an identity stays an identity.
    Circ rotate(int64_t n) const;
    /// Adjoint instructions in reverse order, mapped by P; permutation P^-1.
    Circ inverse() const;
    /// `*this` followed by `b`.
    Circ operator+(const Circ &b) const;
    Circ add(const Circ &b) const { return *this + b; }
    /// Used qubits of every instruction in order, then the moved points of the permutation, ascending.
    std::vector<uint8_t> affected_qubits() const;
    /// The permutation cut to the qubits in use; instructions unchanged.
    Circ compact_qubits() &&;
    Circ compact_qubits() const & { return Circ(*this).compact_qubits(); }
    /// One insertion pass that moves an instruction before a qubit-disjoint, larger neighbour.
    Circ reorder_instrs() &&;
    Circ reorder_instrs() const & { return Circ(*this).reorder_instrs(); }
    /// SWAP instructions folded into the permutation.
    Circ remove_swaps() const;
    /// The instructions followed by the SWAP instructions that realise the permutation.
    std::vector<Instr32> instrs_with_swaps() const;

    /// The canonical circuit: the least of the relabelled, reordered and cut forms of the SWAP-free,
    /// cut circuit over all relabellings.
    Circ representative() const;
    /// The canonical circuit and the relabelling of the SWAP-free, cut circuit that gives it (the
    /// smallest such value); the empty permutation when no instruction is left.
    std::pair<Circ, Permut32> representative_with_perm() const;
    /// The canonical identity over relabellings and rotations that start at an instruction on qubit 0;
    /// runs the randomized identity check with a generator seeded from the operating system.
    IdentityCirc rotate_representative() const;
    IdentityCirc rotate_representative(ChaCha12 &rng) const;

    void stable_hash(StableHasher &h) const;
    uint64_t hash_value() const { return tarnwick::hash_value(*this); }
    /// Instruction count, instructions, permutation.
    void encode(PostcardWriter &w) const;
    /// Fails with PostcardError on malformed data or a circuit that breaks the invariant.
    template <class Reader>
    static Circ decode(Reader &r) {
        uint64_t count = r.len();
        std::vector<Instr32> instrs;
        instrs.reserve(postcard::reserve_hint<Instr32>(count));
        for (uint64_t i = 0; i < count; ++i) instrs.push_back(Instr32::decode(r));
        Permut32 perm = Permut32::decode(r);
        if (auto defect = stored_defect(instrs, perm)) throw PostcardError(*defect);
        return Circ(instrs, perm);
    }

    /// "Circuit { h(0) cx(0, 1) (1 0) }".
    std::string str() const;
    /// "Circ { instrs: [h(0), cx(0, 1)], perm: (1 0) }".
    std::string debug() const;

    friend bool operator==(const Circ &a, const Circ &b) {
        return a.len() == b.len() && a.perm_ == b.perm_ &&
               (a.is_empty() || std::memcmp(a.data(), b.data(), a.len() * sizeof(Instr32)) == 0);
    }
    /// Instruction count, then instructions in Instr32 order, then the permutation's value.
    friend std::strong_ordering operator<=>(const Circ &a, const Circ &b);

    /// For the operations of this module, which keep the invariant: `len` instructions, to be written
    /// through `data_mut`, and the permutation, unchecked.
    static Circ uninit(size_t len, Permut32 perm) { return Circ(Instrs(len), perm); }
    Instr32 *data_mut() { return instrs_.data(); }
    const Instr32 *data() const { return instrs_.data(); }

private:
    using Instrs = InlineVec<Instr32, INLINE_INSTRS>;

    Circ(Instrs instrs, Permut32 perm) : instrs_(std::move(instrs)), perm_(perm) {}
    Circ(std::span<const Instr32> instrs, Permut32 perm) : Circ(Instrs(instrs.size()), perm) {
        if (!instrs.empty()) std::memcpy(data_mut(), instrs.data(), instrs.size() * sizeof(Instr32));
    }

    Instrs instrs_;
    Permut32 perm_;
};
static_assert(sizeof(Circ) <= 88);

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::Circ> : fmt::formatter<std::string_view> {
    auto format(const tarnwick::Circ &c, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(c.str(), ctx);
    }
};
