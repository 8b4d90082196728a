/*
 * Rebuilds an explicit proof for an identity the prover can prove. ProofTracker keys every
 * identity by its hash in one table; an entry either waits, listing the derivations it is a
 * premise of, or holds a result with two premise keys. prove takes identities shortest first:
 * expand asks the rules for transition pairs and enters both identities of each pair as waiting on
 * the expanded one, and notify carries results upward once both premises of a derivation are
 * proven. export_proof then numbers the proven DAG.
 */
#include "identity/eccprove/proof.hpp"

#include <fmt/format.h>

#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "identity/eccprove/prover.hpp"
#include "utils/interrupt.hpp"
#include "utils/interruptible_io.hpp"
#include "utils/panic.hpp"

namespace tarnwick {

// Entry i names its premises by their indices in the same list.
std::string Proof::str() const {
    std::string out;
    auto it = std::back_inserter(out);
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto &[identity, premises] = entries[i];
        if (premises) {
            fmt::format_to(it, "{}: {} <- {}, {}\n", i, identity.str(), premises->first, premises->second);
        } else {
            fmt::format_to(it, "{}: {} <- ASSUME\n", i, identity.str());
        }
    }
    return out;
}

std::string Proof::repr() const { return fmt::format("{}", entries.size()); }

std::string ProofFuture::debug() const {
    if (const auto *r = std::get_if<ProofResult>(&state)) {
        if (!r->premises) return "Result(None)";
        return fmt::format("Result(Some(({}, {})))", r->premises->first, r->premises->second);
    }
    const auto &w = std::get<ProofWaiting>(state);
    std::string notify;
    for (const auto &[sibling, parent] : w.notify) {
        fmt::format_to(std::back_inserter(notify), "{}({}, {})", notify.empty() ? "" : ", ", sibling, parent);
    }
    return fmt::format("Waiting {{ expanded: {}, notify: [{}] }}", w.expanded, notify);
}

bool ProofTracker::prove(const IdentityCirc &identity, const ProofRules &rules, uint64_t additional_size,
                         uint64_t count_limit) {
    // An assumed target is a result with no premises, and no search runs.
    if (rules.is_assumed(identity)) {
        table_.insert(identity, ProofFuture{ProofResult{}});
        return true;
    }
    // A budget past the largest size means no bound, as in the prover's own searches.
    const uint64_t max_size =
        additional_size > UINT64_MAX - identity.len() ? UINT64_MAX : identity.len() + additional_size;
    const uint64_t initial = identity.hash_value();
    Queue queue;
    // The queue is a min-heap on (length, hash), so shorter identities are taken first and equal
    // lengths in hash order.
    queue.emplace(identity.len(), initial);
    table_.insert(identity, ProofFuture{});
    uint64_t counter = 0;
    while (!queue.empty()) {
        check_interrupt();
        const auto [len, key] = queue.top();
        queue.pop();
        // The limit counts every identity in the table, including those only entered as waiting,
        // not just the expanded ones.
        if (table_.size() > count_limit) {
            write_fd(1, fmt::format("Proof search exceeded limit of {} states.\n", count_limit), Polling::interrupts);
            return false;
        }
        // An identity whose waiting chain no longer leads to the target, for example because the
        // derivation it fed is already proven, is popped without expansion.
        if (check_reach(key, initial)) {
            // The counter grows only on expansion, so the line is written for the 1st, 51st, 101st
            // expansion and so on.
            if (counter % 50 == 0) {
                write_fd(1, fmt::format("Exploring {:x} {} {} ({} queued)\n", key, len, table_.address(key)->key.str(),
                                        queue.size()),
                         Polling::interrupts);
            }
            expand(key, rules, max_size, queue);
            ++counter;
        }
        if (is_result(initial)) return true;
    }
    return false;
}

