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

// A rewritten identity with what the search asks of it, worked out by the thread that made it, so that
// the search, which runs on the calling thread alone, need not: whether the visited set held it when the
// round began, and whether it is proved.
struct SearchStep {
    IdentityCirc identity;
    bool seen;
    bool proved;
};

template <Round M>
using RoundOut = std::conditional_t<M == Round::Pairs, TransitionPair,
                                    std::conditional_t<M == Round::Rewrites, IdentityCirc, SearchStep>>;

// The rules of a round as they apply to one split; the same for every identity of one length.
class RoundRules {
public:
    RoundRules(const IdentityProver &prover, uint64_t additional_size, const IdentitySet *visited)
        : prover_(prover),
          budget_(additional_size),
          longest_(prover.circ_map.max_key_len()),
          visited_(visited) {}

    // Selections longer than every key can still match when canonical forms fold their SWAPs away.
    // Selections of one gate always run: they are where a round first meets each gate of the identity.
    size_t max_gates(const IdentityCirc &identity) const {
        const Gate16 swap = gates::SWAP;
        size_t swaps = 0;
        for (Instr32 i : identity.circ().instrs()) swaps += i.gate() == swap;
        return std::max<size_t>(1, longest_ + swaps);
    }

    template <Round M>
    void apply(Circ &&c1, Circ &&c2, std::vector<RoundOut<M>> &out) const {
        auto [c1_rep, perm] = c1.representative_with_perm();
        // Inverting may register adjoint gates. A block of one gate inverts before the lookup, so the
        // round asks for every gate's adjoint, in the order one thread meets them, whether or not a
        // rule applies; a longer block only holds gates that the blocks of one gate have met before it.
        std::optional<Circ> c1_reversed;
        if (c1.len() == 1) c1_reversed = c1_rep.inverse();
        if (c1_rep.len() > longest_) return;
        auto rules = prover_.circ_map.find(c1_rep);
        if (rules == prover_.circ_map.end()) return;
        if (!c1_reversed) c1_reversed = c1_rep.inverse();
        Circ c2_permuted = c2.permut(perm);
        ChaCha12 &rng = thread_rng();
        for (const Circ &c : rules->second) {
            if (over_budget(c.len(), c1_rep.len(), budget_)) continue;
            IdentityCirc rule = (c + *c1_reversed).rotate_representative(rng);
            if constexpr (M == Round::Pairs) {
                out.emplace_back((c + c2_permuted).rotate_representative(rng), std::move(rule));
            } else if (prover_.proved.contains(rule)) {
                IdentityCirc rewritten = (c + c2_permuted).rotate_representative(rng);
                if constexpr (M == Round::Rewrites) {
                    out.push_back(std::move(rewritten));
                } else {
                    const bool seen = visited_->contains(rewritten);
                    const bool proved = prover_.proved.contains(rewritten);
                    out.push_back(SearchStep{std::move(rewritten), seen, proved});
                }
            }
        }
    }

private:
    const IdentityProver &prover_;
    uint64_t budget_;
    size_t longest_;
    const IdentitySet *visited_;
};

// One round, its outputs by group of subsets (SplitGroups) in subset order.
template <Round M>
std::vector<std::vector<RoundOut<M>>> rule_round(const RoundRules &rules, const IdentityCirc &identity) {
    return registering_adjoints_first([&] {
        return IdentitySubcircuit::par_split_groups<RoundOut<M>>(
            identity, [&](Circ &&c1, Circ &&c2, std::vector<RoundOut<M>> &out) { rules.apply<M>(std::move(c1), std::move(c2), out); },
            rules.max_gates(identity));
    });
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
    /// Up to `n` identities of `len` instructions from the front of their bucket, the next to come out
    /// when no shorter identity is pushed meanwhile.
    void peek(size_t len, size_t n, std::vector<const IdentityCirc *> &out) const {
        const size_t k = len - min_size_;
        if (k >= buckets_.size()) return;
        for (size_t i = 0; i < n && i < buckets_[k].size(); ++i) out.push_back(&buckets_[k][i]);
    }

private:
    size_t min_size_;
    std::vector<std::deque<IdentityCirc>> buckets_;
};

