#include "search/raw_queries.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "search/simplify.hpp"
#include "state/gates.hpp"
#include "state/order_info.hpp"
#include "utils/fmt_join.hpp"
#include "utils/panic_testing.hpp"
#include "utils/pool.hpp"

namespace tarnwick {
namespace {

Evaluator evaluator(unsigned n, uint8_t seed) {
    ChaCha12 rng(std::array<uint8_t, 32>{seed});
    return Evaluator::from_random(rng, n);
}

std::string text(std::span<const Instr32> c) { return fmt::format("{}", fjoin(c, " ")); }

Instr32 ins(const char *name, std::initializer_list<uint8_t> qs) {
    return Instr32::create(*Gate16::from_name(name), qs);
}

RawECCs quiet_generate(const Evaluator &ev, size_t max_size) {
    testing::internal::CaptureStdout();
    RawECCs map = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, max_size).first;
    testing::internal::GetCapturedStdout();
    return map;
}

// What a circuit followed by its permutation does to a fixed random state, up to global phase.
StateVec run(const ECCMember &c) {
    ChaCha12 rng(std::array<uint8_t, 32>{99});
    StateVec s = StateVec::from_random(rng, c.perm.len());
    for (Instr32 i : c.instrs) apply_gate(s, i);
    apply_permutation(s, c.perm);
    s.normalize_arg();
    return s;
}

// Shared by the tests: h, cx, t on 3 qubits up to 3 gates.
class raw_queries : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ev_ = new Evaluator(evaluator(3, 5));
        map_ = new RawECCs(quiet_generate(*ev_, 3));
    }
    static void TearDownTestSuite() {
        delete map_;
        delete ev_;
    }
    static Evaluator *ev_;
    static RawECCs *map_;
};
Evaluator *raw_queries::ev_ = nullptr;
RawECCs *raw_queries::map_ = nullptr;

const std::vector<std::vector<Instr32>> PROBES = {
    {ins("h", {2})},
    {ins("cx", {2, 0}), ins("t", {0})},
    {ins("t", {1}), ins("cx", {1, 2}), ins("t", {1})},
    {ins("h", {0}), ins("h", {0})},
    {ins("cx", {0, 1}), ins("cx", {1, 0}), ins("cx", {0, 1})},
};

TEST_F(raw_queries, find_equivalents_writes_every_triple_in_the_candidates_labels) {
    for (const auto &x : PROBES) {
        const std::optional<ECC> found = find_equivalents(*map_, *ev_, x);
        ASSERT_TRUE(found);
        const CircuitECC &k = map_->inner.at(std::get<0>(ev_->evaluate(x)).hash_value());
        ASSERT_EQ(found->members.size(), k.circuits.size());
        const StateVec expected = run(ECCMember{x, Permut32::identity(3)});
        for (const ECCMember &m : found->members) EXPECT_TRUE(run(m).loose_eq(expected)) << text(x);
    }
    EXPECT_FALSE(find_equivalents(RawECCs::create(*ev_), *ev_, PROBES[0]));
    EXPECT_FALSE(find_equivalents(*map_, evaluator(3, 6), PROBES[0]));  // keys of another evaluator
}

TEST_F(raw_queries, compute_next_key_steps_from_the_first_circuit) {
    const uint64_t root = ev_->initial_key();
    for (Instr32 i : RawECCs::generate_instructions({gates::H, gates::CX, gates::T}, 3)) {
        const uint64_t one = std::get<0>(ev_->evaluate(std::vector{i})).hash_value();
        EXPECT_EQ(compute_next_key(*map_, *ev_, root, i), std::optional(one));
        // From there one gate further: the key of that class's first circuit extended by i.
        const std::vector<Instr32> first = map_->inner.at(one).circuits.front().instrs();
        std::vector<Instr32> two = first;
        two.push_back(i);
        const uint64_t k2 = std::get<0>(ev_->evaluate(two)).hash_value();
        EXPECT_EQ(compute_next_key(*map_, *ev_, one, i), std::optional(k2));
    }
    EXPECT_EQ(compute_next_key(*map_, *ev_, root ^ 1, ins("h", {0})), std::nullopt);
    EXPECT_EQ(compute_next_key(RawECCs::create(*ev_), *ev_, root, ins("h", {0})), std::nullopt);
}

