#include "identity/eccprove/prover.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit_testing.hpp"
#include "identity/eccprove/prover_testing.hpp"
#include "identity/subcircuit.hpp"
#include "utils/interrupt.hpp"
#include "utils/interrupt_testing.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {

inline void PrintTo(const IdentityCirc &c, std::ostream *os) { *os << c.str(); }

namespace {

using testing::instrs;

constexpr uint64_t NO_LIMIT = 50000000;

// The rules of one class, filed as a prover built from ECCs files them (members on the identity
// permutation): each member's canonical form -> the other members in its frame.
void add_class(IdentityProver &p, const std::vector<std::string> &members) {
    for (const auto &m : members) {
        auto [rep, perm] = Circ::new_no_perm(instrs(m)).representative_with_perm();
        std::vector<Circ> others;
        for (const auto &o : members)
            if (o != m) others.push_back(Circ::new_no_perm(instrs(o)).permut(perm));
        p.circ_map[rep] = std::move(others);
    }
}

IdentityCirc id(const std::string &words) { return Circ::new_no_perm(instrs(words)).rotate_representative(); }
// No instructions, identity permutation on n qubits: what rewriting away every gate leaves.
IdentityCirc nothing_on(uint8_t n) { return IdentityCirc::without_check(Circ::create({}, Permut32::identity(n))); }

std::vector<std::string> texts(const std::vector<IdentityCirc> &ids) {
    std::vector<std::string> out;
    for (const auto &i : ids) out.push_back(i.str());
    return out;
}
std::vector<std::string> texts(const std::vector<TransitionPair> &pairs) {
    std::vector<std::string> out;
    for (const auto &[a, b] : pairs) out.push_back(a.str() + " by " + b.str());
    return out;
}
std::vector<std::string> sorted_texts(const IdentitySet &s) {
    std::vector<std::string> out;
    for (const auto &i : s) out.push_back(i.str());
    std::sort(out.begin(), out.end());
    return out;
}

// z = hxh, x = hzh, hh = nothing. Every rule identity of the first two classes is R.
class ProverTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_class(p, {"z0", "h0 x0 h0"});
        add_class(p, {"x0", "h0 z0 h0"});
        add_class(p, {"", "h0 h0"});
        add_class(p, {"cx01 cx01", ""});
    }
    IdentityProver p;
    const IdentityCirc R = id("h0 x0 h0 z0");
};

TEST_F(ProverTest, transition_pairs) {
    struct Case {
        std::string identity;
        uint64_t budget;
        std::vector<TransitionPair> expected;  // (rewritten, rule)
    };
    const Case cases[] = {
        {"", 5, {}},
        {"s0 sdg0", 5, {}},  // no block has a rule
        {"z0 z0", 1, {}},    // hxh is two longer than z
        // exactly the budget is allowed; subsets {0} and {1} give the same rewrite
        {"z0 z0", 2, {{R, R}, {R, R}}},
        {"h0 x0 h0 z0", 0, {{id("z0 z0"), R}, {id("x0 x0"), R}}},
        {"h0 x0 h0 z0",
         2,
         {{id("h0 h0 z0 h0 h0 z0"), R}, {id("h0 h0 x0 h0 h0 x0"), R}, {id("z0 z0"), R}, {id("x0 x0"), R}}},
        {"h0 h0", 0, {{nothing_on(1), id("h0 h0")}}},
        // the block is relabelled into the rule's frame
        {"cx10 cx10", 0, {{nothing_on(2), id("cx01 cx01")}}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(texts(p.par_transition_pairs(id(c.identity), c.budget)), texts(c.expected))
            << c.identity << " " << c.budget;
    }
}

// par_apply_rules is the rewritten half of every pair whose rule identity is proved, in order, and
// repeated rounds agree although every identity check draws a fresh state.
TEST_F(ProverTest, apply_rules_keeps_pairs_with_proved_rules) {
    const std::pair<std::string, uint64_t> cases[] = {
        {"z0 z0", 2}, {"h0 x0 h0 z0", 2}, {"h0 h0", 0}, {"x0 x0 z0 z0", 3}, {"cx01 cx01 h1 h1", 1}};
    for (const IdentitySet &proved : {IdentitySet{}, IdentitySet{R}, IdentitySet{id("h0 h0"), id("cx01 cx01")}}) {
        p.proved = proved;
        for (const auto &[words, budget] : cases) {
            std::vector<IdentityCirc> expected;
            for (auto &[rewritten, rule] : p.par_transition_pairs(id(words), budget))
                if (proved.contains(rule)) expected.push_back(rewritten);
            auto got = p.par_apply_rules(id(words), budget);
            EXPECT_EQ(texts(got), texts(expected)) << words;
            EXPECT_EQ(got, p.par_apply_rules(id(words), budget)) << words;
        }
    }
}

// The largest budget neither wraps the length test of a round nor asks for a bucket per length.
TEST_F(ProverTest, largest_budget) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    EXPECT_EQ(texts(p.par_transition_pairs(R, max)), texts(p.par_transition_pairs(R, 100)));
    p.proved = {R};
    const IdentityCirc start = id("x0 x0 z0 z0");
    EXPECT_EQ(p.prove_identity_with_visited(start, max, 2).visited.size(), 3u);
    auto added = p.add_identity_search(start, max, 2);
    EXPECT_TRUE(added.assumed);
    EXPECT_EQ(added.visited.size(), 4u);
}

