/*
 * Tests QArgs16 packing and slot access, the refusal of out-of-model values with their exact
 * messages, byte-wise ordering and the stable hash layout.
 */
#include "circ/qargs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "utils/panic.hpp"
#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

TEST(qargs, packing_and_slots) {
    struct Case {
        std::vector<uint8_t> qubits;
        uint8_t s0, s1, len;
    } cases[] = {{{}, 0xFF, 0xFF, 0}, {{3}, 3, 0xFF, 1}, {{1, 0}, 1, 0, 2}, {{7, 7}, 7, 7, 2}};
    for (const auto &c : cases) {
        QArgs16 q = QArgs16::from_iter(c.qubits);
        EXPECT_EQ(q.slots[0], c.s0);
        EXPECT_EQ(q.slots[1], c.s1);
        EXPECT_EQ(q.len(), c.len);
        EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.end()), c.qubits);
        for (uint8_t x : c.qubits) EXPECT_TRUE(q.contains(x));
        // contains looks only at slots below len(), so the 0xFF filler is never reported as a
        // member.
        EXPECT_FALSE(q.contains(0xFF));
    }
    QArgs16 h3 = QArgs16::from_iter({3});
    EXPECT_EQ(h3.index(0), 3);
    EXPECT_EQ(panic_text([&] { h3.index(1); }), "Index out of bounds");
    // A default QArgs16 has len 0, so even slot 0 is out of bounds.
    EXPECT_EQ(panic_text([] { QArgs16{}.index(0); }), "Index out of bounds");
}

TEST(qargs, out_of_model_values_are_refused) {
    EXPECT_EQ(panic_text([] { QArgs16::from_iter({8}); }),
              "Qubit index 8 is out of range: qubit indices must be less than 8");
    EXPECT_EQ(panic_text([] {
                  QArgs16::from_iter({0, 255});
              }),
              "Qubit index 255 is out of range: qubit indices must be less than 8");
    // The count is checked before any value, so three valid qubits still fail.
    EXPECT_EQ(panic_text([] { QArgs16::from_iter({0, 1, 2}); }), "Compact instructions hold at most 2 qubits, got 3");
    EXPECT_EQ(QArgs16::slots_defect(0xFF, 0xFF), std::nullopt);
    EXPECT_EQ(QArgs16::slots_defect(0xFF, 1), "invalid qubit slots 255 1: slot 1 used after an unused slot 0");
    EXPECT_EQ(QArgs16::slots_defect(9, 0xFF), "invalid qubit slots 9 255: qubit 9 is not below 8");
    EXPECT_EQ(QArgs16::slots_defect(3, 3), "invalid qubit slots 3 3: qubit 3 named twice");
}

TEST(qargs, order_puts_unused_slots_last_and_hash_is_fixed_array) {
    // Slot bytes compare in order: {0,1} against {0,255} is decided by 1 < 255, {0,255} sorts
    // before {1,0} on slot 0, and the empty {255,255} sorts last.
    EXPECT_LT(QArgs16::from_iter({0, 1}), QArgs16::from_iter({0}));
    EXPECT_LT(QArgs16::from_iter({0}), QArgs16::from_iter({1, 0}));
    EXPECT_LT(QArgs16::from_iter({1, 0}), QArgs16{});
    StableHasher h;
    // The length prefix from h.len(2) is expected to hash like a u64 of 2, followed by both slot
    // bytes, the unused 0xFF included.
    h.u64(2);
    h.u8(3);
    h.u8(0xFF);
    EXPECT_EQ(hash_value(QArgs16::from_iter({3})), h.finish());
}

}  // namespace
}  // namespace tarnwick
