#include "identity/eccprove/prover.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

#include "circ/gate/gates.hpp"
#include "identity/subcircuit.hpp"
#include "utils/chacha.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"
#include "utils/pool.hpp"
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
// the search, which runs on the calling thread alone, need not: its hash under the visited set, whether
// that set held it when the round began (when the round could read the set), and whether it is proved.
struct SearchStep {
    IdentityCirc identity;
    size_t visited_hash;
    bool seen;
    bool proved;
};

template <Round M>
using RoundOut = std::conditional_t<M == Round::Pairs, TransitionPair,
                                    std::conditional_t<M == Round::Rewrites, IdentityCirc, SearchStep>>;

// The rules of a round as they apply to one split; the same for every identity of one length.
class RoundRules {
public:
    // `visited`, when given, is read during the round only when `read_visited`; its key is copied now.
    RoundRules(const IdentityProver &prover, uint64_t additional_size, const IdentitySet *visited = nullptr,
               bool read_visited = false)
        : prover_(prover),
          budget_(additional_size),
          longest_(prover.circ_map.max_key_len()),
          visited_(read_visited ? visited : nullptr),
          visited_hash_(visited ? std::optional(visited->hash_function()) : std::nullopt) {}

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
        // A rule of a file may have any number of alternatives: each one's canonical forms count.
        BatchedWork work;
        for (const Circ &c : rules->second) {
            if (over_budget(c.len(), c1_rep.len(), budget_)) continue;
            work.add(c.len() + c2_permuted.len() + 1);
            IdentityCirc rule = (c + *c1_reversed).rotate_representative(rng);
            if constexpr (M == Round::Pairs) {
                out.emplace_back((c + c2_permuted).rotate_representative(rng), std::move(rule));
            } else if (prover_.proved.contains(rule)) {
                IdentityCirc rewritten = (c + c2_permuted).rotate_representative(rng);
                if constexpr (M == Round::Rewrites) {
                    out.push_back(std::move(rewritten));
                } else {
                    const size_t hash = (*visited_hash_)(rewritten);
                    const bool seen = visited_ != nullptr && visited_->contains(HashedIdentity{rewritten, hash});
                    const bool proved = prover_.proved.contains(rewritten);
                    out.push_back(SearchStep{std::move(rewritten), hash, seen, proved});
                }
            }
        }
    }

private:
    const IdentityProver &prover_;
    uint64_t budget_;
    size_t longest_;
    const IdentitySet *visited_;
    std::optional<KeyedCircHash> visited_hash_;
};