TEST_F(ProverTest, round_failures) {
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "h0 ";
    EXPECT_EQ(panic_text([&] { p.par_apply_rules(id(twenty), 0); }),
              "Subcircuit splits cover identities of at most 19 instructions, got 20");
    add_class(p, {"z0", "x0"});  // not equivalent
    EXPECT_EQ(
        panic_text([&] { p.par_transition_pairs(id("z0 z0"), 0); }).rfind("IdentityCirc: circuit is not identity", 0),
        0u);
}

TEST_F(ProverTest, add_identity_without_search) {
    p.proved = {R};
    p.assume = {R};
    const IdentityProver before = p;
    EXPECT_FALSE(p.add_identity(IdentityCirc(), 3, NO_LIMIT));
    EXPECT_FALSE(p.add_identity(R, 3, NO_LIMIT));
    EXPECT_EQ(p, before);
}

TEST_F(ProverTest, add_identity_outcomes) {
    struct Case {
        std::string name;
        std::vector<std::string> proved;
        std::string identity;
        bool assumed;
        std::vector<std::string> assume_after;
        std::vector<std::string> in_proved_after;
    };
    const Case cases[] = {
        // no rule identity is proved: nothing to rewrite with
        {"exhausted", {}, "z0 z0", true, {"z0 z0"}, {"z0 z0"}},
        // z z -> hxh z, which is proved
        {"reaches proved", {"h0 x0 h0 z0"}, "z0 z0", false, {}, {"z0 z0", "h0 x0 h0 z0"}},
        // hxh hxh -> z hxh: shorter and proved
        {"shorter proved", {"h0 x0 h0 z0"}, "h0 x0 h0 h0 x0 h0", false, {}, {"h0 x0 h0 h0 x0 h0"}},
        // xx hxh z -> xx z z, shorter and not derivable: kept instead of the start
        {"shorter assumed",
         {"h0 x0 h0 z0"},
         "x0 x0 h0 x0 h0 z0",
         true,
         {"x0 x0 z0 z0"},
         {"x0 x0 h0 x0 h0 z0", "x0 x0 z0 z0"}},
    };
    for (const auto &c : cases) {
        p.assume.clear();
        p.proved.clear();
        for (const auto &w : c.proved) p.proved.insert(id(w));
        EXPECT_EQ(p.add_identity(id(c.identity), 3, NO_LIMIT), c.assumed) << c.name;
        std::vector<std::string> assume_after;
        for (const auto &w : c.assume_after) assume_after.push_back(id(w).str());
        EXPECT_EQ(texts(p.assume), assume_after) << c.name;
        for (const auto &w : c.in_proved_after) EXPECT_TRUE(p.proved.contains(id(w))) << c.name << ": " << w;
    }
}

