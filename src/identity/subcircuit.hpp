#pragma once
// Cutting an identity into a block of selected gates and the rest: the selection, its two fitness
// tests, the split itself, and the enumeration of all candidate selections over COMBINATIONS.
//
// A selection is a bit mask over the identity's instructions, and the wiring of the identity (next
// and previous instruction on every wire, around the cycle) is computed once per identity, so the
// tests that reject most selections are a few mask operations and allocate nothing.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "utils/pool.hpp"

namespace tarnwick {

/// COMBINATIONS has rows for instruction counts 0 to this value.
inline constexpr size_t MAX_COMBINATION_LEN = 19;

/// Row n of COMBINATIONS: the subsets of {0, ..., n-1} of sizes 0 to min(n, n/2 + 1), by size, then
/// in lexicographic order of their index lists; a subset is a bit mask (bit i for index i). The
/// table is built whole at the first call; n above 19 fails.
std::span<const uint32_t> combinations(size_t n);

/// The k-subsets of {0, ..., n-1} in lexicographic order of their index lists, as bit masks.
std::vector<uint32_t> subsets_of_size(size_t n, size_t k);

/// One wire end of a selected instruction.
struct Port {
    uint8_t qubit;     // the instruction's qubit at that argument position
    size_t instr_id;   // the selected instruction
    size_t qargs_idx;  // argument position, 0 or 1

    friend bool operator==(const Port &, const Port &) = default;
};

/// The wiring of an identity: for each instruction and argument position, the next and the previous
/// instruction on that wire around the cycle (`IdentityCirc::qargs_forward` / `qargs_backward`).
class IdentityWiring {
public:
    /// Selections are masks of 64 bits: longer identities fail.
    static constexpr size_t MAX_LEN = 64;

    explicit IdentityWiring(const IdentityCirc &identity);

    const IdentityCirc &identity() const { return *identity_; }
    size_t len() const { return nodes_.size(); }
    uint8_t nargs(size_t i) const { return nodes_[i].nargs; }
    uint8_t qubit(size_t i, size_t a) const { return nodes_[i].qubits[a]; }
    uint8_t forward(size_t i, size_t a) const { return nodes_[i].next[a]; }
    uint8_t backward(size_t i, size_t a) const { return nodes_[i].prev[a]; }
    /// Bits of every instruction next to i on one of its wires, either way.
    uint64_t neighbours(size_t i) const { return nodes_[i].neighbours; }

private:
    struct Node {
        uint8_t nargs = 0;
        uint8_t qubits[2] = {0, 0};
        uint8_t next[2] = {0, 0};
        uint8_t prev[2] = {0, 0};
        uint64_t neighbours = 0;
    };
    const IdentityCirc *identity_;
    std::vector<Node> nodes_;
};

/// A selection of gates of an identity (bit i of `gates` for instruction i).
class IdentitySubcircuit {
public:
    /// `gates` must have no bit at or beyond the identity's length.
    IdentitySubcircuit(const IdentityWiring &wiring, uint64_t gates);

    uint64_t gates() const { return gates_; }

    /// For each selected instruction ascending, each argument position whose previous instruction
    /// is the instruction itself or unselected.
    std::vector<Port> inputs() const;
    /// The same with the next instruction.
    std::vector<Port> outputs() const;
    /// Every selected instruction is reached from the first one through wire neighbours that are
    /// selected; true for an empty selection.
    bool is_connected() const;
    /// The input ports lie on pairwise distinct qubits, and so do the output ports.
    bool is_convex() const;
    /// The selected gates moved together by commuting and rotating, as (block, rest): the block
    /// with the identity permutation on as many points as the identity's, the rest with the
    /// identity's permutation; block + rest is an identity. None for an empty selection or when an
    /// unselected run cannot be carried past the block.
    std::optional<std::pair<Circ, Circ>> split() const;

    /// The splits of every connected, convex subset of COMBINATIONS[len], in subset order; the
    /// subsets run on the worker pool. Identities of more than 19 instructions fail.
    static std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc &identity);

    /// The elements of f(block, rest) for every split of par_subcircuit_splits, concatenated in
    /// subset order; f runs on the worker pool right after its split and returns a vector.
    template <class F>
    static auto par_flat_map_splits(const IdentityCirc &identity, F &&f);

private:
    template <bool Forward>
    bool ports_distinct() const;
    template <bool Forward, class Out>
    void each_port(Out &&out) const;

    const IdentityWiring *wiring_;
    uint64_t gates_;
};

namespace detail {
/// Subsets handled by one task of the worker pool.
inline constexpr size_t SPLIT_CHUNK = 512;
}  // namespace detail

template <class F>
auto IdentitySubcircuit::par_flat_map_splits(const IdentityCirc &identity, F &&f) {
    std::span<const uint32_t> row = combinations(identity.len());
    IdentityWiring wiring(identity);
    size_t nchunks = (row.size() + detail::SPLIT_CHUNK - 1) / detail::SPLIT_CHUNK;
    return par_flat_map(std::views::iota(size_t{0}, nchunks), [&](size_t chunk) {
        using R = std::remove_cvref_t<std::invoke_result_t<F &, Circ &&, Circ &&>>;
        R out;
        size_t end = std::min(row.size(), (chunk + 1) * detail::SPLIT_CHUNK);
        for (size_t s = chunk * detail::SPLIT_CHUNK; s < end; ++s) {
            IdentitySubcircuit sub(wiring, row[s]);
            if (!sub.is_connected() || !sub.is_convex()) continue;
            auto parts = sub.split();
            if (!parts) continue;
            R part = f(std::move(parts->first), std::move(parts->second));
            if (out.empty()) {
                out = std::move(part);
            } else {
                out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
            }
        }
        return out;
    });
}

}  // namespace tarnwick
