/*
 * Tests for turning raw search results into sorted ECC sets: reading a stored circuit back into
 * time order in its class frame, ordering and relabelling the members of one class, sorting
 * classes through packed keys, and the whole pipeline on a real search. The helpers build stored
 * lists through an arena and silence descriptor 1 while a search runs. Hand-written cases check
 * exact outputs, a seeded random set compares sort_eccs with std::stable_sort, and the search test
 * checks invariants over 2 and 3 qubits.
 */
#include "search/simplify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "circ/gate/gates.hpp"
#include "utils/panic_testing.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {


/// A stored list from instructions in time order.
InstrList stored(InstrArena &arena, std::initializer_list<Instr32> instrs) {
    InstrList l;
    // cons puts each instruction in front, so the last instruction in time order ends up at the
    // head, newest first, as the search stores them.
    for (Instr32 i : instrs) l = arena.cons(i, l);
    return l;
}

/// Runs `f` with file descriptor 1 sent to /dev/null (the search prints progress there).
template <class F>
void quietly(F &&f) {
    // The duplicate of descriptor 1 is what the final dup2 restores; the /dev/null descriptor can
    // be closed right after dup2 because descriptor 1 then refers to the same file.
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    f();
    dup2(saved, 1);
    close(saved);
}

TEST(simplify, triple_reads_back_into_the_class_frame) {
    InstrArena arena;
    // front (1 2 0): stored qubit q sits on inv(front)[q], so 1 -> 0, 2 -> 1, 0 -> 2.
    CircTriple t{P({1, 2, 0}), stored(arena, {I("h", {1}), I("cx", {2, 0})}), P({0, 2, 1})};
    // read_out keeps the stored newest-first order, so cx comes first; cx(2, 0) becomes cx(1, 2)
    // because 2 -> 1 and 0 -> 2.
    EXPECT_EQ(read_out(t.circ, t.front_perm), (std::vector<Instr32>{I("cx", {1, 2}), I("h", {0})}));
    EXPECT_EQ(read_out_in_time_order(t.circ, t.front_perm), (std::vector<Instr32>{I("h", {0}), I("cx", {1, 2})}));
    // An empty list reads out as an empty vector.
    EXPECT_EQ(read_out_in_time_order({}, t.front_perm), std::vector<Instr32>{});
    ECCMember m = simplify(t);
    EXPECT_EQ(m.instrs, (std::vector<Instr32>{I("h", {0}), I("cx", {1, 2})}));
    EXPECT_EQ(m.perm, P({0, 2, 1}) * P({1, 2, 0}));
    EXPECT_EQ(display(t), fmt::format("h(0) cx(1, 2) {}", m.perm));
    CircuitECC root = CircuitECC::root(2);
    // The root circuit has no instructions, so its display is just a blank followed by the
    // permutation.
    EXPECT_EQ(display(root.circuits[0]), " (0 1)");
    root.circuits.push_back(t);
    EXPECT_EQ(display(root), fmt::format("CircuitECC {{ (0 1), {}}}", display(t)));
}

TEST(simplify, class_members_are_sorted_then_relabelled) {
    struct Case {
        const char *what;
        std::vector<std::pair<std::vector<Instr32>, Permut32>> filed;  // in the class frame, identity fronts
        std::vector<ECCMember> want;
    } cases[] = {
        {"first member on qubits 1 and 2", {{{I("cx", {1, 2})}, P({0, 1, 2})}}, {{{I("cx", {0, 1})}, P({0, 1, 2})}}},
        {"first member on qubit 2 only: 2 and 0 exchange, 1 stays",
         {{{I("x", {0}), I("x", {0}), I("h", {2})}, P({1, 0, 2})}, {{I("h", {2})}, P({0, 1, 2})}},
         {{{I("h", {0})}, P({0, 1, 2})}, {{I("x", {2}), I("x", {2}), I("h", {0})}, P({0, 2, 1})}}},
        {"empty first member keeps every label",
         {{{I("h", {1}), I("h", {1})}, P({0, 1})}, {{}, P({0, 1})}, {{I("swap", {0, 1})}, P({1, 0})}},
         {{{}, P({0, 1})}, {{I("swap", {0, 1})}, P({1, 0})}, {{I("h", {1}), I("h", {1})}, P({0, 1})}}},
        {"equal lengths by qubits, then gate, then packed permutation",
         {{{I("x", {2})}, P({0, 1, 2})},
          {{I("h", {1})}, P({0, 1, 2})},
          {{I("x", {1})}, P({0, 2, 1})},
          {{I("x", {1})}, P({1, 0, 2})}},
         {{{I("h", {0})}, P({0, 1, 2})},
          {{I("x", {0})}, P({2, 1, 0})},
          {{I("x", {0})}, P({1, 0, 2})},
          {{I("x", {2})}, P({0, 1, 2})}}},
        {"shorter first; relabelling may leave later members out of order",
         {{{I("h", {1}), I("x", {1})}, P({0, 1})}, {{I("x", {0}), I("x", {0})}, P({0, 1})}, {{I("h", {1})}, P({0, 1})}},
         {{{I("h", {0})}, P({0, 1})},
          {{I("x", {1}), I("x", {1})}, P({0, 1})},
          {{I("h", {0}), I("x", {0})}, P({0, 1})}}},
    };
    // Each case uses identity fronts, so read-out only reverses the cons order and the filed
    // instructions come back as listed.
    for (const auto &c : cases) {
        InstrArena arena;
        CircuitECC raw;
        for (const auto &[instrs, perm] : c.filed) {
            InstrList l;
            for (Instr32 i : instrs) l = arena.cons(i, l);
            raw.circuits.push_back({Permut32::identity(perm.len()), l, perm});
        }
        // In the second case the first member after sorting is h(2), so used is bit 2; relabelling
        // swaps 2 and 0, turning x(0) x(0) h(2) into x(2) x(2) h(0) and conjugating (1 0 2) into
        // (0 2 1).
        EXPECT_EQ(simplify(raw), ECC{c.want}) << c.what << "\n" << simplify(raw).str();
    }
    // A class with no circuits panics before anything is sorted.
    EXPECT_EQ(panic_text([] { simplify(CircuitECC{}); }),
              "CircuitECC without circuits: a class needs at least one circuit");
}

