#pragma once
// Proofs of identities: the exported DAG (`Proof`) and the tracker that rebuilds a derivation down to
// the prover's assumptions (`ProofTracker`).

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "identity/idcircuit.hpp"
#include "utils/hash_table64.hpp"

namespace tarnwick {

struct IdentityProver;

/// Indices (or keys) of the two premises of a derivation: (rewritten identity, rule identity) when
/// the derivation was found by its own expansion.
using PremisePair = std::pair<uint64_t, uint64_t>;

/// One proof node: an identity and the entries it is derived from, none for an assumption.
using ProofEntry = std::pair<IdentityCirc, std::optional<PremisePair>>;

/// A proof DAG: entry 0 is the proved identity; premise indices point into the same list.
/// Ordered entry by entry (identity, then premises with "none" first), a prefix first.
struct Proof {
    std::vector<ProofEntry> entries;

    /// One line per entry: "{i}: {identity} <- {l}, {r}" or "{i}: {identity} <- ASSUME".
    std::string str() const;
    /// The number of entries.
    std::string repr() const;

    friend bool operator==(const Proof &, const Proof &) = default;
    friend std::strong_ordering operator<=>(const Proof &, const Proof &) = default;
};

/// A tracked identity that is proven: no premises for an assumption.
struct ProofResult {
    std::optional<PremisePair> premises;
    friend bool operator==(const ProofResult &, const ProofResult &) = default;
};

/// A tracked identity that is not proven yet. Each `notify` entry (sibling, parent) says: this
/// identity and the sibling are the two premises of one derivation of the parent.
struct ProofWaiting {
    bool expanded = false;
    std::vector<PremisePair> notify;
    friend bool operator==(const ProofWaiting &, const ProofWaiting &) = default;
};

/// State of one tracked identity; the default is an unexpanded `ProofWaiting`.
struct ProofFuture {
    std::variant<ProofWaiting, ProofResult> state;

    bool is_result() const { return std::holds_alternative<ProofResult>(state); }
    /// "Result(Some((1, 2)))", "Result(None)", "Waiting { expanded: false, notify: [(1, 2)] }".
    std::string debug() const;
    friend bool operator==(const ProofFuture &, const ProofFuture &) = default;
};

/// What the tracker reads of a prover: its assumptions, which identities it may use, and one rule
/// round that yields (rewritten identity, rule identity) pairs in round order.
struct ProofRules {
    using Pairs = std::vector<std::pair<IdentityCirc, IdentityCirc>>;
    /// True when the identity is one of the prover's assumptions.
    std::function<bool(const IdentityCirc &)> is_assumed;
    /// True when the identity may serve as a premise (known proved, or met by the prover's search).
    std::function<bool(const IdentityCirc &)> is_known;
    /// The round on an identity with the given additional size.
    std::function<Pairs(const IdentityCirc &, uint64_t)> transition_pairs;
};

/// Best-first AND/OR search over the identities a prover knows, naming each by its stable hash.
class ProofTracker {
public:
    using Table = HashTable64<IdentityCirc, ProofFuture>;

    /// Searches for a derivation of `identity` from the assumptions, using only known identities as
    /// premises; true when one is found. Prints a progress line on fd 1 for every 50th identity taken
    /// up, and the limit line when the tracker holds more than `count_limit` identities (then false).
    bool prove(const IdentityCirc &identity, const ProofRules &rules, uint64_t additional_size, uint64_t count_limit);

    /// The proof rooted at `key`, numbered in pre-order with shared sub-proofs listed once. Fails
    /// when a numbered identity is untracked or not proven.
    Proof export_proof(uint64_t key) const;

    const Table &table() const { return table_; }

private:
    using Queue = std::priority_queue<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, uint64_t>>,
                                      std::greater<>>;

    void expand(uint64_t key, const ProofRules &rules, uint64_t max_size, Queue &queue);
    bool wait(const IdentityCirc &identity, uint64_t id, PremisePair entry);
    bool notify(uint64_t id0, uint64_t id1, uint64_t id2);
    bool check_reach(uint64_t key, uint64_t initial) const;
    bool is_result(uint64_t key) const;

    Table table_;
};

/// Proves `identity` with the prover's read-only search, then tracks and exports the proof; none when
/// the identity is not derivable within the limits. Fails with "Failed to export proof for proved
/// identity" when the tracker exceeds `count_limit` or runs out of identities.
std::optional<Proof> export_proof(const IdentityProver &prover, const IdentityCirc &identity,
                                  uint64_t additional_size, uint64_t count_limit);

}  // namespace tarnwick