// x x z z rewrites to four distinct identities of six instructions (hzh or hxh in place of one
// gate), none proved, and rounds on those find nothing new.
TEST_F(ProverTest, count_limits) {
    p.proved = {R};
    const IdentityCirc start = id("x0 x0 z0 z0");
    const IdentityProver before = p;
    struct Case {
        uint64_t limit;
        size_t add_visited;    // add_identity_search gives up on push limit + 1
        size_t prove_visited;  // prove_identity gives up once visited exceeds the limit
    };
    for (const auto &c : {Case{0, 2, 2}, Case{1, 3, 2}, Case{2, 4, 3}, Case{NO_LIMIT, 5, 5}}) {
        IdentityProver q = p;
        auto added = q.add_identity_search(start, 2, c.limit);
        EXPECT_TRUE(added.assumed) << c.limit;
        EXPECT_EQ(added.visited.size(), c.add_visited) << c.limit;
        EXPECT_TRUE(added.visited.contains(start)) << c.limit;
        EXPECT_EQ(texts(q.assume), std::vector<std::string>{start.str()}) << c.limit;
        EXPECT_EQ(q.proved, p.proved) << c.limit;

        auto proved = p.prove_identity_with_visited(start, 2, c.limit);
        EXPECT_EQ(proved.unproved, start) << c.limit;
        EXPECT_EQ(proved.visited.size(), c.prove_visited) << c.limit;
        EXPECT_TRUE(proved.visited.contains(start)) << c.limit;
    }
    EXPECT_EQ(p, before);
}

TEST_F(ProverTest, prove_identity_outcomes) {
    struct Case {
        std::string name;
        std::vector<std::string> proved;
        std::string identity;
        std::optional<IdentityCirc> result;
    };
    const Case cases[] = {
        {"empty", {}, "", IdentityCirc()},
        {"no rule proved", {}, "z0 z0", id("z0 z0")},
        {"reaches proved", {"h0 x0 h0 z0"}, "z0 z0", std::nullopt},
        // proved already, yet searched: it rewrites to z z, which rewrites back to a proved identity
        {"proved start", {"h0 x0 h0 z0"}, "h0 x0 h0 z0", std::nullopt},
        {"rewrites to empty", {"h0 h0"}, "h0 h0", nothing_on(1)},
        {"shorter not derivable", {"h0 x0 h0 z0"}, "x0 x0 h0 x0 h0 z0", id("x0 x0 z0 z0")},
    };
    for (const auto &c : cases) {
        p.proved.clear();
        for (const auto &w : c.proved) p.proved.insert(id(w));
        const IdentityProver before = p;
        auto got = p.prove_identity(id(c.identity), 3, NO_LIMIT);
        EXPECT_EQ(got, c.result) << c.name;
        auto with_visited = p.prove_identity_with_visited(id(c.identity), 3, NO_LIMIT);
        EXPECT_EQ(with_visited.unproved, got) << c.name;
        EXPECT_TRUE(with_visited.visited.contains(id(c.identity))) << c.name;
        EXPECT_EQ(p, before) << c.name;
    }
}

// A rewrite to the empty identity ends the search as derivable and changes nothing.
TEST_F(ProverTest, add_identity_search_to_empty) {
    p.proved = {id("h0 h0")};
    const IdentityProver before = p;
    auto r = p.add_identity_search(id("h0 h0"), 3, NO_LIMIT);
    EXPECT_FALSE(r.assumed);
    EXPECT_EQ(sorted_texts(r.visited), (std::vector<std::string>{nothing_on(1).str(), id("h0 h0").str()}));
    EXPECT_EQ(p, before);
}

