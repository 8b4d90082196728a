#include "identity/eccprove/proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit_testing.hpp"
#include "identity/eccprove/prover.hpp"
#include "identity/eccprove/prover_testing.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

// Tracker tests run on a made-up rule graph: nodes are circuits (never checked as identities) and
// each node's round yields the pairs listed for it.
IdentityCirc node(const std::string &words) { return IdentityCirc::without_check(testing::circ(words, {0, 1})); }

struct Graph {
    std::map<IdentityCirc, ProofRules::Pairs> pairs;
    std::set<IdentityCirc> assumed;
    std::set<IdentityCirc> unknown;
    std::vector<IdentityCirc> expanded;
    std::vector<uint64_t> budgets;

    void derive(const std::string &conclusion, const std::string &left, const std::string &right) {
        pairs[node(conclusion)].emplace_back(node(left), node(right));
    }
    ProofRules rules() {
        return {[this](const IdentityCirc &i) { return assumed.contains(i); },
                [this](const IdentityCirc &i) { return !unknown.contains(i); },
                [this](const IdentityCirc &i, uint64_t budget) {
                    expanded.push_back(i);
                    budgets.push_back(budget);
                    auto it = pairs.find(i);
                    return it == pairs.end() ? ProofRules::Pairs{} : it->second;
                }};
    }
};

struct Outcome {
    bool proven;
    std::string out;
};

Outcome prove(ProofTracker &tracker, Graph &g, const std::string &target, uint64_t additional_size = 3,
          uint64_t count_limit = 1000) {
    ::testing::internal::CaptureStdout();
    bool proven = tracker.prove(node(target), g.rules(), additional_size, count_limit);
    return {proven, ::testing::internal::GetCapturedStdout()};
}

std::string exploring(const std::string &words, size_t queued) {
    IdentityCirc i = node(words);
    return fmt::format("Exploring {:x} {} {} ({} queued)\n", i.hash_value(), i.len(), i.str(), queued);
}

Proof proof(std::vector<std::pair<std::string, std::optional<PremisePair>>> entries) {
    Proof p;
    for (auto &[words, premises] : entries) p.entries.emplace_back(node(words), premises);
    return p;
}

TEST(proof, text_repr_and_order) {
    Proof three = proof({{"h0 h0", PremisePair{1, 2}}, {"x0 x0", std::nullopt}, {"z0 z0", PremisePair{7, 0}}});
    EXPECT_EQ(three.str(),
              "0: Identity { h(0) h(0) (0 1) } <- 1, 2\n"
              "1: Identity { x(0) x(0) (0 1) } <- ASSUME\n"
              "2: Identity { z(0) z(0) (0 1) } <- 7, 0\n");
    EXPECT_EQ(three.repr(), "3");
    EXPECT_EQ(Proof{}.str(), "");
    EXPECT_EQ(Proof{}.repr(), "0");

    // Ascending: a prefix first; identities by circuit order; no premises before any; then by l, r.
    std::vector<Proof> ascending = {
        Proof{},
        proof({{"h0 h0", std::nullopt}}),
        proof({{"h0 h0", PremisePair{0, 5}}}),
        proof({{"h0 h0", PremisePair{1, 0}}}),
        proof({{"h0 h0", PremisePair{1, 0}}, {"x0 x0", std::nullopt}}),
        proof({{"x0 x0", std::nullopt}}),
        proof({{"h0 h0 h0 h0", std::nullopt}}),
    };
    for (size_t i = 0; i + 1 < ascending.size(); ++i) EXPECT_LT(ascending[i], ascending[i + 1]) << i;
}

TEST(proof, future_debug_text) {
    EXPECT_EQ(ProofFuture{}.debug(), "Waiting { expanded: false, notify: [] }");
    EXPECT_EQ((ProofFuture{ProofWaiting{true, {{1, 2}, {3, 18446744073709551615u}}}}.debug()),
              "Waiting { expanded: true, notify: [(1, 2), (3, 18446744073709551615)] }");
    EXPECT_EQ(ProofFuture{ProofResult{}}.debug(), "Result(None)");
    EXPECT_EQ((ProofFuture{ProofResult{PremisePair{4, 5}}}.debug()), "Result(Some((4, 5)))");
}