// The rounds of one search. A round alone leaves threads idle at its start and end, and a search spends
// most of its rounds in long runs of identities of one length: once a search goes on past its first
// rounds, the identities queued behind the one it expands, of its length, are expanded in the same
// parallel loop, ahead of their turn. A round depends only on its identity (the prover does not change
// during a search), so a round run ahead is used as it is when its identity comes out of the queue;
// when a shorter identity comes out first, the rounds run ahead are dropped. Gates are still registered
// by the round whose turn it is, on the calling thread: a round run ahead that needs a new gate runs
// again in its turn.
class SearchRounds {
public:
    SearchRounds(const IdentityProver &prover, uint64_t max_size, const IdentitySet &visited)
        : prover_(prover), max_size_(max_size), visited_(visited), ahead_max_(batch_limit()) {}

    std::vector<std::vector<SearchStep>> of(const IdentityCirc &id0, const SearchQueue &queue) {
        const RoundRules rules(prover_, max_size_ - id0.len(), &visited_);
        if (!ahead_.empty() && ahead_.front().identity == id0) {
            SplitRun<SearchStep> run = std::move(ahead_.front().run);
            ahead_.pop_front();
            if (!run.failure) return std::move(run.groups);
            rethrow_unless_adjoint_missing(run.failure);
            return rule_round<Round::SearchSteps>(rules, id0);
        }
        ahead_.clear();
        std::vector<const IdentityCirc *> items{&id0};
        queue.peek(id0.len(), batch_ - 1, items);
        batch_ = std::min(2 * batch_, ahead_max_);
        if (items.size() == 1) return rule_round<Round::SearchSteps>(rules, id0);

        std::vector<SplitGroups> sets;
        sets.reserve(items.size());
        for (const IdentityCirc *id : items) sets.emplace_back(*id, rules.max_gates(*id));
        auto runs = par_split_runs<SearchStep>(sets, [&](size_t, Circ &&c1, Circ &&c2, std::vector<SearchStep> &out) {
            rules.apply<Round::SearchSteps>(std::move(c1), std::move(c2), out);
        });
        for (size_t k = 1; k < items.size(); ++k) ahead_.push_back(Ahead{*items[k], std::move(runs[k])});
        if (!runs[0].failure) return std::move(runs[0].groups);
        rethrow_unless_adjoint_missing(runs[0].failure);
        return rule_round<Round::SearchSteps>(rules, id0);
    }

private:
    struct Ahead {
        IdentityCirc identity;
        SplitRun<SearchStep> run;
    };

    // Rounds expanded in one loop: enough to keep every thread busy to the end of the loop, and none
    // on one thread, which would only do work that may turn out not to be needed.
    static size_t batch_limit() {
        const size_t n = pool_size();
        return n == 1 ? 1 : std::clamp<size_t>(n / 2, 2, 8);
    }

    static void rethrow_unless_adjoint_missing(const std::exception_ptr &failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AdjointMissing &) {
        }
    }

    const IdentityProver &prover_;
    uint64_t max_size_;
    const IdentitySet &visited_;
    const size_t ahead_max_;
    size_t batch_ = 1;
    std::deque<Ahead> ahead_;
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
    return concat(rule_round<Round::Rewrites>(RoundRules(*this, additional_size, nullptr), identity));
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &identity,
                                                                 uint64_t additional_size) const {
    return concat(rule_round<Round::Pairs>(RoundRules(*this, additional_size, nullptr), identity));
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
    SearchRounds rounds(*this, max_size, r.visited);
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (auto &group : rounds.of(*id0, queue)) {
            for (SearchStep &step : group) {
                IdentityCirc &new_id = step.identity;
                TW_ASSERT(new_id.len() <= max_size);
                if (step.seen || !r.visited.insert(new_id).second) continue;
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
    SearchRounds rounds(*this, max_size, r.visited);
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (auto &group : rounds.of(*id0, queue)) {
            for (SearchStep &step : group) {
                IdentityCirc &new_id = step.identity;
                TW_ASSERT(new_id.len() <= max_size);
                if (step.seen || !r.visited.insert(new_id).second) continue;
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
