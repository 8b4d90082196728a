/*
 * Checks Instr32 against fixed expectations: the order of construction checks, the per-thread
 * adjoint memo against Gate16::adjoint, the packing limit, queries, relabelling, the frontier
 * mask, ordering, the stable hash and the stored form. Most tests are case tables run in a loop,
 * with failures compared as exact panic or PostcardError text.
 */
#include "circ/instr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <vector>

#include "circ/gate/gates.hpp"
#include "utils/panic.hpp"
#include "utils/panic_testing.hpp"
#include "utils/pool.hpp"
#include "circ/instr_testing.hpp"

namespace tarnwick {
namespace {

using Bytes = std::vector<uint8_t>;


TEST(instr, checked_construction_in_order) {
    struct Case {
        const char *gate;
        std::vector<uint8_t> qubits;
        const char *message;
    } cases[] = {
        {"h", {}, "Number of qubit arguments does not match gate arity"},
        {"h", {0, 1}, "Number of qubit arguments does not match gate arity"},
        {"cx", {0}, "Number of qubit arguments does not match gate arity"},
        {"cx", {2, 2}, "Qubit arguments must be unique"},
        {"cx", {9, 9}, "Qubit arguments must be unique"},  // uniqueness before range
        {"cx", {0, 8}, "Qubit index 8 is out of range: qubit indices must be less than 8"},
        {"h", {255}, "Qubit index 255 is out of range: qubit indices must be less than 8"},
    };
    for (const auto &c : cases) {
        // from_name is dereferenced directly, so each name here must already be registered; each
        // case stops at the first check it breaks.
        EXPECT_EQ(panic_text([&] { Instr32::create(*Gate16::from_name(c.gate), c.qubits); }), c.message) << c.gate;
    }
}

TEST(instr, adjoint_memo_answers_as_the_registry) {
    AdjointMemo &memo = AdjointMemo::of_this_thread();
    std::vector<Instr32> all{I("h", {0}),   I("x", {1}),   I("z", {0}),      I("t", {2}),       I("tdg", {0}),
                             I("s", {1}),   I("sdg", {2}), I("cx", {0, 1}), I("swap", {1, 2})};
    // New gates up to one whose index shares a slot of the memo with h, the last one first met inside a
    // loop: the memo remembers nothing the loop could not find, and answers the registry afterwards.
    const uint16_t h = all.front().gate().idx;
    // Stops once there are at least 11 instructions and the last gate index is at least 256 and
    // equal to h's modulo 256; with h at index 1, the last gate then lands in memo slot 1 with h.
    for (int k = 0; all.size() < 11 || all.back().gate().idx < 256 || all.back().gate().idx % 256 != h; ++k) {
        GateMatrix m = GateMatrix::Identity(2, 2);
        // The phase moves with k and with the registry's size, so each pass asks for a matrix that
        // no earlier pass built.
        m(1, 1) = std::polar(1.0, 0.41 + 1e-4 * k + 1e-7 * static_cast<double>(InstructionSet::get().size()));
        all.push_back(Instr32::create(Gate16::create("memo", {}, m), {0}));
    }
    // Calls memo on one instruction inside par_for_each; the first such call for the newest gate
    // is expected to throw AdjointMissing.
    auto in_loop = [&](Instr32 i) { par_for_each(std::vector<Instr32>{i}, [&](Instr32 j) { memo(j); }); };
    EXPECT_THROW(in_loop(all.back()), AdjointMissing);
    // h and the last gate evict each other from their shared slot, so the second pass checks that
    // refilled slots still agree with Instr32::adjoint.
    for (int pass = 0; pass < 2; ++pass) {
        for (Instr32 i : all) EXPECT_EQ(memo(i), i.adjoint()) << i.str();
    }
    // Once the passes outside the loop have found that adjoint, the same parallel call no longer
    // throws.
    EXPECT_NO_THROW(in_loop(all.back()));
}

TEST(instr, three_qubit_gate_cannot_be_packed) {
    GateMatrix id8 = GateMatrix::Identity(8, 8);
    id8(7, 7) = -1;
    id8(6, 6) = std::complex<double>(0, 1);
    Gate16 g = Gate16::create("ccq", {}, id8);
    // Count and uniqueness pass for three distinct qubits, so packing is what refuses the gate.
    ASSERT_EQ(g.nqargs(), 3u);
    EXPECT_EQ(panic_text([&] { Instr32::create(g, {0, 1, 2}); }), "Compact instructions hold at most 2 qubits, got 3");
}

TEST(instr, queries) {
    Instr32 cx01 = I("cx", {0, 1});
    EXPECT_EQ(cx01.str(), "cx(0, 1)");
    EXPECT_EQ(fmt::format("{}", I("rz(pi/3)", {2})), "rz(pi/3)(2)");
    EXPECT_EQ(cx01.arg_mask(), 3);
    EXPECT_EQ(cx01.largest_qubit(), 1);
    EXPECT_EQ(I("cx", {3, 1}).largest_qubit(), 3);
    EXPECT_EQ(cx01.position_of_qubit(1), 1);
    EXPECT_EQ(cx01.position_of_qubit(2), std::nullopt);
    EXPECT_EQ(cx01.position_of_qubit(0xFF), std::nullopt);
    EXPECT_EQ(std::vector<uint8_t>(cx01.qargs().begin(), cx01.qargs().end()), (std::vector<uint8_t>{0, 1}));
    EXPECT_NE(I("cx", {1, 0}), cx01);
    // cx is gate index 9, slot 0 holds 0 and slot 1 holds 1, giving 9 | 1 << 24.
    EXPECT_EQ(cx01.packed(), 9u | (0u << 16) | (1u << 24));
    EXPECT_TRUE(I("h", {0}).disjoint(I("cx", {1, 2})));
    EXPECT_FALSE(cx01.disjoint(I("cx", {1, 2})));
    EXPECT_EQ(I("s", {0}).adjoint(), I("sdg", {0}));

    // A gate without qubits: the 1x1 matrix case (a matrix no other test registers under another name).
    Gate16 phase = Gate16::create("gphase", {}, GateMatrix::Constant(1, 1, std::complex<double>(0.6, 0.8)));
    Instr32 none = Instr32::create(phase, {});
    EXPECT_EQ(none.str(), "gphase()");
    EXPECT_EQ(none.arg_mask(), 0);
    EXPECT_EQ(none.largest_qubit(), 0);
    EXPECT_TRUE(none.disjoint(cx01));
    // With no qubits, pass_mask's loop never runs, so it returns the mask unchanged.
    EXPECT_EQ(none.pass_mask(0), 0);
}

TEST(instr, relabelling) {
    EXPECT_EQ(I("cx", {0, 1}).apply_permutation(Permut32::from_iter({1, 0})), I("cx", {1, 0}));
    EXPECT_EQ(I("h", {2}).permut(Permut32::from_iter({1, 2, 0})), I("h", {0}));
    EXPECT_EQ(panic_text([] {
                  I("h", {2}).apply_permutation(Permut32::from_iter({1, 0}));
              }),
              "Permutation (1 0) of length 2 does not cover qubit 2");
    // Slots written directly bypass packing; qubit 9 lies beyond the length-8 permutation and,
    // being 8 or more, reports the assertion text.
    Instr32 raw{*Gate16::from_name("h"), {}};
    raw.qargs_.slots = {9, 0xFF};
    EXPECT_EQ(panic_text([&] { raw.apply_permutation(Permut32::identity(8)); }), "assertion failed: idx < 8");
}

TEST(instr, frontier_mask) {
    struct Case {
        const char *gate;
        std::vector<uint8_t> qubits;
        uint8_t mask;
        std::optional<uint8_t> result;
    } cases[] = {
        {"cx", {1, 2}, 0b0001, 0b0111}, {"cx", {2, 1}, 0b0001, std::nullopt},
        {"cx", {0, 1}, 0b0001, 0b0011}, {"h", {0}, 0b0001, 0b0001},
        {"h", {1}, 0, std::nullopt},    {"cx", {1, 0}, 0b0011, 0b0011},
        {"h", {7}, 0x7F, 0xFF},         {"h", {3}, 0xFF, 0xFF},
    };
    // Rows trace the lowest-clear-bit rule: with mask 0x7F, h(7) adds bit 7 for 0xFF; with 0xFF
    // the qubit is already set and nothing changes.
    for (const auto &c : cases) {
        EXPECT_EQ(Instr32::create(*Gate16::from_name(c.gate), c.qubits).pass_mask(c.mask), c.result)
            << c.gate << " mask " << int(c.mask);
    }
}

TEST(instr, order_is_qubits_then_gate) {
    std::vector<Instr32> v = {I("x", {1}), I("cx", {1, 0}), I("h", {0}), I("cx", {0, 1}), I("z", {0})};
    std::sort(v.begin(), v.end());
    std::vector<std::string> text;
    for (Instr32 i : v) text.push_back(i.str());
    // h is index 1, z index 3: between equal qubits the gate index decides.
    EXPECT_EQ(text, (std::vector<std::string>{"cx(0, 1)", "h(0)", "z(0)", "cx(1, 0)", "x(1)"}));
}

TEST(instr, hash_and_stored_form) {
    StableHasher h;
    // The hasher is fed gate index 1 as u16, then the values the test expects QArgs16::stable_hash
    // to feed for used slot 3 and an unused 0xFF slot.
    h.u16(1);
    h.u64(2);
    h.u8(3);
    h.u8(0xFF);
    EXPECT_EQ(hash_value(I("h", {3})), h.finish());

    Bytes out;
    PostcardWriter w(out);
    I("h", {3}).encode(w);
    I("cx", {0, 1}).encode(w);
    w.flush();
    // Each instruction is a length-prefixed display text followed by both slot bytes, with 0xFF
    // marking h's unused slot.
    EXPECT_EQ(out, (Bytes{0x01, 'h', 0x03, 0xFF, 0x02, 'c', 'x', 0x00, 0x01}));
    PostcardReader r(out);
    EXPECT_EQ(Instr32::decode(r), I("h", {3}));
    EXPECT_EQ(Instr32::decode(r), I("cx", {0, 1}));

    struct Bad {
        Bytes bytes;
        const char *message;
    } bad[] = {
        {{0x01, 'h', 0x03}, "Hit the end of buffer, expected more data"},
        {{0x01, 'h', 0x08, 0xFF}, "invalid qubit slots 8 255: qubit 8 is not below 8"},
        {{0x01, 'h', 0xFF, 0x00}, "invalid qubit slots 255 0: slot 1 used after an unused slot 0"},
        {{0x01, 'h', 0x00, 0x01}, "invalid qubit slots 0 1: gate h takes 1 qubits, the slots hold 2"},
        {{0x02, 'c', 'x', 0x00, 0xFF}, "invalid qubit slots 0 255: gate cx takes 2 qubits, the slots hold 1"},
        {{0x02, 'c', 'x', 0x01, 0x01}, "invalid qubit slots 1 1: qubit 1 named twice"},
    };
    // Each bad input must throw PostcardError with exactly this text; returning normally counts as
    // a failure.
    for (const auto &b : bad) {
        PostcardReader br(b.bytes);
        try {
            Instr32::decode(br);
            ADD_FAILURE() << b.message;
        } catch (const PostcardError &e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
    Bytes unknown{0x02, 'q', 'q', 0x00, 0xFF};
    PostcardReader ru(unknown);
    // An unknown gate text is no PostcardError: it fails through the registry as a panic.
    EXPECT_EQ(panic_text([&] { Instr32::decode(ru); }), "Failed to deserialize Gate16 from qq");
}

}  // namespace
}  // namespace tarnwick
