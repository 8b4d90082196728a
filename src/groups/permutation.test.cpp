/*
 * Tests Permut32 packing, text and ordering, and the construction and access failures with their
 * exact messages. It also tests composition and inversion against the group laws, completion from
 * a used set, SWAP sequences against both their effect and the fixed comparator lists, the Heap
 * rows, and the stored form. Many checks sweep every row of Permut32::all up to length 8, so a
 * change to the packing, the networks or the row order shows up here.
 */
#include "groups/permutation.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utils/panic_testing.hpp"

namespace tarnwick {
namespace {

using V = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

// Goes through the checked from_iter, so a bad literal in a test fails with a panic.
Permut32 P(V v) { return Permut32::from_iter(v); }

Pairs swaps_of(Permut32 p) {
    Pairs out;
    for (auto pr : p.generate_swaps()) out.push_back(pr);
    return out;
}

TEST(permutation, packing_text_and_order) {
    EXPECT_EQ(Permut32::identity(0).raw, 0u);
    EXPECT_EQ(Permut32::identity(0).str(), "()");
    // 136 is image 1 at bits 3 to 5 (8) plus image 2 at bits 6 to 8 (128); point 0 adds nothing.
    EXPECT_EQ(Permut32::identity(3).raw, 3u * (1u << 24) + 136);
    EXPECT_EQ(Permut32::identity(8).str(), "(0 1 2 3 4 5 6 7)");
    EXPECT_EQ(Permut32::identity(8).len(), 8);
    // The low 1 is the image 1 of point 0; the image 0 of point 1 adds nothing.
    EXPECT_EQ(P({1, 0}).raw, 2u * (1u << 24) + 1);
    EXPECT_EQ(fmt::format("{}", P({2, 0, 1})), "(2 0 1)");
    EXPECT_EQ(Permut32::from_iter_unchecked(V{2, 0, 1}), P({2, 0, 1}));
    V images;
    for (uint8_t v : P({2, 0, 1}).iter()) images.push_back(v);
    EXPECT_EQ(images, (V{2, 0, 1}));
}

TEST(permutation, order_is_raw) {
    // The image of the highest point decides first: not lexicographic in point order.
    EXPECT_LT(P({2, 0, 1}), P({0, 2, 1}));
    EXPECT_LT(P({0, 2, 1}), P({1, 0, 2}));
    // The length sits above every image field, so a shorter permutation always sorts first.
    EXPECT_LT(Permut32::identity(0), Permut32::identity(1));
    EXPECT_LT(Permut32::identity(1), Permut32::identity(2));
    EXPECT_LT(Permut32::identity(2), P({2, 0, 1}));
}

TEST(permutation, construction_failures) {
    struct Case {
        V values;
        const char *message;
    } cases[] = {
        {{0, 0, 9}, "Permutation values must be unique"},
        {{9}, "Permutation values must be less than 8"},
        {{0, 8}, "Permutation values must be less than 8"},
        {{1, 1}, "Permutation values must be unique"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 0}, "Permutation values must be unique"},
        {{1}, "Permutation values must be less than the permutation length 1, got 1"},
        {{0, 5, 1}, "Permutation values must be less than the permutation length 3, got 5"},
    };
    for (const auto &c : cases) EXPECT_EQ(panic_text([&] { P(c.values); }), c.message);
    EXPECT_EQ(panic_text([] { Permut32::identity(9); }), "Permutation length must be less than or equal to 8");
    EXPECT_EQ(panic_text([] { Permut32::all(9); }), "Permutation length must be less than or equal to 8");
    // The range check ignores the length: point 8 fails even though points 2 to 7 would just read
    // 0.
    EXPECT_EQ(panic_text([] { P({1, 0}).at(8); }), "assertion failed: idx < 8");
    EXPECT_EQ(panic_text([] { P({0, 1}) * P({0, 1, 2}); }), "assertion failed: self.len() == other.len()");
    EXPECT_EQ(panic_text([] { P({0, 1}).shrink(3); }), "Cannot shrink a permutation of length 2 to length 3");
    EXPECT_EQ(panic_text([] {
                  Permut32 p;
                  p.set_len(9);
              }),
              "Permutation length must be less than or equal to 8");
    EXPECT_EQ(panic_text([] {
                  Permut32 p;
                  p.set(8, 0);
              }),
              "assertion failed: idx < 8");
    EXPECT_EQ(panic_text([] {
                  Permut32 p;
                  p.set(0, 8);
              }),
              "Permutation image 8 of point 0 must be less than 8");
    EXPECT_EQ(panic_text([] { Permut32::from_iter_unchecked(V(9, 0)); }),
              "Permutation length 9 is above the limit of 8");
    EXPECT_EQ(P({}), Permut32::identity(0));
}

TEST(permutation, reading_and_writing_points) {
    Permut32 p = P({1, 0});
    EXPECT_EQ(p.at(0), 1);
    EXPECT_EQ(p.at(5), 0);  // beyond the length: the stored 0
    p.set_len(3);
    // The length is raised first, then the new point's image is written.
    p.set(2, 2);
    EXPECT_EQ(p, P({1, 0, 2}));
    // shrink(0) clears every image and the length, leaving raw 0.
    EXPECT_EQ(P({2, 0, 3, 1}).shrink(0), Permut32::identity(0));
    EXPECT_EQ(P({1, 0, 3, 2}).shrink(2), P({1, 0}));
    // Exchanges the images at points 0 and 2, so (1 2 0) becomes (0 2 1).
    EXPECT_EQ(P({1, 2, 0}).swap_inputs(0, 2), P({0, 2, 1}));
    EXPECT_TRUE(Permut32::identity(0).is_identity());
    EXPECT_TRUE(Permut32::identity(8).is_identity());
    EXPECT_FALSE(P({0, 2, 1}).is_identity());
}

TEST(permutation, composition_inverse_and_extension) {
    // Trace: c[0] = a[b[0]] = a[2] = 0, c[1] = a[0] = 1, c[2] = a[1] = 2.
    EXPECT_EQ(P({1, 2, 0}) * P({2, 0, 1}), Permut32::identity(3));
    EXPECT_EQ(P({1, 2, 0}).inv(), P({2, 0, 1}));
    EXPECT_EQ(Permut32::identity(0) * Permut32::identity(0), Permut32::identity(0));
    // b applied first: (a*b)[i] = a[b[i]].
    EXPECT_EQ(P({1, 0, 2}) * P({0, 2, 1}), P({1, 2, 0}));
    // (1 0) is extended with fixed point 2; the longer permutation comes back unchanged.
    auto [a, b] = Permut32::coordinate_permute(P({1, 0}), P({0, 2, 1}));
    EXPECT_EQ(a, P({1, 0, 2}));
    EXPECT_EQ(b, P({0, 2, 1}));
    auto [c, d] = Permut32::coordinate_permute(P({0, 2, 1}), Permut32::identity(0));
    EXPECT_EQ(c, P({0, 2, 1}));
    // A length-0 permutation grows to the identity of the other's length.
    EXPECT_EQ(d, Permut32::identity(3));
    // Bit 0 moves to bit p[0] = 1 and bit 1 moves to bit p[1] = 2, so 0b011 becomes 0b110.
    EXPECT_EQ(P({1, 2, 0}).permut_bv(0b011), 0b110);
    // With length 0 no bit is moved, so every input maps to 0.
    EXPECT_EQ(Permut32::identity(0).permut_bv(0xFF), 0);

    // Every permutation of 5 points against the group laws.
    for (Permut32 p : Permut32::all(5)) {
        EXPECT_EQ(p * p.inv(), Permut32::identity(5));
        EXPECT_EQ(p.inv() * p, Permut32::identity(5));
        // Values of bv below 32 cover every 5-bit vector, so permut_bv by p.inv() must undo
        // permut_bv by p.
        for (uint8_t bv = 0; bv < 32; ++bv) EXPECT_EQ(p.inv().permut_bv(p.permut_bv(bv)), bv);
    }
}

TEST(permutation, completion_with_ext) {
    EXPECT_EQ(Permut32::from_iter_with_ext(3, 0), Permut32::identity(3));
    EXPECT_EQ(Permut32::from_iter_with_ext(4, 0b0101), P({0, 2, 1, 3}));
    // Point 0 takes 1 from used. Point 1 finds 1 taken and takes the lowest free value, 0. Point 2
    // takes 2.
    EXPECT_EQ(Permut32::from_iter_with_ext(3, 0b0010), P({1, 0, 2}));
    EXPECT_EQ(Permut32::from_iter_with_ext(2, 0b0011), P({0, 1}));
    // With n of 0 the loop never runs, so the used members are dropped.
    EXPECT_EQ(Permut32::from_iter_with_ext(0, 0b0011), Permut32::identity(0));
    // Point 0 would take 3, which is not below 2.
    EXPECT_EQ(panic_text([] { Permut32::from_iter_with_ext(2, 0b1000); }),
              "Permutation values must be less than the permutation length 2, got 3");
}

TEST(permutation, swap_sequences_realise_the_permutation) {
    EXPECT_EQ(swaps_of(P({1, 0})), (Pairs{{0, 1}}));
    // (0,2) sorts (2 1 0) in one exchange; (0,1) and (1,2) then find it already in order.
    EXPECT_EQ(swaps_of(P({2, 1, 0})), (Pairs{{0, 2}}));
    EXPECT_EQ(swaps_of(P({1, 2, 0})), (Pairs{{0, 2}, {1, 2}}));
    EXPECT_EQ(swaps_of(Permut32::identity(0)), Pairs{});
    EXPECT_EQ(swaps_of(Permut32::identity(8)), Pairs{});
    auto lazy = P({1, 2, 0}).generate_swaps();
    // next() hands out the pairs one at a time and returns none once the sequence is done.
    EXPECT_EQ(lazy.next(), (std::pair<uint8_t, uint8_t>{0, 2}));
    EXPECT_EQ(lazy.next(), (std::pair<uint8_t, uint8_t>{1, 2}));
    EXPECT_EQ(lazy.next(), std::nullopt);

    // Applying the exchanges to the wires in order moves qubit k to p[k], for every permutation.
    for (uint8_t n = 0; n <= 8; ++n) {
        for (Permut32 p : Permut32::all(n)) {
            std::array<uint8_t, 8> wire{};  // wire[position] = qubit content
            for (uint8_t k = 0; k < n; ++k) wire[k] = k;
            for (auto [i, j] : p.generate_swaps()) std::swap(wire[i], wire[j]);
            // After the exchanges, the qubit that started at position k sits at position p[k].
            for (uint8_t k = 0; k < n; ++k) ASSERT_EQ(wire[p.at(k)], k) << p.str();
        }
    }
}

TEST(permutation, swap_sequences_follow_the_fixed_comparator_lists) {
    // The lists themselves, not just any sorting network: other lists realise the same permutations
    // with other SWAP sequences, and those sequences end up in stored circuits.
    const std::vector<Pairs> lists = {
        {},
        {},
        {{0, 1}},
        {{0, 2}, {0, 1}, {1, 2}},
        {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}},
        {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}},
        {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3}, {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}},
        {{0, 6},
         {2, 3},
         {4, 5},
         {0, 2},
         {1, 4},
         {3, 6},
         {0, 1},
         {2, 5},
         {3, 4},
         {1, 2},
         {4, 6},
         {2, 3},
         {4, 5},
         {1, 2},
         {3, 4},
         {5, 6}},
        {{0, 2},
         {1, 3},
         {4, 6},
         {5, 7},
         {0, 4},
         {1, 5},
         {2, 6},
         {3, 7},
         {0, 1},
         {2, 3},
         {4, 5},
         {6, 7},
         {2, 4},
         {3, 5},
         {1, 4},
         {3, 6},
         {1, 2},
         {3, 4},
         {5, 6}},
    };
    // Reruns compare-and-exchange over the listed comparators on a copy of the images, recording
    // each pair that exchanged. generate_swaps must yield exactly those pairs.
    for (uint8_t n = 0; n <= 8; ++n) {
        for (Permut32 p : Permut32::all(n)) {
            V w;
            for (uint8_t v : p) w.push_back(v);
            Pairs expected;
            for (auto [i, j] : lists[n]) {
                if (w[i] > w[j]) {
                    std::swap(w[i], w[j]);
                    expected.emplace_back(i, j);
                }
            }
            ASSERT_EQ(swaps_of(p), expected) << p.str();
        }
    }
}

