#include "utils/stable_hash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick {
namespace {

std::vector<uint8_t> key_message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<uint8_t>(i);
    return m;
}

// The published SipHash-2-4 vectors (key 00..0f, message 00..n-1) check the shared round and padding code.
TEST(stable_hash, siphash24_published_vectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case {
        size_t len;
        uint64_t expected;
    } cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {2, 0x0d6c8009d9a94f5aULL},
                 {7, 0xab0200f58b01d137ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
    for (auto [len, expected] : cases) {
        SipHasher<2, 4> h(k0, k1);
        auto m = key_message(len);
        h.write(m.data(), m.size());
        EXPECT_EQ(h.finish(), expected) << "length " << len;
    }
}

TEST(stable_hash, siphash13_published_vectors) {
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    const uint64_t expected[] = {0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL};
    for (size_t len = 0; len < 2; ++len) {
        SipHasher<1, 3> h(k0, k1);
        auto m = key_message(len);
        h.write(m.data(), m.size());
        EXPECT_EQ(h.finish(), expected[len]) << "length " << len;
    }
}

// Zero keys, as every hash of the system uses; reference values from CPython's bytes hash, which is
// SipHash-1-3 with zero keys when hash randomisation is off (PYTHONHASHSEED=0).
TEST(stable_hash, siphash13_zero_keys) {
    struct Case {
        size_t len;
        uint64_t expected;
    } cases[] = {{1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},  {7, 0x2f098ab0c751325aULL},
                 {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
                 {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL}, {63, 0x385d3e39e5f37359ULL}};
    for (auto [len, expected] : cases) {
        auto m = key_message(len);
        SipHasher<1, 3> whole;
        whole.write(m.data(), m.size());
        EXPECT_EQ(whole.finish(), expected) << "length " << len;
        // The same bytes fed through the system's encoder, one 8-byte word where it can.
        StableHasher enc;
        size_t i = 0;
        for (; i + 8 <= len; i += 8) {
            uint64_t w = 0;
            for (size_t k = 0; k < 8; ++k) w |= uint64_t{m[i + k]} << (8 * k);
            enc.u64(w);
        }
        for (; i < len; ++i) enc.u8(m[i]);
        EXPECT_EQ(enc.finish(), expected) << "length " << len;
    }
}

TEST(stable_hash, streaming_equals_one_shot) {
    auto m = key_message(41);
    SipHasher<1, 3> whole;
    whole.write(m.data(), m.size());
    for (size_t split = 0; split <= m.size(); ++split) {
        SipHasher<1, 3> parts;
        parts.write(m.data(), split);
        parts.write(m.data() + split, m.size() - split);
        EXPECT_EQ(parts.finish(), whole.finish()) << split;
    }
}

TEST(stable_hash, encodings) {
    // A string ends with 0xFF; the same bytes as a sequence carry a 64-bit count instead.
    StableHasher as_str, as_bytes, by_hand;
    as_str.str("ab");
    const uint8_t ab[] = {'a', 'b'};
    as_bytes.byte_seq(ab);
    by_hand.u64(2);
    by_hand.u8('a');
    by_hand.u8('b');
    EXPECT_NE(as_str.finish(), as_bytes.finish());
    EXPECT_EQ(as_bytes.finish(), by_hand.finish());

    StableHasher q, i;
    q.qreal(Qreal(1.0));
    i.u64(16777216);
    EXPECT_EQ(q.finish(), i.finish());
    EXPECT_EQ(q.finish(), 0x29e3669ede38979aULL);
}

// The word loop keeps the state in registers only when the input so far fills whole blocks; both
// paths must hash like one write_u64 per word.
TEST(stable_hash, words_in_a_row_equal_words_one_by_one) {
    const uint64_t words[] = {0, 1, 0x0123456789abcdefULL, ~uint64_t{0}, 42, 7};
    for (size_t lead = 0; lead < 9; ++lead) {
        for (size_t n : {0u, 1u, 6u}) {
            SipHasher<1, 3> batched, single;
            for (size_t b = 0; b < lead; ++b) {
                const uint8_t byte = static_cast<uint8_t>(b + 1);
                batched.write(&byte, 1);
                single.write(&byte, 1);
            }
            batched.write_u64s(n, [&](size_t i) { return words[i]; });
            for (size_t i = 0; i < n; ++i) single.write_u64(words[i]);
            EXPECT_EQ(batched.finish(), single.finish()) << lead << " bytes first, " << n << " words";
        }
    }
    const Qreal xs[] = {1.0, -0.5, 1e-9, 0.1};
    StableHasher all, each;
    all.qreals(xs);
    for (Qreal x : xs) each.qreal(x);
    EXPECT_EQ(all.finish(), each.finish());
}

}  // namespace
}  // namespace tarnwick