// A failing round leaves the prover as it was, even when the failure comes in a nested search.
TEST_F(ProverTest, failed_search_changes_nothing) {
    p.proved = {R};
    add_class(p, {"z0 z0", "s0"});  // wrong; only the shorter x x z z that the start rewrites to has z z
    const IdentityProver before = p;
    EXPECT_EQ(panic_text([&] {
                  p.add_identity(id("x0 x0 h0 x0 h0 z0"), 3, NO_LIMIT);
              }).rfind("IdentityCirc: circuit is not identity", 0),
              0u);
    EXPECT_EQ(p, before);
}

// Rules from generated classes, with relabelled frames and SWAPs folded into permutations: adding
// every identity shortest first keeps the prover consistent, and every rewrite of a proved identity
// passes the identity check (a wrong frame for the rest would fail it).
TEST(prover_from_classes, rounds_rewrite_into_identities) {
    struct Case {
        std::vector<Gate16> gates;
        unsigned nqubits;
    };
    for (const auto &c : {Case{{gates::H, gates::CX, gates::T}, 2}, Case{{gates::H, gates::CX, gates::SWAP}, 3}}) {
        auto w = testing::prover_workload(c.gates, c.nqubits, 3);
        IdentityProver p = w.rules_only;
        for (const auto &i : w.identities) p.add_identity(i, 3, NO_LIMIT);
        EXPECT_FALSE(p.assume.empty());
        for (const auto &a : p.assume) EXPECT_TRUE(p.proved.contains(a)) << a.str();
        size_t rewrites = 0;
        for (const auto &i : w.identities) {
            EXPECT_TRUE(i.is_empty() || p.proved.contains(i)) << i.str();  // empty ones are never added
            for (const auto &[rewritten, rule] : p.par_transition_pairs(i, 3)) {
                EXPECT_LE(rewritten.len(), i.len() + 3) << i.str();
                ++rewrites;
            }
        }
        EXPECT_GT(rewrites, w.identities.size()) << c.nqubits;
    }
}

// One round as written: every subset of the row tested, split, put in canonical form, inverted and
// looked up, with nothing skipped.
std::vector<TransitionPair> plain_round(const IdentityProver &p, const IdentityCirc &id, uint64_t budget) {
    std::vector<TransitionPair> out;
    IdentityWiring wiring(id);
    for (uint32_t mask : combinations(id.len())) {
        IdentitySubcircuit sub(wiring, mask);
        if (!sub.is_connected() || !sub.is_convex()) continue;
        auto split = sub.split();
        if (!split) continue;
        auto [c1_rep, perm] = split->first.representative_with_perm();
        Circ c1_reversed = c1_rep.inverse();
        auto rules = p.circ_map.find(c1_rep);
        if (rules == p.circ_map.end()) continue;
        Circ c2_permuted = split->second.permut(perm);
        for (const Circ &c : rules->second) {
            if (c.len() > c1_rep.len() + budget) continue;
            out.emplace_back((c + c2_permuted).rotate_representative(), (c + c1_reversed).rotate_representative());
        }
    }
    return out;
}