TEST(proof_tracker, both_premises_assumed) {
    Graph g;
    g.derive("h0 h0", "x0 x0", "z0 z0");
    g.assumed = {node("x0 x0"), node("z0 z0")};
    ProofTracker t;
    Outcome r = prove(t, g, "h0 h0");
    EXPECT_TRUE(r.proven);
    EXPECT_EQ(r.out, exploring("h0 h0", 0));
    EXPECT_EQ(t.export_proof(node("h0 h0").hash_value()),
              proof({{"h0 h0", PremisePair{1, 2}}, {"x0 x0", std::nullopt}, {"z0 z0", std::nullopt}}));
}

TEST(proof_tracker, assumed_target_is_its_own_proof) {
    Graph g;
    g.assumed = {node("h0 h0")};
    ProofTracker t;
    Outcome r = prove(t, g, "h0 h0", 3, 0);
    EXPECT_TRUE(r.proven);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(t.export_proof(node("h0 h0").hash_value()).str(), "0: Identity { h(0) h(0) (0 1) } <- ASSUME\n");
}

TEST(proof_tracker, fails_over_limit_or_when_exhausted) {
    Graph g;
    g.derive("h0 h0", "x0 x0", "z0 z0");
    g.assumed = {node("z0 z0")};
    ProofTracker over;
    EXPECT_EQ(prove(over, g, "h0 h0", 3, 0).out, "Proof search exceeded limit of 0 states.\n");

    // x0 x0 may not serve as a premise, so nothing derives the target.
    g.unknown = {node("x0 x0")};
    ProofTracker exhausted;
    Outcome r = prove(exhausted, g, "h0 h0");
    EXPECT_FALSE(r.proven);
    EXPECT_EQ(r.out, exploring("h0 h0", 0));
    EXPECT_EQ(panic_text([&] { exhausted.export_proof(node("h0 h0").hash_value()); }),
              "(IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0 1) }), Waiting { expanded: true, notify: [] })");
}

// The target waits on A and B; A is proven first (it is shorter), then B, whose resolution proves
// the target with B as its first premise. Both share the assumption C, listed once.
TEST(proof_tracker, later_premise_first_and_shared_subproof) {
    Graph g;
    g.derive("h0 h0", "x0 x0", "cx01 cx01 cx01 cx01 cx01 cx01");
    g.derive("x0 x0", "z0 z0", "y0 y0");
    g.derive("cx01 cx01 cx01 cx01 cx01 cx01", "z0 z0", "s0 sdg0");
    g.assumed = {node("z0 z0"), node("y0 y0"), node("s0 sdg0")};
    ProofTracker t;
    Outcome r = prove(t, g, "h0 h0");
    EXPECT_TRUE(r.proven);
    EXPECT_EQ(r.out, exploring("h0 h0", 0));
    EXPECT_EQ(t.export_proof(node("h0 h0").hash_value()).str(),
              "0: Identity { h(0) h(0) (0 1) } <- 1, 4\n"
              "1: Identity { cx(0, 1) cx(0, 1) cx(0, 1) cx(0, 1) cx(0, 1) cx(0, 1) (0 1) } <- 2, 3\n"
              "2: Identity { z(0) z(0) (0 1) } <- ASSUME\n"
              "3: Identity { s(0) sdg(0) (0 1) } <- ASSUME\n"
              "4: Identity { x(0) x(0) (0 1) } <- 2, 5\n"
              "5: Identity { y(0) y(0) (0 1) } <- ASSUME\n");
    // Rule identities longer than the target's budget allows still expand, with no extra room.
    EXPECT_EQ(g.budgets, (std::vector<uint64_t>{3, 3, 0}));
}