TEST_F(raw_queries, switch_evaluator_rekeys_and_shares_the_lists) {
    const RawECCs same = switch_evaluator(*map_, *ev_);
    ASSERT_EQ(same.inner.size(), map_->inner.size());
    for (const auto &[key, ecc] : map_->inner) {
        ASSERT_TRUE(same.inner.contains(key));
        EXPECT_EQ(same.inner.at(key).circuits.size(), ecc.circuits.size());
    }
    // Under another evaluator, from a search that is released before the result is read.
    const Evaluator other = evaluator(3, 8);
    std::optional<RawECCs> source = quiet_generate(*ev_, 2);
    const RawECCs moved = switch_evaluator(*source, other);
    const size_t classes = source->inner.size();
    source.reset();
    EXPECT_FALSE(moved.drop);
    EXPECT_EQ(moved.inner.size(), classes);
    for (const auto &[key, ecc] : moved.inner) {
        EXPECT_TRUE(ecc.front_gates.empty() && ecc.back_gates.empty());
        EXPECT_EQ(ecc.size, ecc.circuits.front().instrs().size());
        for (const CircTriple &t : ecc.circuits) {
            EXPECT_EQ(std::get<0>(other.evaluate(t.instrs())).hash_value(), key);
            EXPECT_TRUE(run(simplify(t)).loose_eq(run(simplify(ecc.circuits.front())))) << display(ecc);
        }
    }
}

// Re-keyed classes keep their members apart: every member moves by the class's one change of frame, its
// instructions by one relabelling r and its permutation p to s * r * p * r^-1.
TEST_F(raw_queries, switch_evaluator_moves_each_class_as_a_whole) {
    const RawECCs same = switch_evaluator(*map_, *ev_);
    for (const auto &[key, ecc] : map_->inner) {
        const CircuitECC &kept = same.inner.at(key);
        for (size_t i = 0; i < ecc.circuits.size(); ++i) {
            EXPECT_EQ(kept.circuits[i].front_perm, ecc.circuits[i].front_perm) << display(ecc);
            EXPECT_EQ(kept.circuits[i].back_perm, ecc.circuits[i].back_perm) << display(ecc);
        }
    }
    EXPECT_EQ(simplify(same), simplify(*map_));

    const Evaluator other = evaluator(3, 8);
    const RawECCs moved = switch_evaluator(*map_, other);
    auto moved_by = [](const ECCMember &m, Permut32 r, Permut32 s) {
        std::vector<Instr32> instrs;
        for (Instr32 i : m.instrs) instrs.push_back(i.apply_permutation(r));
        return ECCMember{instrs, s * r * m.perm * r.inv()};
    };
    for (const auto &[key, ecc] : map_->inner) {
        const CircuitECC &k = moved.inner.at(std::get<0>(other.evaluate(ecc.circuits.front().instrs())).hash_value());
        ASSERT_EQ(k.circuits.size(), ecc.circuits.size());
        bool one_frame = false;
        for (Permut32 r : Permut32::all(3)) {
            for (Permut32 s : Permut32::all(3)) {
                bool all = true;
                for (size_t i = 0; all && i < ecc.circuits.size(); ++i) {
                    all = simplify(k.circuits[i]) == moved_by(simplify(ecc.circuits[i]), r, s);
                }
                one_frame = one_frame || all;
            }
        }
        EXPECT_TRUE(one_frame) << display(ecc) << " became " << display(k);
    }
}

