/*
 * Table-driven gtest checks of Circ. The testing helpers build circuits from words such as "cx01"
 * and a permutation given as a list, and panic_text captures a failure's message so that expected
 * failures compare as text. Each table pairs inputs with expected circuits, texts, orderings,
 * hashes or bytes. The last tests cross the inline storage limit and exercise the stored form,
 * including a circuit that decode must refuse.
 */
#include "identity/circuit.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit_testing.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

using testing::circ;
using testing::instrs;
using testing::perm;

// The exact text that create fails with; the cases compare against it character for character.
constexpr const char *UNCOVERED = "Permutation length must be greater than the max qubit index.";

TEST(circuit, create_checks_every_qubit_against_the_permutation) {
    struct Case {
        const char *words;
        Permut32 p;
        const char *message;
    } cases[] = {
        {"cx02", perm({1, 0}), UNCOVERED}, {"h0 h1 h2", perm({1, 0}), UNCOVERED},
        {"h0", Permut32{}, UNCOVERED},     {"", perm({1, 0}), "no failure"},
        {"", Permut32{}, "no failure"},    {"cx01 h1", perm({1, 0}), "no failure"},
    };
    // Cases that must succeed expect "no failure", the text panic_text yields when the call
    // returns normally.
    for (const auto &c : cases) {
        EXPECT_EQ(panic_text([&] { Circ::create(instrs(c.words), c.p); }), c.message) << c.words;
    }
}

TEST(circuit, new_no_perm_covers_the_largest_qubit) {
    struct Case {
        const char *words;
        Permut32 expected;
    } cases[] = {
        {"cx02", perm({0, 1, 2})},
        {"", Permut32{}},
        {"h7", Permut32::identity(8)},
        {"cx10 h0", perm({0, 1})},
    };
    // The permutation is the identity on the largest qubit plus one, so "cx10 h0" gets two points
    // and "h7" gets eight.
    for (const auto &c : cases) {
        Circ got = Circ::new_no_perm(instrs(c.words));
        EXPECT_EQ(got.perm(), c.expected) << c.words;
        // The instructions must pass through unchanged.
        EXPECT_EQ(testing::instrs_of(got), instrs(c.words));
    }
}

TEST(circuit, texts) {
    struct Case {
        Circ c;
        const char *text;
        const char *debug;
    } cases[] = {
        {circ("h0 cx01", {1, 0}), "Circuit { h(0) cx(0, 1) (1 0) }", "Circ { instrs: [h(0), cx(0, 1)], perm: (1 0) }"},
        {circ("h0", {0}), "Circuit { h(0) (0) }", "Circ { instrs: [h(0)], perm: (0) }"},
        {Circ(), "Circuit { () }", "Circ { instrs: [], perm: () }"},
        {circ("", {1, 0}), "Circuit { (1 0) }", "Circ { instrs: [], perm: (1 0) }"},
    };
    // The fmt formatter forwards to str, so formatting must match str exactly, the empty circuit
    // included.
    for (const auto &c : cases) {
        EXPECT_EQ(c.c.str(), c.text);
        EXPECT_EQ(c.c.debug(), c.debug);
        EXPECT_EQ(fmt::format("{}", c.c), c.text);
    }
}

TEST(circuit, order_is_length_then_instructions_then_permutation) {
    struct Case {
        Circ a, b;
        std::strong_ordering expected;
    } cases[] = {
        {circ("h0", {0}), circ("h0 h0", {0}), std::strong_ordering::less},
        {circ("x1 x1", {0, 1}), circ("h0", {0}), std::strong_ordering::greater},
        {circ("cx01", {1, 0}), circ("cx01", {0, 1}), std::strong_ordering::less},
        // Qubits decide before gates.
        {circ("x0", {0, 1}), circ("h1", {0, 1}), std::strong_ordering::less},
        {circ("h0", {0, 1}), circ("x0", {0, 1}), std::strong_ordering::less},
        {circ("h0 x1", {0, 1}), circ("h0 x1", {0, 1}), std::strong_ordering::equal},
    };
    // Length wins before instruction contents, and with equal instructions the permutation
    // decides; == must agree with an equal ordering.
    for (const auto &c : cases) {
        EXPECT_EQ(c.a <=> c.b, c.expected) << c.a.str() << " vs " << c.b.str();
        EXPECT_EQ(c.a == c.b, c.expected == 0);
    }
}