TEST(permutation, heap_rows_match_the_reference_order) {
    // Each row hashed as its raw values in order (SipHash-1-3, zero keys), from an independent
    // run of the row algorithm; a middle and the last entry make a failure readable.
    struct Case {
        uint8_t n;
        uint64_t hash;
        const char *middle, *last;
    } cases[] = {
        {5, 0x09ed31340d09aa90ull, "(1 0 4 3 2)", "(4 1 2 3 0)"},
        {6, 0x7cde01c82f939a32ull, "(5 4 1 3 0 2)", "(3 4 1 2 5 0)"},
        {7, 0xa00ea0e2baa7adcfull, "(3 6 0 4 2 5 1)", "(6 1 2 3 4 5 0)"},
        {8, 0x97dafc46a5d57112ull, "(0 6 1 2 4 5 7 3)", "(5 6 1 2 3 4 7 0)"},
    };
    for (const auto &c : cases) {
        auto row = Permut32::all(c.n);
        // row.size() / 2 picks the middle entry, index 60 for length 5.
        EXPECT_EQ(row[row.size() / 2].str(), c.middle);
        EXPECT_EQ(row.back().str(), c.last);
        StableHasher h;
        // Each raw word is hashed in row order, so a change in order or packing changes the hash.
        for (Permut32 p : row) h.u32(p.raw);
        EXPECT_EQ(h.finish(), c.hash) << int(c.n);
    }
}

