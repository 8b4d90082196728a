#include "identity/eccprove/prover.hpp"

#include <deque>
#include <limits>
#include <type_traits>

#include "identity/subcircuit.hpp"
#include "utils/chacha.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {
namespace {

// One OS-seeded generator per thread: identity checks in rule rounds and container keys draw from
// it without a system call each.
ChaCha12 &thread_rng() {
    thread_local ChaCha12 rng = ChaCha12::from_os();
    return rng;
}

// len(c) > len(c1_rep) + budget, without the sum overflowing for huge budgets.
bool over_budget(size_t alternative, size_t block, uint64_t budget) {
    return alternative > block && alternative - block > budget;
}

template <bool Pairs>
auto rule_round_once(const IdentityProver &prover, const IdentityCirc &identity, uint64_t additional_size) {
    using Out = std::conditional_t<Pairs, TransitionPair, IdentityCirc>;
    // Splits first, then one task per split: finding the splits is cheap, while the canonical forms
    // and identity checks of a split are the round's cost, so they are what the pool should divide
    // (rows of up to nine instructions would otherwise run as one task).
    auto splits = IdentitySubcircuit::par_subcircuit_splits(identity);
    return par_flat_map(splits, [&](std::pair<Circ, Circ> &split) {
        const Circ &c1 = split.first;
        const Circ &c2 = split.second;
        std::vector<Out> out;
        auto [c1_rep, perm] = c1.representative_with_perm();
        // Before the lookup: inverting may register adjoint gates, whether or not a rule applies.
        Circ c1_reversed = c1_rep.inverse();
        auto rules = prover.circ_map.find(c1_rep);
        if (rules == prover.circ_map.end()) return out;
        Circ c2_permuted = c2.permut(perm);
        ChaCha12 &rng = thread_rng();
        for (const Circ &c : rules->second) {
            if (over_budget(c.len(), c1_rep.len(), additional_size)) continue;
            IdentityCirc rule = (c + c1_reversed).rotate_representative(rng);
            if constexpr (Pairs) {
                out.emplace_back((c + c2_permuted).rotate_representative(rng), std::move(rule));
            } else {
                if (prover.proved.contains(rule)) out.push_back((c + c2_permuted).rotate_representative(rng));
            }
        }
        return out;
    });
}

template <bool Pairs>
auto rule_round(const IdentityProver &prover, const IdentityCirc &identity, uint64_t additional_size) {
    return registering_adjoints_first([&] { return rule_round_once<Pairs>(prover, identity, additional_size); });
}

// Pending identities by length, shortest first, first found first among equals. Buckets are made as
// lengths are met, so a huge budget costs nothing up front.
class SearchQueue {
public:
    explicit SearchQueue(size_t min_size) : min_size_(min_size) {}

    void push(IdentityCirc id) {
        size_t k = id.len() - min_size_;
        if (k >= buckets_.size()) buckets_.resize(k + 1);
        buckets_[k].push_back(std::move(id));
    }
    std::optional<IdentityCirc> pop() {
        for (auto &b : buckets_) {
            if (b.empty()) continue;
            IdentityCirc id = std::move(b.front());
            b.pop_front();
            return id;
        }
        return std::nullopt;
    }

private:
    size_t min_size_;
    std::vector<std::deque<IdentityCirc>> buckets_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

KeyedCircHash::KeyedCircHash() : k0_(thread_rng().next_u64()), k1_(thread_rng().next_u64()) {}

size_t KeyedCircHash::operator()(const Circ &c) const noexcept {
    // Equal circuits have equal packed words; two instructions per compression.
    SipHasher<1, 3> h(k0_, k1_);
    const auto &instrs = c.instrs();
    uint64_t last = uint64_t{c.perm().raw} << 32 | instrs.size();
    size_t i = 0;
    for (; i + 1 < instrs.size(); i += 2) h.write_u64(instrs[i].packed() | uint64_t{instrs[i + 1].packed()} << 32);
    if (i < instrs.size()) h.write_u64(instrs[i].packed());
    h.write_u64(last);
    return static_cast<size_t>(h.finish());
}

std::vector<IdentityCirc> IdentityProver::par_apply_rules(const IdentityCirc &identity,
                                                          uint64_t additional_size) const {
    return rule_round<false>(*this, identity, additional_size);
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &identity,
                                                                 uint64_t additional_size) const {
    return rule_round<true>(*this, identity, additional_size);
}

bool IdentityProver::add_identity(IdentityCirc identity, uint64_t additional_size, uint64_t count_limit) {
    if (identity.is_empty() || proved.contains(identity)) return false;
    AddSearchResult r = add_identity_search(std::move(identity), additional_size, count_limit);
    proved.merge(r.visited);
    return r.assumed;
}

AddSearchResult IdentityProver::add_identity_search(IdentityCirc identity, uint64_t additional_size,
                                                    uint64_t count_limit) {
    const size_t min_size = identity.len();
    const uint64_t max_size = saturating_add(min_size, additional_size);
    SearchQueue queue(min_size);
    AddSearchResult r;
    r.visited.insert(identity);
    queue.push(identity);
    uint64_t counter = 0;
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (IdentityCirc &new_id : par_apply_rules(*id0, max_size - id0->len())) {
            TW_ASSERT(new_id.len() <= max_size);
            if (!r.visited.insert(new_id).second) continue;
            if (new_id.len() < min_size) {
                r.assumed = add_identity(std::move(new_id), additional_size, count_limit);
                return r;
            }
            if (proved.contains(new_id)) return r;
            queue.push(std::move(new_id));
            if (++counter > count_limit) {
                assume.push_back(std::move(identity));
                r.assumed = true;
                return r;
            }
        }
    }
    assume.push_back(std::move(identity));
    r.assumed = true;
    return r;
}

ProveResult IdentityProver::prove_identity_with_visited(const IdentityCirc &identity, uint64_t additional_size,
                                                        uint64_t count_limit) const {
    const size_t min_size = identity.len();
    const uint64_t max_size = saturating_add(min_size, additional_size);
    SearchQueue queue(min_size);
    ProveResult r;
    r.visited.insert(identity);
    queue.push(identity);
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (IdentityCirc &new_id : par_apply_rules(*id0, max_size - id0->len())) {
            TW_ASSERT(new_id.len() <= max_size);
            if (!r.visited.insert(new_id).second) continue;
            if (new_id.len() < min_size) {
                ProveResult inner = prove_identity_with_visited(new_id, additional_size, count_limit);
                r.visited.merge(inner.visited);
                r.unproved = std::move(inner.unproved);
                return r;
            }
            if (proved.contains(new_id)) return r;
            queue.push(std::move(new_id));
            if (r.visited.size() > count_limit) {
                r.unproved = identity;
                return r;
            }
        }
    }
    r.unproved = identity;
    return r;
}

std::optional<IdentityCirc> IdentityProver::prove_identity(const IdentityCirc &identity, uint64_t additional_size,
                                                           uint64_t count_limit) const {
    return prove_identity_with_visited(identity, additional_size, count_limit).unproved;
}

}  // namespace tarnwick