void ProofTracker::expand(uint64_t key, const ProofRules &rules, uint64_t max_size, Queue &queue) {
    auto entry = table_.address_mut(key);
    TW_ASSERT(entry.has_value());
    auto *waiting = std::get_if<ProofWaiting>(&entry->value.state);
    // Results and already expanded identities are skipped, so an identity queued several times is
    // expanded once.
    if (waiting == nullptr || waiting->expanded) return;
    waiting->expanded = true;
    // Rule identities are not bounded by the target's size; one longer than that gets no extra room.
    const uint64_t len = entry->key.len();
    // Example: bound 7 and length 5 leave 2; length 9 leaves 0 instead of wrapping.
    const ProofRules::Pairs pairs = rules.transition_pairs(entry->key, len <= max_size ? max_size - len : 0);

    // A rule of a file may give a round any number of pairs.
    BatchedWork work;
    for (const auto &[id1, id2] : pairs) {
        work.add(id1.len() + id2.len());
        // Pairs with an identity the prover neither proved nor met are skipped, though their work
        // is still counted.
        if (!rules.is_known(id1) || !rules.is_known(id2)) continue;
        const uint64_t id1hash = id1.hash_value();
        const uint64_t id2hash = id2.hash_value();
        if (rules.is_assumed(id1)) {
            table_.insert(id1, ProofFuture{ProofResult{}});
        } else if (wait(id1, id1hash, {id2hash, key})) {
            TW_ASSERT(id1hash != key);
            queue.emplace(id1.len(), id1hash);
        }
        if (rules.is_assumed(id2)) {
            table_.insert(id2, ProofFuture{ProofResult{}});
        } else if (wait(id2, id2hash, {id1hash, key})) {
            TW_ASSERT(id2hash != key);
            queue.emplace(id2.len(), id2hash);
        }
        // Once this key is proven its remaining pairs are not needed.
        if (notify(id1hash, id2hash, key)) return;
    }
}

bool ProofTracker::wait(const IdentityCirc &identity, uint64_t id, PremisePair entry) {
    auto found = table_.address_mut(id);
    // Copy the identity only when it is new to the tracker.
    ProofFuture &future = found ? found->value : table_.address_or(id, {identity, ProofFuture{}}).value;
    auto *waiting = std::get_if<ProofWaiting>(&future.state);
    if (waiting == nullptr) return false;
    waiting->notify.push_back(entry);
    return !waiting->expanded;
}

bool ProofTracker::is_result(uint64_t key) const {
    auto entry = table_.address(key);
    return entry && entry->value.is_result();
}

// id0 and id1 are the premises and id2 the conclusion; proving one identity can complete
// derivations that waited on it, so results travel upward.
bool ProofTracker::notify(uint64_t id0, uint64_t id1, uint64_t id2) {
    // Marks `conclusion` proven from the two premises and hands back the derivations that waited on
    // it; none when a premise is not proven or the conclusion is untracked or already proven.
    auto resolve = [&](uint64_t premise0, uint64_t premise1,
                       uint64_t conclusion) -> std::optional<std::vector<PremisePair>> {
        if (!is_result(premise0) || !is_result(premise1)) return std::nullopt;
        auto entry = table_.address_mut(conclusion);
        if (!entry) return std::nullopt;
        auto *waiting = std::get_if<ProofWaiting>(&entry->value.state);
        if (waiting == nullptr) return std::nullopt;
        // Moving the waiters out leaves a proven entry with no notify list, so check_reach stops
        // at it.
        std::vector<PremisePair> waiters = std::move(waiting->notify);
        entry->value.state = ProofResult{PremisePair{premise0, premise1}};
        return waiters;
    };
    auto first = resolve(id0, id1, id2);
    if (!first) return false;

    // Depth first, in list order, without recursion: long chains of waiting derivations would
    // otherwise exhaust the stack.
    struct Frame {
        uint64_t proven;
        std::vector<PremisePair> waiters;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({id2, std::move(*first)});
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.waiters.size()) {
            stack.pop_back();
            continue;
        }
        const auto [sibling, parent] = top.waiters[top.next++];
        // Example: A was just proven and lists (B, P); if B is proven too, P becomes a result with
        // premises (A, B) and its own waiters are handled next.
        if (auto waiters = resolve(top.proven, sibling, parent)) stack.push_back({parent, std::move(*waiters)});
    }
    return true;
}

