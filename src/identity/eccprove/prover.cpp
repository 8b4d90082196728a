#include "identity/eccprove/prover.hpp"

#include <deque>
#include <limits>
#include <type_traits>

#include "circ/gate/gates.hpp"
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

// What a round makes of each rule it applies.
enum class Round {
    Rewrites,     // the rewritten identity, when the rule identity is proved
    Pairs,        // (rewritten identity, rule identity)
    SearchSteps,  // as Rewrites, with what the search then asks of the identity
};

// A rewritten identity, with its hash under the search's visited set and whether it is proved: worked
// out by the thread that made it, so that the search, which runs on the calling thread alone, need not.
struct SearchStep {
    IdentityCirc identity;
    size_t visited_hash;
    bool proved;
};

template <Round M>
using RoundOut = std::conditional_t<M == Round::Pairs, TransitionPair,
                                    std::conditional_t<M == Round::Rewrites, IdentityCirc, SearchStep>>;

// The round's outputs, by group of subsets (SplitGroups), in subset order.
template <Round M>
std::vector<std::vector<RoundOut<M>>> rule_round_once(const IdentityProver &prover, const IdentityCirc &identity,
                                                      uint64_t additional_size, const KeyedCircHash *visited_hash) {
    using Out = RoundOut<M>;
    const size_t longest = prover.circ_map.max_key_len();
    // A block longer than every key can still match when canonical forms fold its SWAPs away. Blocks of
    // one gate always run: they are where a round first meets each gate of the identity.
    const Gate16 swap = gates::SWAP;
    size_t swaps = 0;
    for (Instr32 i : identity.circ().instrs()) swaps += i.gate() == swap;
    const size_t max_gates = std::max<size_t>(1, longest + swaps);
    auto apply = [&](Circ &&c1, Circ &&c2, std::vector<Out> &out) {
        auto [c1_rep, perm] = c1.representative_with_perm();
        // Inverting may register adjoint gates. A block of one gate inverts before the lookup, so the
        // round asks for every gate's adjoint, in the order one thread meets them, whether or not a
        // rule applies; a longer block only holds gates that the blocks of one gate have met before it.
        std::optional<Circ> c1_reversed;
        if (c1.len() == 1) c1_reversed = c1_rep.inverse();
        if (c1_rep.len() > longest) return;
        auto rules = prover.circ_map.find(c1_rep);
        if (rules == prover.circ_map.end()) return;
        if (!c1_reversed) c1_reversed = c1_rep.inverse();
        Circ c2_permuted = c2.permut(perm);
        ChaCha12 &rng = thread_rng();
        for (const Circ &c : rules->second) {
            if (over_budget(c.len(), c1_rep.len(), additional_size)) continue;
            IdentityCirc rule = (c + *c1_reversed).rotate_representative(rng);
            if constexpr (M == Round::Pairs) {
                out.emplace_back((c + c2_permuted).rotate_representative(rng), std::move(rule));
            } else if (prover.proved.contains(rule)) {
                IdentityCirc rewritten = (c + c2_permuted).rotate_representative(rng);
                if constexpr (M == Round::Rewrites) {
                    out.push_back(std::move(rewritten));
                } else {
                    const size_t hash = (*visited_hash)(rewritten);
                    const bool proved = prover.proved.contains(rewritten);
                    out.push_back(SearchStep{std::move(rewritten), hash, proved});
                }
            }
        }
    };
    return IdentitySubcircuit::par_split_groups<Out>(identity, apply, max_gates);
}

template <Round M>
auto rule_round(const IdentityProver &prover, const IdentityCirc &identity, uint64_t additional_size,
                const KeyedCircHash *visited_hash = nullptr) {
    return registering_adjoints_first(
        [&] { return rule_round_once<M>(prover, identity, additional_size, visited_hash); });
}

template <class T>
std::vector<T> concat(std::vector<std::vector<T>> groups) {
    size_t total = 0;
    for (const auto &g : groups) total += g.size();
    std::vector<T> out;
    out.reserve(total);
    for (auto &g : groups) out.insert(out.end(), std::make_move_iterator(g.begin()), std::make_move_iterator(g.end()));
    return out;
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
    return concat(rule_round<Round::Rewrites>(*this, identity, additional_size));
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &identity,
                                                                 uint64_t additional_size) const {
    return concat(rule_round<Round::Pairs>(*this, identity, additional_size));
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
    const KeyedCircHash visited_hash = r.visited.hash_function();
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (auto &group : rule_round<Round::SearchSteps>(*this, *id0, max_size - id0->len(), &visited_hash)) {
            for (SearchStep &step : group) {
                IdentityCirc &new_id = step.identity;
                TW_ASSERT(new_id.len() <= max_size);
                if (r.visited.contains(HashedIdentity{new_id, step.visited_hash})) continue;
                r.visited.insert(new_id);
                if (new_id.len() < min_size) {
                    r.assumed = add_identity(std::move(new_id), additional_size, count_limit);
                    return r;
                }
                if (step.proved) return r;
                queue.push(std::move(new_id));
                if (++counter > count_limit) {
                    assume.push_back(std::move(identity));
                    r.assumed = true;
                    return r;
                }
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
    const KeyedCircHash visited_hash = r.visited.hash_function();
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (auto &group : rule_round<Round::SearchSteps>(*this, *id0, max_size - id0->len(), &visited_hash)) {
            for (SearchStep &step : group) {
                IdentityCirc &new_id = step.identity;
                TW_ASSERT(new_id.len() <= max_size);
                if (r.visited.contains(HashedIdentity{new_id, step.visited_hash})) continue;
                r.visited.insert(new_id);
                if (new_id.len() < min_size) {
                    ProveResult inner = prove_identity_with_visited(new_id, additional_size, count_limit);
                    r.visited.merge(inner.visited);
                    r.unproved = std::move(inner.unproved);
                    return r;
                }
                if (step.proved) return r;
                queue.push(std::move(new_id));
                if (r.visited.size() > count_limit) {
                    r.unproved = identity;
                    return r;
                }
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