TEST_F(raw_queries, switch_evaluator_failures) {
    const Permut32 id = Permut32::identity(3);
    RawECCs mixed = RawECCs::create(*ev_);
    mixed.add_entry(1, id, id, {}, std::vector{ins("h", {0})});
    mixed.add_entry(1, id, id, {}, std::vector{ins("t", {1})});
    EXPECT_EQ(panic_text([&] { switch_evaluator(mixed, *ev_); }), "Inconsistent ECC detected during evaluator switch");
    // One key, but no pair frames the second h(0) as the class frames the first: qubits 0 and 1 are not alike.
    RawECCs reframed = RawECCs::create(*ev_);
    const Permut32 sw = Permut32::from_iter({1, 0, 2});
    reframed.add_entry(1, id, id, {}, std::vector{ins("h", {0})});
    reframed.add_entry(1, sw, sw, {}, std::vector{ins("h", {0})});
    ASSERT_EQ(reframed.inner.at(1).circuits.size(), 2u);
    EXPECT_EQ(panic_text([&] { switch_evaluator(reframed, *ev_); }),
              "Inconsistent ECC detected during evaluator switch");

    RawECCs twice = RawECCs::create(*ev_);
    twice.add_entry(1, id, id, {}, std::vector{ins("h", {0})});
    twice.add_entry(2, id, id, {}, std::vector{ins("h", {1})});
    // The class filed first under the new key is the re-keyed h(0), with the pair the new evaluator gives.
    const auto [key_state, front, back, forward] = ev_->evaluate(std::vector{ins("h", {0})});
    const CircTriple rekeyed{front, twice.inner.at(1).circuits[0].circ, back};
    EXPECT_EQ(panic_text([&] { switch_evaluator(twice, *ev_); }),
              "Hash collision detected during evaluator switch: CircuitECC { size: 1, front_gates: {}, back_gates: {}, "
              "circuits: [" +
                  rekeyed.debug() +
                  "] } vs CircuitECC { size: 1, front_gates: {h(1)}, back_gates: {h(1)}, "
                  "circuits: [(0 1 2) h(1) (0 1 2)] }");

    // A SWAP keys as the empty circuit does. The set's own empty-circuit class, re-keyed first, stands there
    // with size 0, and the SWAP's class must not take its place: only the result's own starting class may.
    RawECCs rooted = RawECCs::create(*ev_);
    rooted.add_entry(1, id, id, {}, std::vector{ins("swap", {0, 1})});
    ASSERT_EQ(rooted.inner.entry(0).first, ev_->initial_key());
    EXPECT_EQ(panic_text([&] { switch_evaluator(rooted, *ev_); }),
              "Hash collision detected during evaluator switch: " + rooted.inner.entry(0).second.debug() + " vs " +
                  rooted.inner.at(1).debug());
}

TEST_F(raw_queries, checked_equivalent_answers_alike_for_equivalent_inputs) {
    for (const auto &x : PROBES) {
        const ECCMember input{x, Permut32::identity(3)};
        const ECCMember r = checked_equivalent(*map_, x, input.perm, *ev_);
        EXPECT_TRUE(run(r).loose_eq(run(input))) << text(x);
        // Every stored circuit of the class, written in x's labels, is the same circuit.
        const std::optional<ECC> stored = find_equivalents(*map_, *ev_, x);
        for (const ECCMember &m : stored->members) {
            EXPECT_EQ(checked_equivalent(*map_, m.instrs, m.perm, *ev_), r) << text(m.instrs);
        }
    }
}

TEST_F(raw_queries, check_identity_subset_needs_every_member_represented) {
    const RawECCs smaller = quiet_generate(*ev_, 2);
    check_identity_subset(*map_, *map_, *ev_);
    check_identity_subset(smaller, *map_, *ev_);
    check_identity_subset(RawECCs::create(*ev_), smaller, *ev_);
    // The h class has no counterpart in a map of the empty circuit alone.
    testing::internal::CaptureStdout();
    const RawECCs h_only = RawECCs::generate(*ev_, {gates::H}, 1).first;
    testing::internal::GetCapturedStdout();
    const std::string missing = "assertion failed: ecc1.contains_key(&bv.hash_value())";
    EXPECT_EQ(panic_text([&] { check_identity_subset(h_only, RawECCs::create(*ev_), *ev_); }), missing);
    EXPECT_EQ(panic_text([&] { check_identity_subset(*map_, *map_, evaluator(3, 9)); }), missing);
    // Two-qubit members keyed on three qubits find their classes, but not a frame to compare in.
    testing::internal::CaptureStdout();
    const RawECCs two = RawECCs::generate(evaluator(2, 5), {gates::H}, 1).first;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(panic_text([&] { check_identity_subset(two, *map_, *ev_); }),
              "Checked equivalence needs one qubit count: the circuit's permutation has 2 points, the raw set 3 "
              "qubits and the evaluator 3");
}