// Rounds skip what cannot match (selections that are not connected, blocks longer than every key) and
// share the rest out among threads; they give the plain round's pairs in its order. Identities with
// SWAPs have blocks that fold to a key's length; longer identities have blocks longer than every key.
TEST(prover_from_classes, rounds_give_the_plain_rounds_pairs) {
    for (unsigned nqubits : {2u, 3u}) {
        auto w = testing::prover_workload({gates::H, gates::CX, gates::T}, nqubits, 3);
        IdentityProver p = w.rules_only;
        EXPECT_EQ(p.circ_map.max_key_len(), 3u);
        std::vector<IdentityCirc> ids = w.identities;
        for (size_t i = 0; i + 1 < w.identities.size(); i += 7) {
            const Circ &a = w.identities[i].circ(), &b = w.identities[i + 1].circ();
            ids.push_back(IdentityCirc::unchecked(a + b));
            Circ swaps = Circ::create(instrs("swap01 swap01"), Permut32::identity(a.nqubits()));
            ids.push_back(IdentityCirc::unchecked((a + swaps).rotate(static_cast<int64_t>(a.len() / 2))));
        }
        for (const IdentityCirc &id : ids) p.proved.insert(id);
        for (const IdentityCirc &id : ids) {
            if (id.len() > 14) continue;
            const auto expected = plain_round(p, id, 1);
            ASSERT_EQ(p.par_transition_pairs(id, 1), expected) << id.str();
            std::vector<IdentityCirc> kept;
            for (const auto &[rewritten, rule] : expected)
                if (p.proved.contains(rule)) kept.push_back(rewritten);
            ASSERT_EQ(p.par_apply_rules(id, 1), kept) << id.str();
        }
    }
}

// The two searches as written, one round at a time through par_apply_rules.
struct PlainSearch {
    IdentityProver &p;
    uint64_t extra, limit;

    static bool has(const std::vector<IdentityCirc> &ids, const IdentityCirc &i) {
        return std::find(ids.begin(), ids.end(), i) != ids.end();
    }

    bool add(IdentityCirc identity) {
        if (identity.is_empty() || p.proved.contains(identity)) return false;
        auto [visited, assumed] = add_search(identity);
        for (const auto &v : visited) p.proved.insert(v);
        return assumed;
    }
    std::pair<std::vector<IdentityCirc>, bool> add_search(const IdentityCirc &identity) {
        const size_t min = identity.len();
        std::vector<std::deque<IdentityCirc>> queue(extra + 1);
        std::vector<IdentityCirc> visited{identity};
        auto seen = [&](const IdentityCirc &i) { return has(visited, i); };
        queue[0].push_back(identity);
        uint64_t counter = 0;
        for (;;) {
            auto bucket = std::find_if(queue.begin(), queue.end(), [](const auto &b) { return !b.empty(); });
            if (bucket == queue.end()) break;
            IdentityCirc id0 = bucket->front();
            bucket->pop_front();
            for (IdentityCirc &n : p.par_apply_rules(id0, min + extra - id0.len())) {
                if (seen(n)) continue;
                visited.push_back(n);
                if (n.len() < min) return {visited, add(n)};
                if (p.proved.contains(n)) return {visited, false};
                queue[n.len() - min].push_back(n);
                if (++counter > limit) {
                    p.assume.push_back(identity);
                    return {visited, true};
                }
            }
        }
        p.assume.push_back(identity);
        return {visited, true};
    }
    std::pair<std::optional<IdentityCirc>, std::vector<IdentityCirc>> prove(const IdentityCirc &identity) {
        const size_t min = identity.len();
        std::vector<std::deque<IdentityCirc>> queue(extra + 1);
        std::vector<IdentityCirc> visited{identity};
        auto seen = [&](const IdentityCirc &i) { return has(visited, i); };
        queue[0].push_back(identity);
        for (;;) {
            auto bucket = std::find_if(queue.begin(), queue.end(), [](const auto &b) { return !b.empty(); });
            if (bucket == queue.end()) return {identity, visited};
            IdentityCirc id0 = bucket->front();
            bucket->pop_front();
            for (IdentityCirc &n : p.par_apply_rules(id0, min + extra - id0.len())) {
                if (seen(n)) continue;
                visited.push_back(n);
                if (n.len() < min) {
                    auto [result, more] = prove(n);
                    for (auto &m : more)
                        if (!seen(m)) visited.push_back(m);
                    return {result, visited};
                }
                if (p.proved.contains(n)) return {std::nullopt, visited};
                queue[n.len() - min].push_back(n);
                if (visited.size() > limit) return {identity, visited};
            }
        }
    }
};

