#pragma once
// IdentityProver: identities known to be derivable, the ones accepted without derivation, and the
// rewrite rules taken from equivalence classes; one rule round and the bounded searches built on it.
//
// A rule round cuts an identity into a block and a rest in every admissible way, looks the block's
// canonical form up in the rule table and puts each equivalent circuit in the block's place. The
// searches expand the shortest pending identity first until a rewrite reaches a proved identity or a
// shorter one.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"

namespace tarnwick {

/// An identity with its hash under one set's key, worked out beforehand: looked up without hashing again.
struct HashedIdentity {
    const IdentityCirc &identity;
    size_t hash;

    friend bool operator==(const HashedIdentity &a, const IdentityCirc &b) { return a.identity == b; }
};

/// SipHash-1-3 of a circuit's packed instructions and permutation under a key drawn afresh for every
/// container (a copy keeps its source's key), so iteration order is not predictable from contents.
class KeyedCircHash {
public:
    using is_transparent = void;

    KeyedCircHash();
    size_t operator()(const Circ &c) const noexcept;
    size_t operator()(const IdentityCirc &c) const noexcept { return (*this)(c.circ()); }
    size_t operator()(const HashedIdentity &h) const noexcept { return h.hash; }

private:
    uint64_t k0_, k1_;
};

using IdentitySet = std::unordered_set<IdentityCirc, KeyedCircHash, std::equal_to<>>;

/// The rule table, a map from canonical circuit to alternatives that also knows its longest key, so
/// that a round never looks up a block that no key can equal. Keys are never removed.
class RuleMap {
public:
    using Map = std::unordered_map<Circ, std::vector<Circ>, KeyedCircHash>;
    using value_type = Map::value_type;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    // Keys cannot change through an iterator, so the longest stays known.
    iterator begin() { return map_.begin(); }
    iterator end() { return map_.end(); }
    const_iterator begin() const { return map_.begin(); }
    const_iterator end() const { return map_.end(); }
    const_iterator find(const Circ &key) const { return map_.find(key); }
    bool contains(const Circ &key) const { return map_.contains(key); }
    /// Instruction count of the longest key, 0 for an empty table.
    size_t max_key_len() const { return max_key_len_; }

    std::vector<Circ> &operator[](const Circ &key) {
        note(key);
        return map_[key];
    }
    template <class K, class V>
    auto insert_or_assign(K &&key, V &&value) {
        note(key);
        return map_.insert_or_assign(std::forward<K>(key), std::forward<V>(value));
    }
    template <class K, class V>
    auto emplace(K &&key, V &&value) {
        note(key);
        return map_.emplace(std::forward<K>(key), std::forward<V>(value));
    }

    friend bool operator==(const RuleMap &a, const RuleMap &b) { return a.map_ == b.map_; }

private:
    void note(const Circ &key) { max_key_len_ = std::max(max_key_len_, key.len()); }

    Map map_;
    size_t max_key_len_ = 0;
};

/// (rewritten identity, rule identity) of one rule application.
using TransitionPair = std::pair<IdentityCirc, IdentityCirc>;

/// Result of `prove_identity_with_visited`: the identity on which the search gave up (none when the
/// start is derivable), and every identity the search met, the start included.
struct ProveResult {
    std::optional<IdentityCirc> unproved;
    IdentitySet visited;
};

/// Result of `add_identity_search`: every identity the search met, the start included, and whether
/// it ended by keeping an assumption.
struct AddSearchResult {
    IdentitySet visited;
    bool assumed = false;
};

struct IdentityProver {
    /// Identities accepted without derivation, in the order they were accepted; only grows.
    std::vector<IdentityCirc> assume;
    /// Identities derivable from the assumptions and the rules (assumptions kept by `add_identity`
    /// included); only grows.
    IdentitySet proved;
    /// Canonical form of a class member -> the other members of its class in that frame.
    RuleMap circ_map;

    /// One rule round: for every split of `identity` (subsets in COMBINATIONS order) and every
    /// alternative of its block no longer than the canonical block plus `additional_size`, in stored
    /// order, the rewritten identity, when the rule identity is in `proved`. Duplicates are kept.
    /// Runs on the worker pool. Fails for identities of more than 19 instructions and with the
    /// identity-check failure on a rule whose alternative is not equivalent to its key.
    std::vector<IdentityCirc> par_apply_rules(const IdentityCirc &identity, uint64_t additional_size) const;
    /// The same round without the `proved` filter: (rewritten identity, rule identity) per
    /// alternative.
    std::vector<TransitionPair> par_transition_pairs(const IdentityCirc &identity, uint64_t additional_size) const;

    /// Adds `identity`: false at once when it is empty or proved; otherwise runs
    /// `add_identity_search`, adds its visited set to `proved` and returns whether an assumption was
    /// kept (this identity or a shorter one a rewrite led to). On failure the prover is unchanged.
    bool add_identity(IdentityCirc identity, uint64_t additional_size, uint64_t count_limit);
    /// The search behind `add_identity`. Gives up (appending `identity` to `assume`) when it runs out
    /// of identities or on the (count_limit + 1)-th queued identity; returns (visited, false) when a
    /// rewrite reaches a proved identity; on a rewrite to a shorter identity it returns (visited,
    /// add_identity(shorter)). Does not add its own visited set to `proved`.
    AddSearchResult add_identity_search(IdentityCirc identity, uint64_t additional_size, uint64_t count_limit);
    /// The read-only search: no identity when `identity` is derivable, else the identity on which it
    /// gave up (`identity`, or a shorter one a rewrite led to); gives up when the visited set exceeds
    /// `count_limit` after a push. Also answers for empty and already proved identities by searching.
    ProveResult prove_identity_with_visited(const IdentityCirc &identity, uint64_t additional_size,
                                            uint64_t count_limit) const;
    /// The first element of `prove_identity_with_visited`.
    std::optional<IdentityCirc> prove_identity(const IdentityCirc &identity, uint64_t additional_size,
                                               uint64_t count_limit) const;
    /// A copy of `assume`, in order.
    std::vector<IdentityCirc> get_assumed() const { return assume; }

    friend bool operator==(const IdentityProver &, const IdentityProver &) = default;
};

}  // namespace tarnwick
