/*
 * Checks the block function and the generator against fixed vectors and against each other: the
 * key's word layout, the counter step after 16 words, and the 53-bit double.
 */
#include "utils/chacha.hpp"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// Bytes 0, 1, ..., 31, so packed little-endian, word 4 of the state is 0x03020100.
std::array<uint8_t, 32> counting_key() {
    std::array<uint8_t, 32> k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}

// RFC 8439, section 2.3.2: the 20-round block function.
TEST(chacha, block_function_published_vector) {
    const std::array<uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,  //
                                            0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,  //
                                            0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,  //
                                            0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    const std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,  //
                                               0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,  //
                                               0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,  //
                                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    EXPECT_EQ(chacha_block(input, 20), expected);
}

// Zero key, zero nonce: keystream blocks 0 and 1 (RFC 8439 A.1, 20 rounds) and block 0 with 12 rounds. Each
// 64-bit output is two consecutive little-endian words, the first one low, and the counter moves to block 1
// after eight outputs.
TEST(chacha, keystream_words_and_counter) {
    ChaChaRng<20> c20(std::array<uint8_t, 32>{});
    EXPECT_EQ(c20.next_u64(), 0x903df1a0ade0b876ULL);
    // Together with the first output, these use up all 16 words of block 0, so the next output
    // comes from counter 1.
    for (int i = 1; i < 8; ++i) c20.next_u64();
    EXPECT_EQ(c20.next_u64(), 0x7a385155bee7079fULL);

    ChaCha12 c12(std::array<uint8_t, 32>{});
    EXPECT_EQ(c12.next_u64(), 0x53f955076a9af49bULL);
}

TEST(chacha, key_bytes_are_little_endian_words) {
    ChaCha12 a(counting_key());
    // Words 12-15 stay zero, for counter 0 and the zero stream id, matching the generator's first
    // block.
    std::array<uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
    auto b0 = chacha_block(input, 12);
    for (uint32_t w : b0) EXPECT_EQ(a.next_u32(), w);
    // After 16 words the generator has set word 12 to 1, so its 17th word is word 0 of this block.
    input[12] = 1;
    EXPECT_EQ(a.next_u32(), chacha_block(input, 12)[0]);
}

TEST(chacha, uniform_draw_is_top_53_bits) {
    ChaCha12 a(counting_key()), b(counting_key());
    for (int i = 0; i < 40; ++i) {
        double d = a.next_f64();
        // 9007199254740992 is 2^53, the same scale as the 0x1.0p-53 factor, so both sides give
        // exactly the same double.
        EXPECT_EQ(d, static_cast<double>(b.next_u64() >> 11) / 9007199254740992.0);
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
    }
}

TEST(chacha, os_seeded_generators_differ) { EXPECT_NE(ChaCha12::from_os().next_u64(), ChaCha12::from_os().next_u64()); }

}  // namespace
}  // namespace tarnwick
