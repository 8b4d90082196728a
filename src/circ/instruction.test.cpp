/*
 * Tests the text and repr of Argument and Instruction, their equality and stable hash against
 * fixed values, and both call_gate overloads with their failure messages. Failures are caught as
 * Panic and compared by message.
 */
#include "circ/instruction.hpp"

#include <gtest/gtest.h>

#include "circ/gate/gates.hpp"
#include "utils/panic.hpp"

namespace tarnwick {
namespace {

// Every name resolves through from_name_or_fail, so a misspelt gate fails the test at once.
Gate16 gate(const char *text) { return Gate16::from_name_or_fail(text); }

TEST(instruction, argument_text_and_repr) {
    struct Case {
        Argument a;
        const char *str, *repr;
    } cases[] = {
        {{"q", 0}, "q[0]", R"(Argument { regid: "q", index: 0 })"},
        {{"", 18446744073709551615ull},
         "[18446744073709551615]",
         R"(Argument { regid: "", index: 18446744073709551615 })"},
        {{"a\"\\\n", 2}, "a\"\\\n[2]", R"(Argument { regid: "a\"\\\n", index: 2 })"},
        {{"\u91cf\x07", 3}, "\u91cf\x07[3]", "Argument { regid: \"\u91cf\\u{7}\", index: 3 }"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.a.str(), c.str);
        EXPECT_EQ(c.a.repr(), c.repr);
    }
}

TEST(instruction, text_and_repr) {
    Argument q0{"q", 0}, q1{"q", 1}, c0{"c", 0};
    struct Case {
        Instruction ins;
        const char *str, *repr;
    } cases[] = {
        {{gate("cx"), {q0, q1}, {}},
         "cx q[0], q[1];",
         R"(Instruction { gate: Gate(9 -> cx), qargs: [Argument { regid: "q", index: 0 }, )"
         R"(Argument { regid: "q", index: 1 }], cargs: [] })"},
        {{gate("cx"), {q0, q1}, {c0}}, "cx q[0], q[1], c[0];", nullptr},
        {{gate("rz(pi/3)"), {q0}, {}}, "rz(pi/3) q[0];", nullptr},
        {{gate("h"), {}, {}}, "h ;", "Instruction { gate: Gate(1 -> h), qargs: [], cargs: [] }"},
        {{gate("h"), {}, {c0}},
         "h c[0];",
         R"(Instruction { gate: Gate(1 -> h), qargs: [], cargs: [Argument { regid: "c", index: 0 }] })"},
    };
    // A null repr means only the text is checked; the h rows show the space before an empty
    // operand list and no comma when one list is empty.
    for (const auto &c : cases) {
        EXPECT_EQ(c.ins.str(), c.str);
        if (c.repr) {
            EXPECT_EQ(c.ins.repr(), c.repr);
        }
    }
}

TEST(instruction, equality_and_stable_hash) {
    Argument q0{"q", 0}, q1{"q", 1}, c0{"c", 0};
    // Reference values: SipHash-1-3 with zero keys over the encoded bytes, computed independently.
    EXPECT_EQ(hash_value(q0), 0xf49a96aa56559b06ull);
    // Fixed values tie the hash to the fed fields and their order; changing either breaks these
    // checks.
    Instruction ins{gate("cx"), {q0, q1}, {c0}};
    EXPECT_EQ(hash_value(ins), 0x264d7f329a8be290ull);

    // Operands that differ only in which list holds them, or where the name ends, differ.
    struct Case {
        Instruction a, b;
        bool equal;
    } cases[] = {
        {ins, Instruction{gate("cx"), {q0, q1}, {c0}}, true},
        {ins, Instruction{gate("cz"), {q0, q1}, {c0}}, false},
        {ins, Instruction{gate("cx"), {q0}, {q1, c0}}, false},
        {ins, Instruction{gate("cx"), {q1, q0}, {c0}}, false},
        {Instruction{gate("h"), {{"ab", 1}}, {}}, Instruction{gate("h"), {{"a", 1}}, {}}, false},
    };
    // Equality and hash equality must agree: moving q1 into cargs changes both because each list's
    // length is hashed, and "ab" differs from "a" because a 0xFF byte follows each name.
    for (const auto &c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.repr() << " vs " << c.b.repr();
        EXPECT_EQ(hash_value(c.a) == hash_value(c.b), c.equal) << c.a.repr() << " vs " << c.b.repr();
    }
}

TEST(instruction, call_gate_splits_operands_by_arity) {
    std::vector<Argument> args{{"q", 0}, {"q", 1}, {"c", 0}};
    Instruction ins = call_gate(gate("cx"), args);
    EXPECT_EQ(ins, (Instruction{gate("cx"), {{"q", 0}, {"q", 1}}, {{"c", 0}}}));
    // h takes one qubit, so the other two arguments both become cargs.
    EXPECT_EQ(call_gate(gate("h"), args).cargs.size(), 2u);

    try {
        // One argument for a two-qubit gate: fewer arguments than the arity is the only failure
        // this overload has.
        call_gate(gate("cx"), std::span(args).first(1));
        FAIL() << "expected a failure";
    } catch (const Panic &p) {
        EXPECT_EQ(p.message(), "Not enough arguments for gate cx: it takes 2 qubit arguments, 1 given");
    }
}

TEST(instruction, call_gate_with_qubits) {
    using Q = std::vector<uint8_t>;
    struct Ok {
        const char *gate;
        Q qubits;
        const char *text;
    } oks[] = {{"cx", {0, 1}, "cx(0, 1)"},
               {"cx", {1, 0}, "cx(1, 0)"},
               {"cx", {0, 0}, "cx(0, 0)"},
               {"rz(pi/3)", {7}, "rz(pi/3)(7)"}};
    for (const auto &c : oks) {
        // cx(0, 0) is accepted because this overload checks the count but not repeats.
        Instr32 ins = call_gate(gate(c.gate), c.qubits);
        EXPECT_EQ(ins.str(), c.text);
        EXPECT_EQ(ins.gate(), gate(c.gate));
    }

    GateMatrix id8 = GateMatrix::Identity(8, 8);
    id8(7, 7) = -1;
    // The 8x8 matrix makes a three-qubit gate under its own name, for the packing-limit row.
    Gate16 ccz = Gate16::create("ccz_for_call", {}, id8);
    struct Bad {
        Gate16 gate;
        Q qubits;
        const char *message;
    } bads[] = {
        {gate("cx"), {0}, "Number of arguments not match for gate cx"},
        {gate("h"), {}, "Number of arguments not match for gate h"},
        {gate("h"), {0, 1}, "Number of arguments not match for gate h"},
        // 255 would read back as an unused slot, 8 addresses a qubit that no state has.
        {gate("h"), {255}, "Qubit index 255 is out of range: qubit indices must be less than 8"},
        {gate("cx"), {0, 8}, "Qubit index 8 is out of range: qubit indices must be less than 8"},
        {ccz, {0, 1, 2}, "Compact instructions hold at most 2 qubits, got 3"},
    };
    // Each bad row must panic with exactly its message; count errors name only the gate, not the
    // numbers.
    for (const auto &c : bads) {
        try {
            call_gate(c.gate, c.qubits);
            ADD_FAILURE() << "expected a failure: " << c.message;
        } catch (const Panic &p) {
            EXPECT_EQ(p.message(), c.message);
        }
    }
}

}  // namespace
}  // namespace tarnwick