TEST(circuit, relabel_rotate_invert_concatenate) {
    // rotate(2) and rotate(-2) both wrap every instruction, once through the inverse and once
    // through the permutation, and agree here because (1 0) is its own inverse.
    Circ c = circ("h0 cx01", {1, 0});
    struct Case {
        Circ got, expected;
    } cases[] = {
        {circ("cx01", {1, 0}).permut(perm({1, 2, 0})), circ("cx12", {0, 2, 1})},
        // A shorter relabelling is extended with fixed points.
        {circ("h2", {0, 2, 1}).permut(perm({1, 0})), circ("h2", {2, 1, 0})},
        {c.rotate(0), c},
        {c.rotate(1), circ("cx01 h1", {1, 0})},
        {c.rotate(-1), circ("cx10 h0", {1, 0})},
        {c.rotate(2), circ("h1 cx10", {1, 0})},
        {c.rotate(-2), circ("h1 cx10", {1, 0})},
        {circ("h0 s1", {1, 0}).inverse(), circ("sdg0 h1", {1, 0})},
        {circ("t0 cx12", {1, 2, 0}).inverse().inverse(), circ("t0 cx12", {1, 2, 0})},
        {circ("h0", {1, 0}) + circ("x0", {0, 1}), circ("h0 x1", {1, 0})},
        {circ("h0", {1, 0}) + circ("x2", {0, 2, 1}), circ("h0 x2", {2, 0, 1})},
        {circ("h0", {1, 0}).add(Circ()), circ("h0", {1, 0})},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.got.str() << " vs " << c.expected.str();
}

TEST(circuit, rotation_beyond_the_length_fails) {
    Circ c = circ("h0 cx01", {1, 0});
    // The extremes of int64_t must be refused with their own value in the message rather than
    // wrapped.
    for (int64_t n : std::vector<int64_t>{3, -3, INT64_MIN, INT64_MAX}) {
        EXPECT_EQ(panic_text([&] { c.rotate(n); }),
                  fmt::format("Rotation by {} is out of range for a circuit of 2 instructions (allowed -2 to 2)", n));
    }
    // An empty circuit admits only a rotation by 0.
    EXPECT_EQ(panic_text([&] { Circ().rotate(1); }),
              "Rotation by 1 is out of range for a circuit of 0 instructions (allowed 0 to 0)");
}

TEST(circuit, affected_and_compact_qubits) {
    struct Case {
        Circ c;
        std::vector<uint8_t> affected;
        Permut32 compact;
    } cases[] = {
        {circ("h0", {0, 1, 2}), {0}, perm({0})},
        {circ("h0", {0, 2, 1}), {0, 1, 2}, perm({0, 2, 1})},
        {circ("", {1, 0}), {0, 1}, perm({1, 0})},
        {circ("cx20 h1", {1, 0, 2, 3}), {2, 0, 1, 0, 1}, perm({1, 0, 2})},
        {circ("h1", {0, 1, 2, 3}), {1}, perm({0, 1})},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.c.affected_qubits(), c.affected) << c.c.str();
        Circ got = c.c.compact_qubits();
        EXPECT_EQ(got.perm(), c.compact) << c.c.str();
        // Only the permutation may shrink; the instructions must stay as they were.
        EXPECT_EQ(testing::instrs_of(got), testing::instrs_of(c.c));
    }
}

