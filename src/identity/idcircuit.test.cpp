/*
 * Tests IdentityCirc. The randomized check must accept a set of identities in every rotation and
 * inverted, and reject other circuits with a message ending in the circuit's text. The failure
 * message is rebuilt by replaying a generator with the same seed. Text, hash, order and stored
 * bytes must all match those of the wrapped circuit. The wire-neighbour queries are traced on
 * small circuits, including the texts of their failures.
 */
#include "identity/idcircuit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "circ/gate/gates.hpp"
#include "identity/circuit_testing.hpp"
#include "state/gates.hpp"
#include "state/state_vec.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

using testing::circ;
using testing::instrs;
using testing::perm;

// Only the first key byte varies, so two generators made with the same seed give the same stream;
// the message test relies on this to replay the check's random draw.
ChaCha12 test_rng(uint8_t seed = 7) {
    std::array<uint8_t, 32> key{};
    key[0] = seed;
    return ChaCha12(key);
}

// Identities of both parities of length, with and without a permutation, one only up to a global phase.
std::vector<Circ> identities() {
    return {
        Circ(),
        circ("h0 h0", {0}),
        circ("swap01", {1, 0}),
        circ("s0 s0 z0", {0}),
        circ("cx01 cx10 cx01", {1, 0}),
        circ("z0 x0 z0 x0", {0}),
        circ("t0 t0 sdg0", {0, 1}),
        circ("h0 h1 cx01 h1 h0 cx10 h2 h2", {0, 1, 2}),
        circ("h2 h2", {2, 0, 1}).permut(perm({0, 1, 2})) + circ("", {1, 2, 0}),
    };
}

TEST(idcircuit, identities_pass_the_check_in_every_rotation_and_inverted) {
    ChaCha12 rng = test_rng();
    for (const Circ &c : identities()) {
        SCOPED_TRACE(c.str());
        EXPECT_TRUE(IdentityCirc::unchecked(c, rng).check(rng));
        // The loop runs n from -len to len inclusive, so rotations by zero and by a whole length
        // are covered; for the empty circuit m is 0 and only n = 0 runs.
        const auto m = static_cast<int64_t>(c.len());
        for (int64_t n = -m; n <= m; ++n) EXPECT_NO_THROW(IdentityCirc::unchecked(c.rotate(n), rng)) << n;
        EXPECT_NO_THROW(IdentityCirc::unchecked(c.inverse(), rng));
    }
    // This uses the generator seeded from the operating system; the empty identity has no
    // instructions to disagree.
    EXPECT_TRUE(IdentityCirc().check());
    // unchecked hands the circuit back unchanged once the check passes.
    EXPECT_EQ(IdentityCirc::unchecked(circ("h0 h0", {0})).circ(), circ("h0 h0", {0}));
}

TEST(idcircuit, other_circuits_fail_the_check) {
    ChaCha12 rng = test_rng();
    for (Circ c : {circ("h0", {0}), circ("cx01", {0, 1}), circ("", {1, 0}), circ("swap01", {0, 1}),
                   circ("h0 h1", {0, 1}), circ("t0 t0 s0", {0})}) {
        // panic_text returns the failure text. It must open with the fixed prefix and end with the
        // circuit's str(), since the two states come between them.
        std::string text = panic_text([&] { IdentityCirc::unchecked(c, rng); });
        EXPECT_TRUE(text.starts_with("IdentityCirc: circuit is not identity [")) << text;
        EXPECT_TRUE(text.ends_with(IdentityCirc::without_check(c).str())) << text;
    }
}

TEST(idcircuit, check_message_shows_the_forward_then_the_backward_state) {
    // [h0, x0, z0] (0): h goes forward; z then x come back as adjoints from the other end.
    ChaCha12 rng = test_rng(3), replay = test_rng(3);
    // The expected text assumes check draws its one-qubit state first, just as from_random does
    // here on the replayed stream.
    StateVec s = StateVec::from_random(replay, 1);
    StateVec t = s.clone();
    apply_gate(s, instrs("h0")[0]);
    // Both sides are phase-normalised before printing, as check compares them, so the texts match
    // digit for digit.
    s.normalize_arg();
    apply_gate(t, instrs("z0")[0]);
    apply_gate(t, instrs("x0")[0]);
    t.normalize_arg();
    IdentityCirc c = IdentityCirc::without_check(circ("h0 x0 z0", {0}));
    EXPECT_EQ(panic_text([&] { c.check(rng); }),
              fmt::format("IdentityCirc: circuit is not identity {} {} Identity {{ h(0) x(0) z(0) (0) }}", s, t));
}