bool ProofTracker::check_reach(uint64_t key, uint64_t initial) const {
    // Is there a chain of pending derivations from `key` up to the target?
    std::unordered_set<uint64_t> seen{key};
    std::vector<uint64_t> stack{key};
    while (!stack.empty()) {
        poll_interrupt();
        const uint64_t k = stack.back();
        stack.pop_back();
        if (k == initial) return true;
        auto entry = table_.address(k);
        if (!entry) continue;
        const auto *waiting = std::get_if<ProofWaiting>(&entry->value.state);
        if (waiting == nullptr) continue;
        for (const auto &[sibling, parent] : waiting->notify) {
            if (seen.insert(parent).second) stack.push_back(parent);
        }
    }
    return false;
}

Proof ProofTracker::export_proof(uint64_t key) const {
    std::unordered_map<uint64_t, uint64_t> index;
    std::vector<std::pair<uint64_t, std::optional<PremisePair>>> nodes;
    // Gives the identity the next index and records its premise keys; only proven identities can
    // be numbered.
    auto number = [&](uint64_t k) {
        auto entry = table_.address(k);
        if (!entry) panic(fmt::format("proof refers to an untracked identity {:x}", k));
        const auto *result = std::get_if<ProofResult>(&entry->value.state);
        if (result == nullptr) panic(fmt::format("({}, {})", entry->key.debug(), entry->value.debug()));
        index.emplace(k, nodes.size());
        nodes.emplace_back(k, result->premises);
    };

    // Pre-order, left premise first, without recursion.
    struct Frame {
        size_t node;
        int stage = 0;
    };
    number(key);
    // Frames hold node indices; stage 0 visits the left premise, 1 the right, and stage 2 or an
    // assumption pops the frame. Example: R from (A, B), A from assumed C and D, B assumed gives R
    // 0, A 1, C 2, D 3, B 4.
    std::vector<Frame> stack{{0}};
    while (!stack.empty()) {
        Frame &top = stack.back();
        const auto &premises = nodes[top.node].second;
        if (!premises || top.stage == 2) {
            stack.pop_back();
            continue;
        }
        const uint64_t child = top.stage++ == 0 ? premises->first : premises->second;
        // An identity already numbered is shared and not listed again.
        if (index.contains(child)) continue;
        number(child);
        stack.push_back({nodes.size() - 1});
    }

    Proof proof;
    proof.entries.reserve(nodes.size());
    for (const auto &[k, premises] : nodes) {
        std::optional<PremisePair> at;
        // Every premise key was numbered during the walk, so index.at finds it.
        if (premises) at = PremisePair{index.at(premises->first), index.at(premises->second)};
        proof.entries.emplace_back(table_.address(k)->key, at);
    }
    return proof;
}

std::optional<Proof> export_proof(const IdentityProver &prover, const IdentityCirc &identity,
                                  uint64_t additional_size, uint64_t count_limit) {
    // The prover's search runs first; the identities it visited widen is_known beyond the proved
    // set.
    ProveResult found = prover.prove_identity_with_visited(identity, additional_size, count_limit);
    if (found.unproved) return std::nullopt;

    // Assumptions by identity, without copying them.
    auto hash = [](const IdentityCirc *i) { return static_cast<size_t>(i->hash_value()); };
    auto eq = [](const IdentityCirc *a, const IdentityCirc *b) { return *a == *b; };
    // Stores pointers into prover.assume but hashes and compares the identities they point to, so
    // a lookup by any equal identity matches.
    std::unordered_set<const IdentityCirc *, decltype(hash), decltype(eq)> assumed(prover.assume.size(), hash, eq);
    for (const IdentityCirc &a : prover.assume) assumed.insert(&a);

    const ProofRules rules{
        [&](const IdentityCirc &i) { return assumed.contains(&i); },
        [&](const IdentityCirc &i) { return prover.proved.contains(i) || found.visited.contains(i); },
        [&](const IdentityCirc &i, uint64_t budget) { return prover.par_transition_pairs(i, budget); }};
    ProofTracker tracker;
    // The tracker uses the same bound and limit as the prover's search; failing here panics rather
    // than returning none.
    if (!tracker.prove(identity, rules, additional_size, count_limit)) {
        panic("Failed to export proof for proved identity");
    }
    return tracker.export_proof(identity.hash_value());
}

}  // namespace tarnwick