TEST(circuit, reorder_moves_only_disjoint_larger_neighbours) {
    struct Case {
        const char *words, *expected;
    } cases[] = {
        {"cx12 h0", "h0 cx12"},   {"x2 x1 x0", "x0 x1 x2"}, {"cx01 h0", "cx01 h0"},
        {"h0 cx12", "h0 cx12"},   {"x0 x0", "x0 x0"},       {"h2 x1 h0 cx01", "h0 x1 cx01 h2"},  // cx01 stops at x1
        {"x1 x0 h1", "x0 x1 h1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(circ(c.words, {0, 1, 2}).reorder_instrs(), circ(c.expected, {0, 1, 2})) << c.words;
    }
}

TEST(circuit, swaps_fold_into_and_unfold_from_the_permutation) {
    struct Case {
        Circ c, folded;
        std::vector<Instr32> spelled;
    } cases[] = {
        {circ("swap01 h0", {0, 1}), circ("h1", {1, 0}), instrs("swap01 h0")},
        {circ("swap01 swap01", {0, 1}), circ("", {0, 1}), instrs("swap01 swap01")},
        {circ("swap01", {0, 1}), circ("", {1, 0}), instrs("swap01")},
        {circ("h0 cx12", {0, 1, 2}), circ("h0 cx12", {0, 1, 2}), instrs("h0 cx12")},
        {circ("h0", {1, 2, 0}), circ("h0", {1, 2, 0}), instrs("h0 swap02 swap12")},
    };
    // folded is what remove_swaps gives and spelled is what instrs_with_swaps gives. A SWAP-free
    // circuit folds to itself, while one whose permutation moves points gains SWAPs when spelled.
    for (const auto &c : cases) {
        EXPECT_EQ(c.c.remove_swaps(), c.folded) << c.c.str();
        EXPECT_EQ(c.c.instrs_with_swaps(), c.spelled) << c.c.str();
    }
}

TEST(circuit, indexing) {
    Circ c = circ("h0 x1 cx01", {0, 1});
    EXPECT_EQ(c[2], instrs("cx01")[0]);
    EXPECT_EQ(c.len(), 3u);
    EXPECT_FALSE(c.is_empty());
    EXPECT_TRUE(Circ().is_empty());
    EXPECT_EQ(c.nqubits(), 2);
    struct Case {
        int64_t i;
        size_t expected;
    } cases[] = {{0, 0}, {-1, 2}, {3, 0}, {-4, 2}, {INT64_MIN, 1}, {INT64_MAX, 1}};
    // Index 3 wraps to 0 and -4 wraps to 2; both int64_t extremes land on index 1 of the 3
    // instructions.
    for (const auto &k : cases) EXPECT_EQ(c.at_cyclic(k.i), c[k.expected]) << k.i;
    // Plain indexing does not wrap.
    EXPECT_EQ(panic_text([&] { c.at(3); }), "Instruction index 3 is out of range for a circuit of 3 instructions");
    EXPECT_EQ(panic_text([&] { Circ().at_cyclic(-1); }),
              "Instruction index -1 is out of range for a circuit of 0 instructions");
}

TEST(circuit, hash_reads_count_instructions_and_permutation) {
    Circ c = circ("h0 cx10", {1, 0});
    StableHasher h;
    // The hash is rebuilt field by field: the count as u64, then for each instruction its gate
    // index, a qubit count of 2 and both slots, then the permutation's raw word.
    h.u64(2);
    for (Instr32 i : c.instrs()) {
        h.u16(i.gate().idx);
        h.u64(2);
        h.u8(i.qargs_.slots[0]);
        h.u8(i.qargs_.slots[1]);
    }
    h.u32(c.perm().raw);
    EXPECT_EQ(c.hash_value(), h.finish());
    // Only the permutation differs here, and it must change the hash.
    EXPECT_NE(c.hash_value(), circ("h0 cx10", {0, 1}).hash_value());
}

// Circuits up to INLINE_INSTRS instructions are held in place, longer ones on the heap: both behave
// alike under copies, moves and every operation.
TEST(circuit, long_circuits_work_like_short_ones) {
    // Seven instructions are repeated up to each size. 20 and 21 sit on either side of
    // INLINE_INSTRS, and 0 covers the empty case.
    const std::vector<Instr32> pattern = instrs("h0 cx01 t2 x1 cx20 tdg1 h2");
    for (size_t n : {size_t{0}, size_t{7}, Circ::INLINE_INSTRS, Circ::INLINE_INSTRS + 1, size_t{45}}) {
        SCOPED_TRACE(n);
        std::vector<Instr32> words;
        for (size_t i = 0; i < n; ++i) words.push_back(pattern[i % pattern.size()]);
        const Circ c = Circ::create(words, perm({1, 2, 0}));
        ASSERT_EQ(testing::instrs_of(c), words);

        Circ copy = c;
        EXPECT_EQ(copy, c);
        Circ moved = std::move(copy);
        EXPECT_EQ(moved, c);
        Circ assigned = circ("h0", {0});
        assigned = moved;
        EXPECT_EQ(assigned, c);
        assigned = std::move(moved);
        EXPECT_EQ(assigned, c);
        // Self-assignment through a reference must leave the circuit intact.
        Circ &alias = assigned;
        assigned = alias;
        EXPECT_EQ(assigned, c);

        for (size_t k : {size_t{1}, n / 2, n}) {
            // Skips k = 1 on the empty circuit, where any nonzero rotation fails.
            if (k > n) continue;
            EXPECT_EQ(c.rotate(static_cast<int64_t>(k)).rotate(-static_cast<int64_t>(k)), c) << k;
        }
        EXPECT_EQ(c.inverse().inverse(), c);
        // The two relabellings are inverses of each other, so applying both restores c.
        EXPECT_EQ(c.permut(perm({2, 0, 1})).permut(perm({1, 2, 0})), c);
        const size_t cut = n / 3;
        // front ends in the identity, so concatenation leaves back's instructions unrelabelled and
        // front + back rebuilds c together with its permutation.
        Circ front = Circ::create({words.begin(), words.begin() + static_cast<ptrdiff_t>(cut)}, perm({0, 1, 2}));
        Circ back = Circ::create({words.begin() + static_cast<ptrdiff_t>(cut), words.end()}, perm({1, 2, 0}));
        EXPECT_EQ(front + back, c);
        EXPECT_EQ(c <=> front + back, std::strong_ordering::equal);
        // One more instruction makes the circuit longer, and length decides first.
        EXPECT_EQ((c + circ("h0", {0})) <=> c, std::strong_ordering::greater);
        EXPECT_EQ(c.hash_value(), (front + back).hash_value());
        // The pattern holds no SWAP, so nothing is folded.
        EXPECT_EQ(testing::instrs_of(c.remove_swaps()), words);
    }
}

TEST(circuit, stored_form_round_trips_and_is_checked) {
    Circ c = circ("h0 cx10", {1, 0});
    std::vector<uint8_t> bytes;
    {
        PostcardWriter w(bytes);
        c.encode(w);
        w.flush();
    }
    // The bytes are fixed literally, so any change to the field order or the encoding fails here.
    std::vector<uint8_t> expected{2, 1, 'h', 0, 0xFF, 2, 'c', 'x', 1, 0};
    expected.push_back(0x81);  // (1 0): raw 0x02000001
    expected.push_back(0x80);
    expected.push_back(0x80);
    expected.push_back(0x10);
    EXPECT_EQ(bytes, expected);
    PostcardReader r(bytes);
    // Decoding the same bytes must give back an equal circuit.
    EXPECT_EQ(Circ::decode(r), c);

    // h on qubit 1 under a permutation of one point.
    std::vector<uint8_t> bad{1, 1, 'h', 1, 0xFF, 0x80, 0x80, 0x80, 0x08};
    PostcardReader rb(bad);
    try {
        Circ::decode(rb);
        // Reached only if decode returns; the catch expects the stored_defect message as the
        // exception text.
        ADD_FAILURE() << "decoded a circuit that breaks the invariant";
    } catch (const PostcardError &e) {
        EXPECT_STREQ(e.what(), "invalid circuit: instruction 0 uses qubit 1, not below the permutation length 1");
    }
    EXPECT_EQ(Circ::stored_defect(instrs("h1"), perm({0})),
              "invalid circuit: instruction 0 uses qubit 1, not below the permutation length 1");
    // A second point covers qubit 1, so there is no defect.
    EXPECT_EQ(Circ::stored_defect(instrs("h1"), perm({0, 1})), std::nullopt);
}

}  // namespace
}  // namespace tarnwick