TEST(raw_queries_reduce, surface_gates_under_a_mask_keep_positions) {
    const Instr32 h0 = ins("h", {0}), t1 = ins("t", {1}), cx01 = ins("cx", {0, 1}), h2 = ins("h", {2});
    const std::vector<Instr32> c = {h0, cx01, t1, h2};
    using S = std::vector<std::pair<Instr32, uint8_t>>;
    const std::vector<std::pair<uint64_t, S>> cases = {
        {0b1111, {{h0, 0}, {h2, 3}}},
        {0b1110, {{cx01, 1}, {h2, 3}}},
        {0b1100, {{t1, 2}, {h2, 3}}},
        {0b0000, {}},
    };
    for (const auto &[mask, expected] : cases) EXPECT_EQ(circuit_get_surface_gates_hashmap(c, mask), expected) << mask;
}

TEST(raw_queries_reduce, reduction_removes_shared_surface_gates) {
    const Instr32 h0 = ins("h", {0}), h1 = ins("h", {1}), t0 = ins("t", {0}), t1 = ins("t", {1}),
                  cx01 = ins("cx", {0, 1});
    const Permut32 id = Permut32::identity(2), sw = Permut32::from_iter({1, 0});
    struct Case {
        std::vector<Instr32> c1;
        Permut32 q1;
        std::vector<Instr32> c2;
        Permut32 q2;
        size_t removed;
        std::vector<Instr32> k1, k2;
    };
    const std::vector<Case> cases = {
        {{h0, t0}, id, {t1, h1}, id, 0, {h0, t0}, {t1, h1}},
        {{h0, cx01, t1}, id, {h0, t0}, id, 1, {cx01, t1}, {t0}},
        // t(1) followed by the swap ends on qubit 0, as t(0) does.
        {{cx01, t1}, sw, {h0, t0}, id, 1, {cx01}, {h0}},
        {{h0}, id, {h0}, id, 1, {}, {}},
    };
    for (Case c : cases) {
        EXPECT_EQ(reduce_equivalence(c.c1, c.q1, c.c2, c.q2), c.removed);
        EXPECT_EQ(c.c1, c.k1);
        EXPECT_EQ(c.c2, c.k2);
    }
    // The second h(0) of b goes at the back but not at the front: b loses two, a one.
    std::vector<Instr32> a = {h0, h1}, b = {h0, h0};
    EXPECT_EQ(panic_text([&] { reduce_equivalence(a, id, b, id); }), "mask1f: 10, mask1b: 1, mask2f: 10, mask2b: 10");
    std::vector<Instr32> long_circuit(64, h0);
    EXPECT_EQ(panic_text([&] { reduce_equivalence(long_circuit, id, b, id); }),
              "Circuits of at most 63 instructions can be reduced, got 64");
}

TEST(raw_queries_reduce, checked_equivalent_reports_cores_that_disagree) {
    // A corrupt set: the class of x(0) t(0) holds h(0) t(0). Both cores, h(0) and x(0), have classes of
    // their own, so the two recursive answers differ.
    const Evaluator ev = evaluator(1, 3);
    const Instr32 h = ins("h", {0}), x = ins("x", {0}), t = ins("t", {0});
    const Permut32 id = Permut32::identity(1);
    auto key = [&](std::vector<Instr32> c) { return std::get<0>(ev.evaluate(c)).hash_value(); };
    RawECCs s = RawECCs::create(ev);
    const std::optional<InstrList> lh = s.add_entry(key({h}), id, id, {}, std::vector{h});
    ASSERT_TRUE(lh && s.add_entry(key({x}), id, id, {}, std::vector{x}));
    ASSERT_TRUE(s.add_entry(key({x, t}), id, id, *lh, std::vector{h, t}));
    const std::string expected = fmt::format(
        "Non-deterministic equivalence detected during checked equivalence: \n {} vs x(0) t(0) \n h(0) {} vs x(0) "
        "{} \n h(0) {} vs x(0) {}",
        display(s.inner.at(key({x, t}))), id, id, id, id);
    EXPECT_EQ(panic_text([&] { checked_equivalent(s, std::vector{x, t}, id, ev); }), expected);
}