// Searches expand identities ahead of their turn when the pool has threads to spare; they end as the
// searches as written do, with the same visited identities, assumptions and proved identities.
TEST(prover_from_classes, searches_end_as_the_plain_searches) {
    for (unsigned nqubits : {2u, 3u}) {
        auto w = testing::prover_workload({gates::H, gates::CX, gates::T}, nqubits, 3);
        for (uint64_t limit : {uint64_t{40}, NO_LIMIT}) {
            IdentityProver p = w.rules_only, q = w.rules_only;
            PlainSearch plain{q, 3, limit};
            for (const IdentityCirc &i : w.identities) {
                ASSERT_EQ(p.add_identity(i, 3, limit), plain.add(i)) << i.str();
                ASSERT_EQ(texts(p.assume), texts(q.assume)) << i.str();
            }
            ASSERT_EQ(p.proved, q.proved);
            // Long identities not derivable from what the build kept: long searches.
            IdentityProver r = w.rules_only;
            for (const auto &a : p.assume) r.proved.insert(a);
            PlainSearch plain_r{r, 3, limit};
            for (size_t i = 0; i + 1 < w.identities.size(); i += 5) {
                IdentityCirc id = IdentityCirc::unchecked(w.identities[i].circ() + w.identities[i + 1].circ());
                if (id.len() > 14) continue;
                auto got = r.prove_identity_with_visited(id, 3, limit);
                auto [result, visited] = plain_r.prove(id);
                ASSERT_EQ(got.unproved, result) << id.str();
                const IdentitySet expected(visited.begin(), visited.end());
                ASSERT_EQ(sorted_texts(got.visited), sorted_texts(expected)) << id.str();
            }
        }
    }
}

TEST(prover, rule_map_knows_its_longest_key) {
    RuleMap m;
    EXPECT_EQ(m.max_key_len(), 0u);
    m[Circ::new_no_perm(instrs("h0 h0"))] = {};
    m.emplace(Circ::new_no_perm(instrs("h0")), std::vector<Circ>{});
    EXPECT_EQ(m.max_key_len(), 2u);
    m.insert_or_assign(Circ::new_no_perm(instrs("h0 x0 h0")), std::vector<Circ>{});
    EXPECT_EQ(m.max_key_len(), 3u);
    EXPECT_EQ(m.size(), 3u);
}

TEST(prover, rounds_count_each_alternative_as_work) {
    // One rule with many alternatives, each too short for its canonical forms to count their own work: a
    // round polls as it goes through them, inside the loop item that applies the rule.
    const char *pool[] = {"h0", "x0", "z0", "h1", "x1", "z1", "cx01", "cx10"};
    std::vector<Circ> alternatives;
    for (int k = 0; k < 8 * 8 * 8 * 8 * 8; ++k) {
        std::string words;
        for (int d = 0, rest = k; d < 5; ++d, rest /= 8) words += fmt::format("{0} {0} ", pool[rest % 8]);
        alternatives.push_back(Circ::new_no_perm(instrs(words)));
    }
    const size_t count = alternatives.size(), len = alternatives.front().len();
    IdentityProver p;
    p.circ_map[Circ::new_no_perm(instrs("x0 x0")).representative()] = std::move(alternatives);
    polls = 0;
    InterruptScope scope(count_poll);
    EXPECT_EQ(p.par_transition_pairs(id("x0 x0 cx01 cx01"), 100).size(), count);
    EXPECT_GE(static_cast<size_t>(polls), count * len / WORK_PER_POLL);
}

TEST(keyed_circ_hash, maps_draw_their_own_keys) {
    const Circ c = Circ::new_no_perm(instrs("h0 cx01"));
    KeyedCircHash a, b;
    EXPECT_NE(a(c), b(c));
    EXPECT_EQ(a(c), KeyedCircHash(a)(c));
    EXPECT_EQ(a(c), a(IdentityCirc::without_check(c)));
}

}  // namespace
}  // namespace tarnwick