TEST(idcircuit, texts_hash_and_order_are_the_circuits) {
    IdentityCirc a = IdentityCirc::without_check(circ("h0 h0", {0}));
    EXPECT_EQ(a.str(), "Identity { h(0) h(0) (0) }");
    EXPECT_EQ(a.debug(), "IdentityCirc(Circ { instrs: [h(0), h(0)], perm: (0) })");
    EXPECT_EQ(IdentityCirc().str(), "Identity { () }");
    EXPECT_EQ(IdentityCirc().nqubits(), 0);
    // Hashing forwards to the circuit, and the free hash_value agrees with the member.
    EXPECT_EQ(a.hash_value(), a.circ().hash_value());
    EXPECT_EQ(hash_value(a), a.hash_value());

    IdentityCirc b = IdentityCirc::without_check(circ("swap01", {1, 0}));
    IdentityCirc c = IdentityCirc::without_check(circ("swap01", {0, 1}));
    EXPECT_LT(b, c);  // only the permutations differ
    EXPECT_NE(b, c);
    EXPECT_LT(IdentityCirc::without_check(circ("x0 x0 x0 x0", {0})),
              IdentityCirc::without_check(circ("h0 h0 h0 h0 h0 h0", {0})));
}

// The identity adds nothing to the stored form, so its bytes equal the circuit's.
TEST(idcircuit, stored_form_is_the_circuits) {
    IdentityCirc a = IdentityCirc::without_check(circ("h0 cx10", {1, 0}));
    std::vector<uint8_t> mine, plain;
    {
        PostcardWriter w(mine), v(plain);
        a.encode(w);
        a.circ().encode(v);
        // Flushed before the vectors are compared, so every byte has been written out.
        w.flush();
        v.flush();
    }
    EXPECT_EQ(mine, plain);
    PostcardReader r(mine);
    // decode wraps through without_check, so reading back runs no trial.
    EXPECT_EQ(IdentityCirc::decode(r), a);
}

TEST(idcircuit, wire_neighbours_around_the_cycle) {
    // cx(0, 1) h(2) x(1), then qubits 0 and 1 exchanged, or the three qubits cycled.
    IdentityCirc swapped = IdentityCirc::without_check(circ("cx01 h2 x1", {1, 0, 2}));
    // For cycled, h on qubit 2 comes back as qubit 0, whose first gate is 0. Backward, qubit 1
    // maps to 2, and its last gate is 2.
    IdentityCirc cycled = IdentityCirc::without_check(circ("cx01 h2 x1", {1, 2, 0}));
    struct Case {
        const IdentityCirc &c;
        uint64_t gate_id;
        std::vector<uint64_t> forward, backward;
    } cases[] = {
        {swapped, 0, {0, 2}, {2, 0}}, {swapped, 1, {1}, {1}},  // a wire no other instruction touches
        {swapped, 2, {0}, {0}},                                // forward from the last looks at instruction 0 first
        {cycled, 0, {0, 2}, {1, 0}},  {cycled, 1, {0}, {2}},  {cycled, 2, {1}, {0}},
    };
    for (const auto &k : cases) {
        WireLinks f = k.c.qargs_forward(k.gate_id), b = k.c.qargs_backward(k.gate_id);
        EXPECT_EQ(std::vector<uint64_t>(f.begin(), f.end()), k.forward) << k.c.str() << " " << k.gate_id;
        EXPECT_EQ(std::vector<uint64_t>(b.begin(), b.end()), k.backward) << k.c.str() << " " << k.gate_id;
    }
    // One instruction on both wires gives both entries its index.
    IdentityCirc cc = IdentityCirc::without_check(circ("cx01 cx01", {0, 1}));
    // Both slots of gate 0 reach gate 1, forward directly and backward around the end.
    EXPECT_EQ(cc.qargs_forward(0).debug(), "[1, 1]");
    EXPECT_EQ(cc.qargs_backward(0).debug(), "[1, 1]");

    // A gate with no qubits has a one-by-one matrix, and its links are empty in both directions.
    GateMatrix one(1, 1);
    one(0, 0) = 1.0;
    Gate16 nothing = Gate16::create("noq", {}, one);
    IdentityCirc bare = IdentityCirc::without_check(Circ::create({Instr32::create(nothing, {})}, Permut32{}));
    EXPECT_EQ(bare.qargs_forward(0).size(), 0u);
    EXPECT_EQ(bare.qargs_backward(0).size(), 0u);
}

TEST(idcircuit, wire_neighbour_failures) {
    // Wire 0 comes back as wire 1, which no instruction touches, so the slot stays
    // WireLinks::UNSET, printed as 18446744073709551615.
    IdentityCirc open = IdentityCirc::without_check(circ("h0", {1, 0}));
    IdentityCirc three = IdentityCirc::without_check(circ("cx01 h2 x1", {1, 0, 2}));
    struct Case {
        std::string got, expected;
    } cases[] = {
        {panic_text([&] { open.qargs_forward(0); }), "Identity { h(0) (1 0) } [18446744073709551615]"},
        {panic_text([&] { open.qargs_backward(0); }),
         "a Identity { h(0) (1 0) } Circ { instrs: [h(1)], perm: (1 0) } 0"},
        {panic_text([&] { three.qargs_forward(3); }),
         "Instruction index 3 is out of range for an identity of 3 instructions"},
        {panic_text([&] { three.qargs_backward(UINT64_MAX); }),
         "Instruction index 18446744073709551615 is out of range for an identity of 3 instructions"},
        {panic_text([&] { IdentityCirc().qargs_forward(0); }),
         "Instruction index 0 is out of range for an identity of 0 instructions"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace tarnwick