// Classes sorted through packed keys of their leading instructions end in the order of a stable sort,
// also where keys tie: first members that agree beyond what a key holds, that differ only in their
// permutation or in later members, or that are prefixes of others. With 75 distinct instructions a key
// holds only the first 9.
TEST(simplify, classes_sort_as_a_stable_sort_would) {
    // 7 single-qubit gates on 5 qubits plus 2 two-qubit gates on 20 ordered pairs give 75
    // instructions; if all get codes, each takes bit_width(75) = 7 bits, and 64 / 7 leaves room
    // for 9.
    std::vector<Instr32> alphabet;
    for (const char *g : {"h", "x", "t", "tdg", "s", "sdg", "z"})
        for (uint8_t q = 0; q < 5; ++q) alphabet.push_back(I(g, {q}));
    for (const char *g : {"cx", "swap"})
        for (uint8_t a = 0; a < 5; ++a)
            for (uint8_t b = 0; b < 5; ++b)
                if (a != b) alphabet.push_back(I(g, {a, b}));
    // A fixed seed keeps the generated classes the same on every run.
    std::mt19937 rng(11);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Three shared 12-instruction prefixes make many first members agree beyond the 9 codes a key
    // holds, which forces tie groups onto the full comparison.
    std::vector<std::vector<Instr32>> prefixes(3);
    for (auto &p : prefixes)
        for (int k = 0; k < 12; ++k) p.push_back(alphabet[pick(alphabet.size())]);
    const auto perms = Permut32::all(5);

    std::vector<ECC> eccs;
    for (int c = 0; c < 3000; ++c) {
        ECC ecc;
        for (size_t m = 0, members = 1 + pick(3); m < members; ++m) {
            const auto &p = prefixes[pick(3)];
            // Cutting a prefix at any length from 0 to 12 makes some first members prefixes of
            // others.
            std::vector<Instr32> instrs(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(pick(p.size() + 1)));
            for (size_t k = 0, tail = pick(3); k < tail; ++k) instrs.push_back(alphabet[pick(4)]);
            // Only the first three permutations are used, so members often differ only in their
            // permutation.
            ecc.members.push_back({std::move(instrs), perms[pick(3)]});
        }
        eccs.push_back(std::move(ecc));
    }
    // Copies of random classes add exact duplicates, so the key-tie path also sees fully equal
    // classes.
    for (int c = 0; c < 200; ++c) eccs.push_back(eccs[pick(eccs.size())]);

    // Sizes 0 and 1 take the early return; 2 and 50 exercise small tie groups and cycles.
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{50}, eccs.size()}) {
        std::vector<ECC> want(eccs.begin(), eccs.begin() + static_cast<std::ptrdiff_t>(n)), got = want;
        std::stable_sort(want.begin(), want.end());
        sort_eccs(got);
        ASSERT_EQ(got, want) << n << " classes";
    }
    // Two default classes have no members, so building the instruction codes panics.
    std::vector<ECC> memberless(2);
    EXPECT_EQ(panic_text([&] { sort_eccs(memberless); }), "ECC without members: a class needs at least one circuit");
}

TEST(simplify, searched_classes_become_a_sorted_consistent_set) {
    for (unsigned n : {2u, 3u}) {
        ChaCha12 rng(std::array<uint8_t, 32>{5});
        const Evaluator ev = Evaluator::from_random(rng, n);
        std::pair<RawECCs, SearchCounters> found;
        // The search prints progress to descriptor 1, which quietly sends to /dev/null.
        quietly([&] { found = RawECCs::generate(ev, {gates::H, gates::CX, gates::T}, 3); });
        const RawECCs &map = found.first;
        const ECCs eccs = simplify(map);
        EXPECT_EQ(eccs.nqubits, n);
        ASSERT_EQ(eccs.eccs.size(), map.inner.size());
        EXPECT_TRUE(std::is_sorted(eccs.eccs.begin(), eccs.eccs.end()));
        size_t members = 0, triples = 0;
        for (const auto &[key, raw] : map.inner) triples += raw.circuits.size();
        for (const ECC &ecc : eccs.eccs) {
            members += ecc.members.size();
            uint8_t used = 0;
            for (Instr32 i : ecc.members[0].instrs) used |= i.arg_mask();
            // used & (used + 1) is 0 only when the set bits run from bit 0 without gaps: 0b011
            // passes, 0b101 fails, and an empty first member gives 0.
            EXPECT_EQ(used & (used + 1), 0) << ecc.str();  // the lowest qubits, without gaps
            for (size_t j = 1; j < ecc.members.size(); ++j) {
                EXPECT_LE(ecc.members[j - 1].instrs.size(), ecc.members[j].instrs.size()) << ecc.str();
            }
        }
        EXPECT_EQ(members, triples);
        // An empty result means check found no inconsistent class.
        EXPECT_EQ(eccs.check(rng), std::vector<ECC>{});
        // Simplifying the same map again gives an equal result, so the output depends only on the
        // map.
        EXPECT_EQ(simplify(map), eccs);
    }
}

}  // namespace
}  // namespace tarnwick