// Searched sets whose checked walk comes back to its own arguments, and the arguments it comes back to.
TEST(raw_queries_reduce, checked_walk_that_recurs_names_the_circuit) {
    struct Case {
        unsigned nqubits;
        uint8_t seed;
        std::vector<Instr32> gates;
        size_t max_size;
        std::vector<Instr32> recurring;
        Permut32 perm;
    };
    const Instr32 h0 = ins("h", {0}), h1 = ins("h", {1}), h2 = ins("h", {2}), h3 = ins("h", {3});
    const Instr32 cy10 = ins("cy", {1, 0}), cy21 = ins("cy", {2, 1}), cy20 = ins("cy", {2, 0});
    const Instr32 cy12 = ins("cy", {1, 2}), cy02 = ins("cy", {0, 2});
    const std::vector<Case> cases = {
        {3, 0, {h0, cy10, cy21}, 9, {cy20, h0, cy12, cy20, h0, cy12, cy20}, Permut32::from_iter({0, 2, 1})},
        {4, 3, {h3, cy12, cy02, h1, h2}, 8, {h1, cy10, h1, h0, cy10}, Permut32::identity(4)},
    };
    for (const Case &c : cases) {
        const Evaluator ev = evaluator(c.nqubits, c.seed);
        testing::internal::CaptureStdout();
        const RawECCs raw = RawECCs::search(ev, c.gates, c.max_size).first;
        testing::internal::GetCapturedStdout();
        const std::string expected =
            fmt::format("Checked equivalence does not terminate: the circuit [{}] with permutation {} recurs",
                        fjoin(c.recurring, ", "), c.perm);
        EXPECT_EQ(panic_text([&] { check_identity_subset(raw, raw, ev); }), expected);
        // A loop started by a loop item runs on one thread: the same failure is reported.
        std::string on_one_thread;
        par_for_each(std::views::iota(0, 1),
                     [&](int) { on_one_thread = panic_text([&] { check_identity_subset(raw, raw, ev); }); });
        EXPECT_EQ(on_one_thread, expected);
        // Walked on its own, the circuit comes back to itself.
        EXPECT_EQ(panic_text([&] { checked_equivalent(raw, c.recurring, c.perm, ev); }), expected);
    }
}

TEST(raw_queries_reduce, export_equivalence_cores) {
    InstrArena arena;
    const Permut32 id = Permut32::identity(2);
    const Instr32 h0 = ins("h", {0}), t1 = ins("t", {1}), x0 = ins("x", {0});
    CircuitECC k;
    k.size = 1;
    k.circuits.push_back({id, arena.cons(t1, arena.cons(h0, {})), id});
    k.circuits.push_back({id, arena.cons(x0, {}), id});
    const std::vector<Instr32> same = {h0, t1}, other = {x0, t1};
    const ECCMember empty{{}, id};
    EXPECT_EQ(export_equivalence(k, same, id, id), std::pair(empty, empty));
    EXPECT_EQ(export_equivalence(k, other, id, id), std::pair(ECCMember{{h0}, id}, ECCMember{{x0}, id}));
    EXPECT_EQ(panic_text([&] { export_equivalence(k, std::vector{ins("h", {1})}, id, id); }),
              "No equivalence found during export_equivalence: h(0) t(1) (0 1), x(0) (0 1) = h(1) (0 1)");
}

}  // namespace
}  // namespace tarnwick
