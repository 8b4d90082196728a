/*
 * Checks the canonical forms against fixed cases and against naive versions built from the public
 * operations (permut, reorder_instrs, compact_qubits, rotate) on random circuits. The random
 * trials also check that the forms stay the same under relabelling and rotation. Further tests
 * cover the panic texts, agreement between worker threads and the calling thread, and how the long
 * searches poll for interrupts and count their work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit.hpp"
#include "identity/circuit_testing.hpp"
#include "identity/idcircuit.hpp"
#include "utils/interrupt.hpp"
#include "utils/interrupt_testing.hpp"
#include "utils/panic_testing.hpp"
#include "utils/pool.hpp"

namespace tarnwick {
namespace {

using testing::circ;
using testing::instrs;
using testing::perm;

// A fixed seed, so every run of the identity check inside IdentityCirc draws the same values.
ChaCha12 test_rng() { return ChaCha12(std::array<uint8_t, 32>{11}); }

TEST(canonical, representatives) {
    // `rep` is the expected form from both entry points, and `p` is the relabelling that
    // representative_with_perm must return; in the swap01 case the SWAP is folded into the
    // permutation, leaving an empty circuit.
    struct Case {
        Circ c;
        Circ rep;
        Permut32 p;
    } cases[] = {
        {circ("", {1, 0}), circ("", {1, 0}), Permut32{}},
        {circ("swap01", {0, 1}), circ("", {1, 0}), Permut32{}},
        {circ("h1", {0, 1}), circ("h0", {0}), perm({1, 0})},
        // Both relabellings give the same circuit: the smaller relabelling wins, not the first visited.
        {circ("h0 h1", {0, 1}), circ("h0 h1", {0, 1}), perm({1, 0})},
        {circ("cx10 h1", {0, 1}), circ("cx01 h0", {0, 1}), perm({1, 0})},
        {circ("h2 swap01 cx12", {0, 1, 2}), circ("h0 cx10", {0, 2, 1}), perm({1, 2, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.c.str());
        // The plain form must equal the one that comes with a relabelling.
        EXPECT_EQ(c.c.representative(), c.rep) << c.c.representative().str();
        auto [rep, p] = c.c.representative_with_perm();
        EXPECT_EQ(rep, c.rep);
        EXPECT_EQ(p, c.p) << p.str();
    }
}

TEST(canonical, rotate_representatives) {
    ChaCha12 rng = test_rng();
    struct Case {
        // For example, "h1 x0 x0 h1" relabelled by exchanging 0 and 1 is "h0 x1 x1 h0", and its
        // rotation from the last h0 gives "h0 h0 x1 x1".
        Circ c, expected;
    } cases[] = {
        {circ("swap01", {1, 0}), circ("", {0, 1})},
        {circ("h0 h0", {0}), circ("h0 h0", {0})},
        {circ("h1 h1", {0, 1}), circ("h0 h0", {0})},
        {circ("h1 x0 x0 h1", {0, 1}), circ("h0 h0 x1 x1", {0, 1})},
        {circ("cx01 cx10 cx01", {1, 0}), circ("cx01 cx10 cx01", {1, 0})},
        {circ("s1 s1 z1 h0 h0", {0, 1}), circ("h0 h0 s1 s1 z1", {0, 1})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.c.rotate_representative(rng).circ(), c.expected)
            << c.c.str() << " -> " << c.c.rotate_representative(rng).str();
    }
    // A non-identity gets through the search to the IdentityCirc check; only its 38-character
    // fixed prefix is compared.
    EXPECT_EQ(panic_text([&] { circ("h0", {0}).rotate_representative(rng); }).substr(0, 38),
              "IdentityCirc: circuit is not identity ");
}

// A gate on no qubits gives no instruction that can start a rotation, so rotate_representative
// panics, while representative leaves the circuit as it is.
TEST(canonical, circuit_of_qubitless_gates_has_no_rotation) {
    GateMatrix one(1, 1);
    one(0, 0) = 1.0;
    Circ c = Circ::create({Instr32::create(Gate16::create("noq", {}, one), {})}, Permut32{});
    EXPECT_EQ(panic_text([&] { c.rotate_representative(); }),
              "Cannot find a canonical rotation of Circuit { noq() () }: no instruction acts on a qubit");
    EXPECT_EQ(c.representative(), c);
}

// The forms spelled out with the public operations, for comparison with the fast ones.
std::pair<Circ, Permut32> naive_representative(const Circ &arg) {
    // Mirrors the shared preparation: permutation cut to the qubits in use, SWAPs folded in.
    Circ c = arg.compact_qubits().remove_swaps();
    if (c.is_empty()) return {c, Permut32{}};
    std::optional<std::pair<Circ, Permut32>> best;
    for (Permut32 p : Permut32::all(c.nqubits())) {
        std::pair<Circ, Permut32> cand{c.permut(p).reorder_instrs().compact_qubits(), p};
        // Pairs compare by circuit first, so among equal circuits the smaller relabelling wins,
        // whatever the order of Permut32::all.
        if (!best || cand < *best) best = cand;
    }
    return *best;
}

Circ naive_rotate_representative(const Circ &arg) {
    Circ c = arg.compact_qubits().remove_swaps();
    if (c.is_empty()) return c;
    std::optional<Circ> best;
    for (Permut32 p : Permut32::all(c.nqubits())) {
        Circ pc = c.permut(p);
        for (size_t k = 0; k < pc.len(); ++k) {
            // Only rotations that start at an instruction on qubit 0 are candidates, as in the
            // fast search.
            if (!pc[k].qargs_.contains(0)) continue;
            Circ cand = pc.rotate(static_cast<int64_t>(k)).reorder_instrs().compact_qubits();
            if (!best || cand < *best) best = cand;
        }
    }
    return *best;
}

Circ random_circuit(std::mt19937 &gen, uint8_t n, size_t m) {
    const Gate16 one[] = {gates::H, gates::X, gates::S, gates::T, gates::Z};
    const Gate16 two[] = {gates::CX, gates::SWAP, *Gate16::from_name("cz")};
    std::vector<Instr32> out;
    for (size_t i = 0; i < m; ++i) {
        auto a = static_cast<uint8_t>(gen() % n);
        if (n > 1 && gen() % 3 == 0) {
            // The offset is 1 to n - 1, so b never equals a; with n = 3 and a = 2, offsets 1 and 2
            // give b = 0 and b = 1.
            auto b = static_cast<uint8_t>((a + 1 + gen() % (n - 1)) % n);
            out.push_back(Instr32::create(two[gen() % 3], {a, b}));
        } else {
            out.push_back(Instr32::create(one[gen() % 5], {a}));
        }
    }
    auto row = Permut32::all(n);
    // SWAPs among the gates and a random final permutation exercise both the folding and the
    // cutting.
    return Circ::create(std::move(out), row[gen() % row.size()]);
}

// 300 trials with 1 to 5 qubits (cycling) and 0 to 6 instructions.
TEST(canonical, agrees_with_the_forms_spelled_out_and_is_invariant) {
    std::mt19937 gen(2024);
    ChaCha12 rng = test_rng();
    const Gate16 swap = gates::SWAP;
    for (int trial = 0; trial < 300; ++trial) {
        const auto n = static_cast<uint8_t>(1 + trial % 5);
        Circ c = random_circuit(gen, n, gen() % 7);
        SCOPED_TRACE(c.str());
        auto [rep, p] = c.representative_with_perm();
        EXPECT_EQ(std::pair(rep, p), naive_representative(c));
        EXPECT_EQ(c.representative(), rep);
        auto row = Permut32::all(n);
        // An empty circuit keeps its permutation, so only circuits with instructions are relabelled away.
        if (!rep.is_empty()) {
            EXPECT_EQ(c.permut(row[gen() % row.size()]).representative(), rep);
        }

        // An identity made of the circuit and its inverse, in any rotation and relabelling.
        Circ id = c + c.inverse();
        Circ canon = id.rotate_representative(rng).circ();
        EXPECT_EQ(canon, naive_rotate_representative(id));
        // `turn` ranges over 0 to len inclusive, so a full turn is tested as well.
        auto turn = static_cast<int64_t>(gen() % (id.len() + 1));
        if (!canon.is_empty()) {
            EXPECT_EQ(id.rotate(turn).permut(row[gen() % row.size()]).rotate_representative(rng).circ(), canon);
        }
        for (Circ form : {rep, canon}) {
            // Neither form may keep a SWAP, since both fold them into the permutation.
            for (Instr32 i : form.instrs()) EXPECT_NE(i.gate(), swap);
        }
    }
}

// Both slots are 1, which only data read from outside can hold; the fast and naive paths must end
// in the same panic text.
TEST(canonical, repeated_qubits_from_stored_data_reach_the_identity_check) {
    Instr32 cx11 = instrs("cx01")[0];
    cx11.qargs_.slots = {1, 1};
    Circ c = Circ::create({cx11, cx11}, perm({0, 1}));
    EXPECT_EQ(panic_text([&] { c.rotate_representative(); }),
              panic_text([&] { IdentityCirc::unchecked(naive_rotate_representative(c)); }));
}

TEST(canonical, worker_threads_get_the_same_forms) {
    std::mt19937 gen(99);
    std::vector<Circ> ids;
    for (int i = 0; i < 64; ++i) {
        Circ c = random_circuit(gen, static_cast<uint8_t>(2 + i % 4), 6);
        ids.push_back(c + c.inverse());
    }
    // Each task seeds its own check from the operating system and permutes states in its own scratch.
    auto par = par_map(ids, [](const Circ &c) { return c.rotate_representative(); });
    ChaCha12 rng = test_rng();
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(par[i], ids[i].rotate_representative(rng));
}

// A hook that asks to stop at every poll it is given.
bool always_stop() { return true; }

// 600 instructions on 5 qubits give 120 relabellings, each costing far more than the poll
// threshold, so polling is active in every entry point.
TEST(canonical, long_forms_answer_interrupts) {
    // 600 x gates round 5 qubits: many polls' worth of candidates.
    std::vector<Instr32> xs;
    for (int k = 0; k < 600; ++k) xs.push_back(Instr32::create(gates::X, {static_cast<uint8_t>(k % 5)}));
    const Circ c = Circ::new_no_perm(xs);
    ChaCha12 rng = test_rng();
    InterruptScope scope(always_stop);
    EXPECT_THROW(c.representative(), Interrupted);
    EXPECT_THROW(c.representative_with_perm(), Interrupted);
    EXPECT_THROW(c.rotate_representative(rng), Interrupted);
    // Inside loop items too: a rule of a prover file may be that long.
    std::atomic<size_t> done{0};
    // No item finishes, so nothing is added to `done`.
    EXPECT_THROW(par_for_each(std::views::iota(0, 4), [&](int) { done += c.representative().len(); }, 1),
                 Interrupted);
    EXPECT_EQ(done.load(), 0u);
}

TEST(canonical, reordering_counts_its_swaps_as_work) {
    // Circuits of few instructions whose reordering moves instructions past long commuting runs: every
    // x(0) passes every x(1) before it, and a rotation of the alternating circuit passes half of the rest.
    constexpr size_t K = 2000, H = 200;
    std::vector<Instr32> xs(K, Instr32::create(gates::X, {1}));
    xs.insert(xs.end(), K, Instr32::create(gates::X, {0}));
    const Circ x_run = Circ::new_no_perm(xs);
    std::vector<Instr32> hs;
    for (size_t k = 0; k < H; ++k) {
        hs.push_back(Instr32::create(gates::H, {0}));
        hs.push_back(Instr32::create(gates::H, {1}));
    }
    const Circ alternating = Circ::new_no_perm(hs);
    ChaCha12 rng = test_rng();
    // The hook is only there to count polls; the interrupt check itself is never triggered.
    InterruptScope scope(count_poll);
    const std::vector<std::pair<std::function<void()>, size_t>> cases = {
        {[&] { x_run.representative(); }, K * K},
        {[&] { x_run.representative_with_perm(); }, K * K},
        // 2H starts, each about H * H / 2 swaps.
        {[&] { alternating.rotate_representative(rng); }, H * H * H},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        polls = 0;
        cases[i].first();
        // A loose lower bound: half of the expected work, divided by the work per poll. For x_run,
        // each of the 2000 x(0) passes all 2000 x(1) under the identity relabelling, which is
        // 4,000,000 swaps. For the alternating circuit, 400 starts at about 20,000 swaps each
        // gives 8,000,000.
        EXPECT_GE(static_cast<size_t>(polls), cases[i].second / 2 / WORK_PER_POLL);
    }
}

}  // namespace
}  // namespace tarnwick