TEST(permutation, heap_order_table) {
    auto row_text = [](uint8_t n) {
        std::vector<std::string> out;
        for (Permut32 p : Permut32::all(n)) out.push_back(p.str());
        return out;
    };
    // Rows 0 and 1 hold just the identity; length 0 prints as ().
    EXPECT_EQ(row_text(0), std::vector<std::string>{"()"});
    EXPECT_EQ(row_text(1), std::vector<std::string>{"(0)"});
    EXPECT_EQ(row_text(2), (std::vector<std::string>{"(0 1)", "(1 0)"}));
    // Heap order for length 3: from (0 1 2), a[0] and a[1] are swapped to give (1 0 2), then level
    // 2 swaps a[0] and a[2] to give (2 0 1).
    EXPECT_EQ(row_text(3),
              (std::vector<std::string>{"(0 1 2)", "(1 0 2)", "(2 0 1)", "(0 2 1)", "(1 2 0)", "(2 1 0)"}));
    EXPECT_EQ(row_text(4),
              (std::vector<std::string>{"(0 1 2 3)", "(1 0 2 3)", "(2 0 1 3)", "(0 2 1 3)", "(1 2 0 3)", "(2 1 0 3)",
                                        "(3 1 0 2)", "(1 3 0 2)", "(0 3 1 2)", "(3 0 1 2)", "(1 0 3 2)", "(0 1 3 2)",
                                        "(0 2 3 1)", "(2 0 3 1)", "(3 0 2 1)", "(0 3 2 1)", "(2 3 0 1)", "(3 2 0 1)",
                                        "(3 2 1 0)", "(2 3 1 0)", "(1 3 2 0)", "(3 1 2 0)", "(2 1 3 0)", "(1 2 3 0)"}));
    size_t factorial = 1;
    for (uint8_t n = 0; n <= 8; ++n) {
        if (n > 1) factorial *= n;
        auto row = Permut32::all(n);
        ASSERT_EQ(row.size(), factorial);
        EXPECT_EQ(row.front(), Permut32::identity(n));
        std::set<uint32_t> distinct;
        for (Permut32 p : row) {
            // Every row entry must pass raw_defect, so the unchecked packing in the Heap rows
            // keeps the invariants.
            ASSERT_FALSE(Permut32::raw_defect(p.raw).has_value()) << p.str();
            distinct.insert(p.raw);
        }
        EXPECT_EQ(distinct.size(), factorial);
        // The same data pointer on a second call shows the rows come from one static table.
        EXPECT_EQ(row.data(), Permut32::all(n).data()) << "built once";
    }
    // all_permutation builds a fresh vector, which must match the cached row.
    EXPECT_EQ(all_permutation(4), std::vector<Permut32>(Permut32::all(4).begin(), Permut32::all(4).end()));
}