// Once A is proven, P and Q (queued for A's first derivation) lead nowhere: they are skipped
// without their rounds, and B, queued behind them, completes the proof.
TEST(proof_tracker, skips_identities_that_cannot_contribute) {
    Graph g;
    g.derive("h0 h0", "x0 x0", "h0 x0 x0 h0 z0 z0 z0 z0");
    g.derive("x0 x0", "h1 h1 h1 h1 h1 h1", "x1 x1 x1 x1 x1 x1");
    g.derive("x0 x0", "z0 z0", "y0 y0");
    g.derive("h0 x0 x0 h0 z0 z0 z0 z0", "z0 z0", "y0 y0");
    g.assumed = {node("z0 z0"), node("y0 y0")};
    ProofTracker t;
    EXPECT_TRUE(prove(t, g, "h0 h0").proven);
    EXPECT_EQ(g.expanded, (std::vector<IdentityCirc>{node("h0 h0"), node("x0 x0"), node("h0 x0 x0 h0 z0 z0 z0 z0")}));
    EXPECT_EQ(t.table().address(node("h1 h1 h1 h1 h1 h1").hash_value())->value,
              (ProofFuture{ProofWaiting{false, {{node("x1 x1 x1 x1 x1 x1").hash_value(), node("x0 x0").hash_value()}}}}));
}