// One round, its outputs by group of subsets (SplitGroups) in subset order.
template <Round M>
std::vector<std::vector<RoundOut<M>>> rule_round(const RoundRules &rules, const IdentityCirc &identity) {
    return registering_adjoints_first([&] {
        auto apply = [&](Circ &&c1, Circ &&c2, std::vector<RoundOut<M>> &out) {
            rules.apply<M>(std::move(c1), std::move(c2), out);
        };
        return IdentitySubcircuit::par_split_groups<RoundOut<M>>(identity, apply, rules.max_gates(identity));
    });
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

// The rounds of one search. A round alone leaves threads idle at its start and end, and idle while the
// search works through what it found; and a search spends most of its rounds in long runs of identities
// of one length. So while the search works through a round, the pool's helpers expand the identities
// queued behind, of the same length, ahead of their turn, and the search joins them when it comes to the
// first of those. A round depends only on its identity (the prover does not change during a search), so
// a round run ahead is used as it is when its identity comes out of the queue; when a shorter identity
// comes out first, the rounds run ahead are dropped. Rounds run ahead do not read the visited set, which
// the search changes meanwhile. Gates are registered only by the round whose turn it is, on the calling
// thread: a round run ahead that needs a new gate runs again in its turn.
class SearchRounds {
public:
    SearchRounds(const IdentityProver &prover, uint64_t max_size, const IdentitySet &visited)
        : prover_(prover), max_size_(max_size), visited_(visited), ahead_max_(batch_limit()) {}

    std::vector<std::vector<SearchStep>> of(const IdentityCirc &id0, const SearchQueue &queue) {
        const RoundRules rules(prover_, max_size_ - id0.len(), &visited_, true);
        std::optional<SplitRun<SearchStep>> run = take_ready(id0, queue);
        if (!run) {
            drop();
            auto groups = rule_round<Round::SearchSteps>(rules, id0);
            fly(queue, id0.len());
            return groups;
        }
        fly(queue, id0.len());
        if (!run->failure) return std::move(run->groups);
        rethrow_unless_adjoint_missing(run->failure);
        settle();
        return rule_round<Round::SearchSteps>(rules, id0);
    }

    /// Stops the rounds run ahead: the search hands the pool's threads to other work, or ends.
    void drop() {
        flight_.reset();
        ready_.clear();
    }

private:
    struct Ready {
        IdentityCirc identity;
        SplitRun<SearchStep> run;
    };
    struct Apply {
        const RoundRules *rules;
        void operator()(size_t, Circ &&c1, Circ &&c2, std::vector<SearchStep> &out) const {
            rules->apply<Round::SearchSteps>(std::move(c1), std::move(c2), out);
        }
    };
    // Rounds on the helpers, once started; the members that they use are made first and go last.
    struct Flight {
        std::vector<IdentityCirc> identities;
        std::vector<SplitGroups> sets;
        RoundRules rules;
        SplitBatch<SearchStep, Apply> batch;
        std::optional<LoopInFlight> loop;

        Flight(const IdentityProver &prover, uint64_t budget, const IdentitySet &visited,
               std::span<const IdentityCirc *const> ids)
            : identities(make_identities(ids)),
              sets(make_sets(identities, RoundRules(prover, budget))),
              rules(prover, budget, &visited, false),
              batch(sets, Apply{&rules}, false) {}

        void start() {
            loop.emplace(batch.tasks(), &batch, [](void *ctx, size_t b, size_t e) {
                for (size_t j = b; j < e; ++j) static_cast<SplitBatch<SearchStep, Apply> *>(ctx)->run(j);
            });
        }

        static std::vector<IdentityCirc> make_identities(std::span<const IdentityCirc *const> ids) {
            std::vector<IdentityCirc> out;
            out.reserve(ids.size());
            for (const IdentityCirc *id : ids) out.push_back(*id);
            return out;
        }
        static std::vector<SplitGroups> make_sets(const std::vector<IdentityCirc> &ids, const RoundRules &rules) {
            std::vector<SplitGroups> out;
            out.reserve(ids.size());
            for (const IdentityCirc &id : ids) out.emplace_back(id, rules.max_gates(id));
            return out;
        }
    };

    // Rounds expanded together ahead of their turn: enough to keep the helpers busy while the search
    // works through the rounds before them, two per thread (measured better than one or four on eight
    // threads); none on one thread, which would only do work that may turn out not to be needed.
    static size_t batch_limit() {
        const size_t n = pool_size();
        return n == 1 ? 0 : std::clamp<size_t>(2 * n, 2, 64);
    }

    static void rethrow_unless_adjoint_missing(const std::exception_ptr &failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const AdjointMissing &) {
        }
    }

    // The round of `id0` when it was run ahead, joining the helpers if they still run it.
    std::optional<SplitRun<SearchStep>> take_ready(const IdentityCirc &id0, const SearchQueue &queue) {
        if (ready_.empty() && flight_ && flight_->identities.front() == id0) {
            // The rounds after these get ready while the helpers finish these, and start as these end.
            std::unique_ptr<Flight> next = prepare(queue, id0.len(), flight_->identities.size() - 1);
            settle();
            flight_ = std::move(next);
            if (flight_) flight_->start();
        }
        if (ready_.empty() || !(ready_.front().identity == id0)) return std::nullopt;
        SplitRun<SearchStep> run = std::move(ready_.front().run);
        ready_.pop_front();
        return run;
    }

    // Waits for the rounds run ahead and keeps them.
    void settle() {
        if (!flight_) return;
        flight_->loop->join();
        auto runs = flight_->batch.finish();
        for (size_t k = 0; k < runs.size(); ++k) {
            ready_.push_back(Ready{std::move(flight_->identities[k]), std::move(runs[k])});
        }
        flight_.reset();
    }

    // Sends the identities queued behind the ready rounds, of length `len`, to the helpers.
    void fly(const SearchQueue &queue, size_t len) {
        if (flight_) return;
        flight_ = prepare(queue, len, ready_.size());
        if (flight_) flight_->start();
    }

    // Rounds for the identities of length `len` queued behind the first `skip` ones; none when there are
    // none, or on one thread.
    std::unique_ptr<Flight> prepare(const SearchQueue &queue, size_t len, size_t skip) {
        if (ahead_max_ == 0) return nullptr;
        std::vector<const IdentityCirc *> next;
        queue.peek(len, skip + batch_, next);
        if (next.size() <= skip) return nullptr;
        batch_ = std::min(2 * batch_, ahead_max_);
        return std::make_unique<Flight>(prover_, max_size_ - len, visited_, std::span(next).subspan(skip));
    }

    const IdentityProver &prover_;
    uint64_t max_size_;
    const IdentitySet &visited_;
    const size_t ahead_max_;
    size_t batch_ = 2;
    std::deque<Ready> ready_;
    std::unique_ptr<Flight> flight_;
};

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The scheme of both searches: expands pending identities shortest first, first found first, from
// `identity` on, and hands every identity a round finds that `visited` lacks to step(found, queue) once
// it is added there. Ends when a step returns true, returning true, or when no identity is pending.
// The rounds run ahead stop before a step goes on with other work (a nested search).
template <class Step>
bool search(const IdentityProver &prover, const IdentityCirc &identity, uint64_t additional_size,
            IdentitySet &visited, Step &&step) {
    const uint64_t max_size = saturating_add(identity.len(), additional_size);
    SearchQueue queue(identity.len());
    visited.insert(identity);
    queue.push(identity);
    SearchRounds rounds(prover, max_size, visited);
    BatchedWork work;
    while (auto id0 = queue.pop()) {
        check_interrupt();
        for (auto &group : rounds.of(*id0, queue)) {
            for (SearchStep &found : group) {
                const IdentityCirc &new_id = found.identity;
                work.add(new_id.len());
                TW_ASSERT(new_id.len() <= max_size);
                if (found.seen || visited.contains(HashedIdentity{new_id, found.visited_hash})) continue;
                visited.insert(new_id);
                if (new_id.len() < identity.len()) rounds.drop();
                if (step(found, queue)) return true;
            }
        }
    }
    return false;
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
    return concat(rule_round<Round::Rewrites>(RoundRules(*this, additional_size), identity));
}