TEST(permutation, stored_form_and_hash) {
    std::vector<uint8_t> out;
    PostcardWriter w(out);
    Permut32::identity(3).encode(w);
    w.flush();
    // These bytes are 0x03000088 in seven-bit groups, low group first, with the top bit set on
    // every byte but the last.
    EXPECT_EQ(out, (std::vector<uint8_t>{0x88, 0x81, 0x80, 0x18}));
    PostcardReader r(out);
    // Decoding goes through from_stored, so the round trip also passes raw_defect.
    EXPECT_EQ(Permut32::decode(r), Permut32::identity(3));

    StableHasher h;
    h.u32(Permut32::identity(3).raw);
    // The stable hash of a Permut32 is its raw word hashed as a u32.
    EXPECT_EQ(hash_value(Permut32::identity(3)), h.finish());

    struct Bad {
        uint32_t raw;
        const char *message;
    } bad[] = {
        {9u << 24, "invalid permutation 0x09000000: length 9 is above 8"},
        {0x10000000u | (1u << 24), "invalid permutation 0x11000000: bits 28 to 31 are set"},
        {(2u << 24) | 0, "invalid permutation 0x02000000: image 0 is repeated"},
        {(1u << 24) | 1, "invalid permutation 0x01000001: image 1 of point 0 is not below the length 1"},
        {(1u << 24) | (5u << 3), "invalid permutation 0x01000028: image fields beyond length 1 are set"},
    };
    for (const auto &b : bad) {
        std::vector<uint8_t> bytes;
        PostcardWriter bw(bytes);
        bw.varint_u32(b.raw);
        bw.flush();
        PostcardReader br(bytes);
        // A defect must surface as PostcardError from decode; reaching the next line means nothing
        // was thrown.
        try {
            Permut32::decode(br);
            ADD_FAILURE() << b.message;
        } catch (const PostcardError &e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

}  // namespace
}  // namespace tarnwick