// A chain of 60 pending derivations, link i of i + 1 instructions, each link waiting twice on the
// next one: every link is queued twice and its second, already expanded entry is counted too, so the
// 51st and 101st identities taken up are the second entries of links 25 and 50. The last link's
// proof travels back up the whole chain.
TEST(proof_tracker, progress_lines_and_long_chains) {
    auto link = [](size_t i) {
        std::string words = "h0";
        for (size_t k = 0; k < i; ++k) words += " h0";
        return words;
    };
    Graph g;
    g.assumed = {node("cx01 cx01")};
    for (size_t i = 0; i < 60; ++i) {
        for (int twice = 0; twice < 2; ++twice) g.derive(link(i), i + 1 < 60 ? link(i + 1) : "cx01 cx01", "cx01 cx01");
    }
    ProofTracker t;
    Outcome r = prove(t, g, link(0));
    EXPECT_TRUE(r.proven);
    EXPECT_EQ(r.out, exploring(link(0), 0) + exploring(link(25), 2) + exploring(link(50), 2));
    Proof p = t.export_proof(node(link(0)).hash_value());
    ASSERT_EQ(p.entries.size(), 61u);
    EXPECT_EQ(p.entries[58], (ProofEntry{node(link(58)), PremisePair{59, 60}}));
    EXPECT_EQ(p.entries[59], (ProofEntry{node(link(59)), PremisePair{60, 60}}));
    EXPECT_EQ(p.entries[60], (ProofEntry{node("cx01 cx01"), std::nullopt}));
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// h h x x rewrites to z z x x (proved) through the rule h h -> z z, whose rule identity is z z h h.
struct SmallProver {
    IdentityProver prover;
    IdentityCirc target = testing::circ("h0 h0 x0 x0", {0}).rotate_representative();
    IdentityCirc rewritten = testing::circ("z0 z0 x0 x0", {0}).rotate_representative();
    IdentityCirc rule = testing::circ("z0 z0 h0 h0", {0}).rotate_representative();

    SmallProver() {
        prover.circ_map[Circ::new_no_perm(testing::instrs("h0 h0")).representative()] = {testing::circ("z0 z0", {0})};
        prover.proved = {rewritten, rule};
    }
};

TEST(export_proof, outcomes) {
    SmallProver s;
    const std::string line = fmt::format("Exploring {:x} 4 {} (0 queued)\n", s.target.hash_value(), s.target.str());
    const std::string failed = "Failed to export proof for proved identity";
    struct Case {
        std::vector<IdentityCirc> assume;
        bool proved;
        uint64_t count_limit;
        std::string out;
        std::string result;  // the proof's text, "None", or the failure
    };
    const std::vector<Case> cases = {
        {{s.rewritten, s.rule},
         true,
         100,
         line,
         "0: Identity { h(0) h(0) x(0) x(0) (0) } <- 1, 2\n"
         "1: Identity { x(0) x(0) z(0) z(0) (0) } <- ASSUME\n"
         "2: Identity { h(0) h(0) z(0) z(0) (0) } <- ASSUME\n"},
        {{s.target}, true, 0, "", "0: Identity { h(0) h(0) x(0) x(0) (0) } <- ASSUME\n"},
        {{s.rewritten, s.rule}, false, 100, "", "None"},
        {{s.rewritten, s.rule}, true, 0, "Proof search exceeded limit of 0 states.\n", failed},
        // Nothing to rest the premises on: the tracker runs out of identities.
        {{}, true, 100, line, failed},
    };
    for (const Case &c : cases) {
        IdentityProver prover = s.prover;
        prover.assume = c.assume;
        if (!c.proved) prover.proved.clear();
        ::testing::internal::CaptureStdout();
        std::string result;
        try {
            std::optional<Proof> p = export_proof(prover, s.target, 3, c.count_limit);
            result = p ? p->str() : "None";
        } catch (const Panic &e) {
            result = e.message();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out) << c.result;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(prover.assume, c.assume);
    }
}

// Proofs exported from a prover built from generated classes are sound: every derived entry is one
// rule application (its premises are a rewritten identity and its rule identity, in either order),
// every leaf is an assumption, every index points into the proof and each identity is listed once.
TEST(export_proof, proofs_of_generated_identities_are_derivations) {
    struct Case {
        std::vector<Gate16> gates;
        unsigned nqubits;
        size_t max_size;
    };
    for (const auto &c :
         {Case{{gates::H, gates::CX, gates::T}, 2, 4}, Case{{gates::H, gates::CX, gates::SWAP}, 3, 3}}) {
        auto w = testing::prover_workload(c.gates, c.nqubits, c.max_size);
        IdentityProver p = w.rules_only;
        for (const auto &i : w.identities) p.add_identity(i, 3, 50000000);
        size_t derived = 0;  // proofs with at least one rule application
        for (const IdentityCirc &target : w.identities) {
            ::testing::internal::CaptureStdout();
            std::optional<Proof> proof = export_proof(p, target, 3, 50000000);
            ::testing::internal::GetCapturedStdout();
            if (!proof) continue;
            derived += proof->entries.size() > 1;
            const auto &entries = proof->entries;
            ASSERT_FALSE(entries.empty());
            EXPECT_EQ(entries[0].first, target);
            const uint64_t max_size = target.len() + 3;
            std::set<IdentityCirc> seen;
            for (size_t k = 0; k < entries.size(); ++k) {
                const auto &[identity, premises] = entries[k];
                EXPECT_TRUE(seen.insert(identity).second) << identity.str();
                if (!premises) {
                    EXPECT_NE(std::find(p.assume.begin(), p.assume.end(), identity), p.assume.end()) << identity.str();
                    continue;
                }
                const auto [l, r] = *premises;
                ASSERT_LT(l, entries.size());
                ASSERT_LT(r, entries.size());
                const uint64_t budget = identity.len() <= max_size ? max_size - identity.len() : 0;
                bool applied = false;
                for (const auto &[rewritten, rule] : p.par_transition_pairs(identity, budget)) {
                    applied |= (rewritten == entries[l].first && rule == entries[r].first) ||
                               (rule == entries[l].first && rewritten == entries[r].first);
                }
                EXPECT_TRUE(applied) << target.str() << ": entry " << k << " " << identity.str();
            }
        }
        EXPECT_GT(derived, 0u) << c.nqubits;
    }
}

}  // namespace
}  // namespace tarnwick
