#pragma once
// IdentityCirc: a circuit that, followed by its trailing permutation, does nothing up to a global phase.
//
// Built in memory through `unchecked`, which runs the randomized identity check (one trial on one
// random state); values read from stored or plain data are wrapped by `without_check`.

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "identity/circuit.hpp"
#include "utils/chacha.hpp"
#include "utils/postcard.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

/// One instruction index per qubit argument of an instruction, in slot order.
struct WireLinks {
    static constexpr uint64_t UNSET = UINT64_MAX;

    std::array<uint64_t, 2> idx{UNSET, UNSET};
    uint8_t n = 0;

    size_t size() const { return n; }
    uint64_t operator[](size_t i) const { return idx[i]; }
    const uint64_t *begin() const { return idx.data(); }
    const uint64_t *end() const { return idx.data() + n; }
    /// "[3, 18446744073709551615]".
    std::string debug() const;
};

class IdentityCirc {
public:
    /// The empty identity: no instructions, empty permutation.
    IdentityCirc() = default;

    /// Wraps `c` after the randomized identity check with a generator seeded from the operating
    /// system; fails with "IdentityCirc: circuit is not identity {} {} {}".
    static IdentityCirc unchecked(Circ c);
    static IdentityCirc unchecked(Circ c, ChaCha12 &rng);
    /// Wraps `c` as it is: for values read from stored or plain data.
    static IdentityCirc without_check(Circ c) {
        IdentityCirc out;
        out.circ_ = std::move(c);
        return out;
    }

    /// One trial on one random state: the first half of the instructions forward, the rest backward
    /// from the permuted state, compared after phase normalisation. Returns true or fails.
    bool check() const;
    bool check(ChaCha12 &rng) const;

    /// For each qubit argument of instruction `gate_id`, the next instruction around the cycle that
    /// acts on that wire.
    WireLinks qargs_forward(uint64_t gate_id) const;
    /// For each qubit argument of instruction `gate_id`, the previous instruction around the cycle
    /// that acts on that wire.
    WireLinks qargs_backward(uint64_t gate_id) const;

    const Circ &circ() const { return circ_; }
    /// A copy of the circuit.
    Circ inner() const { return circ_; }
    uint8_t nqubits() const { return circ_.nqubits(); }
    size_t len() const { return circ_.len(); }
    bool is_empty() const { return circ_.is_empty(); }
    Instr32 operator[](size_t i) const { return circ_.at(i); }
    Instr32 at_cyclic(int64_t i) const { return circ_.at_cyclic(i); }

    void stable_hash(StableHasher &h) const { circ_.stable_hash(h); }
    uint64_t hash_value() const { return circ_.hash_value(); }
    void encode(PostcardWriter &w) const { circ_.encode(w); }
    template <class Reader>
    static IdentityCirc decode(Reader &r) {
        return without_check(Circ::decode(r));
    }

    /// "Identity { h(0) h(0) (0) }".
    std::string str() const;
    /// "IdentityCirc(Circ { instrs: [...], perm: (...) })".
    std::string debug() const { return fmt::format("IdentityCirc({})", circ_.debug()); }

    friend bool operator==(const IdentityCirc &, const IdentityCirc &) = default;
    friend std::strong_ordering operator<=>(const IdentityCirc &a, const IdentityCirc &b) {
        return a.circ_ <=> b.circ_;
    }

private:
    [[noreturn]] void gate_id_out_of_range(uint64_t gate_id) const;

    Circ circ_;
};

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::IdentityCirc> : fmt::formatter<std::string_view> {
    auto format(const tarnwick::IdentityCirc &c, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(c.str(), ctx);
    }
};