std::vector<TransitionPair> IdentityProver::par_transition_pairs(const IdentityCirc &identity,
                                                                 uint64_t additional_size) const {
    return concat(rule_round<Round::Pairs>(RoundRules(*this, additional_size), identity));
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
    AddSearchResult r;
    uint64_t counter = 0;
    const bool ended = search(*this, identity, additional_size, r.visited, [&](SearchStep &step, SearchQueue &queue) {
        if (step.identity.len() < min_size) {
            r.assumed = add_identity(std::move(step.identity), additional_size, count_limit);
            return true;
        }
        if (step.proved) return true;
        queue.push(std::move(step.identity));
        if (++counter <= count_limit) return false;
        assume.push_back(identity);
        r.assumed = true;
        return true;
    });
    if (!ended) {
        assume.push_back(std::move(identity));
        r.assumed = true;
    }
    return r;
}

ProveResult IdentityProver::prove_identity_with_visited(const IdentityCirc &identity, uint64_t additional_size,
                                                        uint64_t count_limit) const {
    const size_t min_size = identity.len();
    ProveResult r;
    const bool ended = search(*this, identity, additional_size, r.visited, [&](SearchStep &step, SearchQueue &queue) {
        if (step.identity.len() < min_size) {
            ProveResult inner = prove_identity_with_visited(step.identity, additional_size, count_limit);
            r.visited.merge(inner.visited);
            r.unproved = std::move(inner.unproved);
            return true;
        }
        if (step.proved) return true;
        queue.push(std::move(step.identity));
        if (r.visited.size() <= count_limit) return false;
        r.unproved = identity;
        return true;
    });
    if (!ended) r.unproved = identity;
    return r;
}

std::optional<IdentityCirc> IdentityProver::prove_identity(const IdentityCirc &identity, uint64_t additional_size,
                                                           uint64_t count_limit) const {
    return prove_identity_with_visited(identity, additional_size, count_limit).unproved;
}

}  // namespace tarnwick
