/*
 * Tests InlineVec<uint32_t, 3> and InlineVec<Wide, 1>: pushing values in, reading them back,
 * copying, moving and assigning, building at a given length, and the size of the object itself.
 * Each test goes over lengths around the inline room of 3 and checks the contents against a
 * std::vector built from the same values.
 */
#include "utils/inline_vec.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {

// Turns any container with begin and end into a std::vector, so that EXPECT_EQ can compare
// contents and print them when they differ.
template <class V>
std::vector<uint32_t> items(const V &v) {
    return {v.begin(), v.end()};
}

// Every value is distinct and none is zero (1, 8, 15, … for n = 3), so an element that is lost,
// repeated or moved out of place shows up.
std::vector<uint32_t> iota(size_t n) {
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(i * 7 + 1);
    return out;
}

// Lengths around the inline room and the power-of-two block sizes after it (growth copies the
// elements over at 3, 4, 8, 16).
TEST(inline_vec, keeps_every_element_through_growth) {
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u, 17u, 100u}) {
        InlineVec<uint32_t, 3> v;
        for (uint32_t x : iota(n)) v.push_back(x);
        EXPECT_EQ(v.size(), n);
        EXPECT_EQ(v.empty(), n == 0);
        EXPECT_EQ(items(v), iota(n)) << n;
        if (n > 0) {
            EXPECT_EQ(v.front(), iota(n).front());
            EXPECT_EQ(v.back(), iota(n).back());
            EXPECT_EQ(v[n - 1], iota(n).back());
        }
    }
}

TEST(inline_vec, copies_are_deep_and_moves_leave_empty) {
    // 2 and 3 fit the inline room of 3, 4 just overflows it, and 33 is far past it.
    for (size_t n : {2u, 3u, 4u, 33u}) {
        InlineVec<uint32_t, 3> v;
        for (uint32_t x : iota(n)) v.push_back(x);
        InlineVec<uint32_t, 3> copy = v;
        copy.push_back(99);
        EXPECT_EQ(items(v), iota(n));
        EXPECT_EQ(copy.size(), n + 1);
        EXPECT_EQ(copy.back(), 99u);

        InlineVec<uint32_t, 3> assigned;
        assigned.push_back(5);
        assigned = copy;
        EXPECT_EQ(items(assigned), items(copy));
        assigned = assigned;  // NOLINT: self-assignment keeps the elements
        EXPECT_EQ(items(assigned), items(copy));

        InlineVec<uint32_t, 3> moved = std::move(v);
        EXPECT_EQ(items(moved), iota(n));
        EXPECT_TRUE(v.empty());  // NOLINT: a moved-from list is empty and usable
        v.push_back(1);
        EXPECT_EQ(items(v), std::vector<uint32_t>{1});

        InlineVec<uint32_t, 3> target;
        // The target already holds 40 elements, so the move must replace a grown list rather than
        // add to it.
        for (uint32_t x : iota(40)) target.push_back(x);
        target = std::move(moved);
        EXPECT_EQ(items(target), iota(n));
        EXPECT_TRUE(moved.empty());  // NOLINT
    }
}

TEST(inline_vec, made_at_a_length_then_written) {
    for (size_t n : {0u, 3u, 4u, 17u}) {
        // Elements are then set through data(), which must give n writable slots in a row.
        InlineVec<uint32_t, 3> v(n);
        EXPECT_EQ(v.size(), n);
        for (size_t i = 0; i < n; ++i) v.data()[i] = iota(n)[i];
        EXPECT_EQ(items(InlineVec<uint32_t, 3>(v)), iota(n)) << n;
        for (uint32_t x : iota(40)) v.push_back(x);  // grows from the block the length called for
        std::vector<uint32_t> expected = iota(n);
        for (uint32_t x : iota(40)) expected.push_back(x);
        EXPECT_EQ(items(v), expected) << n;
    }
}

TEST(inline_vec, holds_only_its_length_and_the_inline_room) {
    EXPECT_EQ(sizeof(InlineVec<uint32_t, 3>), 16u);
    struct Wide {
        uint32_t a, b;
        void *p;
    };
    // Wide is 16 bytes on a 64-bit target, and its pointer needs 8-byte alignment.
    EXPECT_EQ(sizeof(InlineVec<Wide, 1>), 24u);
}

}  // namespace
}  // namespace tarnwick
