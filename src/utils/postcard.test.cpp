/*
 * Exercises the in-memory and file postcard coders. The tests cover varint byte forms in both
 * widths, each kind of read failure and that it leaves the position at 0, string encoding and the
 * BUFFER_SIZE limit on strings, buffering and write failure of the descriptor writer, and the cap
 * on reserve_hint. encode and read_error run a closure against a fresh writer or reader.
 */
#include "utils/postcard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Bytes = std::vector<uint8_t>;

// flush() is needed because the writer keeps everything in its buffer until then, so out would
// otherwise be empty.
template <class F>
Bytes encode(F &&f) {
    Bytes out;
    PostcardWriter w(out);
    f(w);
    w.flush();
    return out;
}

// Returns the error message, or "no error" when nothing throws. It also checks that the failed
// read left the position at 0.
template <class F>
std::string read_error(const Bytes &data, F &&f) {
    PostcardReader r(data);
    try {
        f(r);
    } catch (const PostcardError &e) {
        EXPECT_EQ(r.position(), 0u) << "a failed read must not consume";
        return e.what();
    }
    return "no error";
}

// For example, 300 is 0b1_0010_1100. The low 7 bits 0x2C gain the continuation bit to become 0xAC,
// and 300 >> 7 = 2 is the final byte.
TEST(postcard, varints_round_trip_in_fewest_bytes) {
    struct Case {
        uint64_t value;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {3 * (1u << 24) + 136, {0x88, 0x81, 0x80, 0x18}},  // identity permutation of 3 points
        {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(encode([&](PostcardWriter &w) { w.varint_u64(c.value); }), c.bytes) << c.value;
        PostcardReader r(c.bytes);
        EXPECT_EQ(r.varint_u64(), c.value);
        EXPECT_EQ(r.remaining(), 0u);
        // varint_u32 is checked only on values that fit in 32 bits, which includes the 5-byte
        // maximum.
        if (c.value <= UINT32_MAX) {
            PostcardReader r32(c.bytes);
            EXPECT_EQ(r32.varint_u32(), c.value);
        }
    }
    // Longer encodings than needed are accepted as long as they end within the field.
    const Bytes padded{0x80, 0x80, 0x80, 0x80, 0x00};
    PostcardReader r(padded);
    EXPECT_EQ(r.varint_u32(), 0u);
}

TEST(postcard, read_failures) {
    const std::string eof(postcard::ERR_EOF), bad(postcard::ERR_BAD_VARINT), utf8(postcard::ERR_UTF8);
    auto v32 = [](PostcardReader &r) { r.varint_u32(); };
    auto v64 = [](PostcardReader &r) { r.varint_u64(); };
    auto s = [](PostcardReader &r) { r.str(); };
    EXPECT_EQ(read_error({}, v32), eof);
    EXPECT_EQ(read_error({}, [](PostcardReader &r) { r.u8(); }), eof);
    // Two continuation bytes and then nothing, so the third read hits the end of the data.
    EXPECT_EQ(read_error({0x80, 0x80}, v64), eof);
    // The fifth byte 0x10 is above 0x0F, so its value would need bit 32.
    EXPECT_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x10}, v32), bad);
    // The fifth byte still has its continuation bit set, so the varint does not end within 5
    // bytes.
    EXPECT_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, v32), bad);
    // The tenth byte 0x02 is above 1, so its value would need bit 64.
    EXPECT_EQ(read_error({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, v64), bad);
    EXPECT_EQ(read_error({0x02, 'h'}, s), eof);
    EXPECT_EQ(read_error({0x02, 0xC3, 0x28}, s), utf8);
    EXPECT_EQ(read_error({0x03, 0xED, 0xA0, 0x80}, s), utf8);  // a surrogate
    EXPECT_EQ(read_error({0x02, 0xC0, 0x80}, s), utf8);        // overlong NUL
    // A length of 2 above max_len 1 is reported as the end of the data, even though both bytes are
    // present.
    EXPECT_EQ(read_error({0x02, 'h', 'x'}, [](PostcardReader &r) { r.str(1); }), eof);
    EXPECT_EQ(read_error({0x03}, [](PostcardReader &r) { r.bytes(2); }), eof);
}

TEST(postcard, strings_and_scratch_limit) {
    std::string dagger = "t\xE2\x80\xA0";
    Bytes enc = encode([&](PostcardWriter &w) {
        w.str(dagger);
        w.str("");
    });
    EXPECT_EQ(enc, (Bytes{0x04, 't', 0xE2, 0x80, 0xA0, 0x00}));
    PostcardReader r(enc);
    EXPECT_EQ(r.str(), dagger);
    EXPECT_EQ(r.str(), "");

    // A text of exactly the scratch size reads; one byte more is the end-of-data failure.
    for (size_t n : {postcard::BUFFER_SIZE, postcard::BUFFER_SIZE + 1}) {
        std::string text(n, 'a');
        Bytes big = encode([&](PostcardWriter &w) { w.str(text); });
        PostcardReader rb(big);
        if (n <= postcard::BUFFER_SIZE) {
            EXPECT_EQ(rb.str().size(), n);
        } else {
            EXPECT_THROW(rb.str(), PostcardError);
        }
    }
}

TEST(postcard, file_writer_buffers_until_flush_and_reports_failure) {
    char path[] = "/tmp/tarnwick_postcard_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    {
        PostcardWriter w(fd);
        // Values 0–127 take one byte and 128–9999 take two, giving 128 + 19744 = 19872 bytes. That
        // is more than BUFFER_SIZE, so the writer drains to the file before flush().
        for (int i = 0; i < 10000; ++i) w.varint_u32(static_cast<uint32_t>(i));
        w.flush();
    }
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    Bytes expected = encode([](PostcardWriter &w) {
        for (int i = 0; i < 10000; ++i) w.varint_u32(static_cast<uint32_t>(i));
    });
    EXPECT_EQ(static_cast<size_t>(size), expected.size());

    int ro = open(path, O_RDONLY);
    ASSERT_GE(ro, 0);
    // A write to a descriptor opened read-only fails, so flush() must report ERR_WRITE.
    PostcardWriter bad(ro);
    bad.u8(1);
    try {
        bad.flush();
        ADD_FAILURE() << "write to a read-only descriptor succeeded";
    } catch (const PostcardError &e) {
        EXPECT_EQ(std::string(e.what()), postcard::ERR_WRITE);
    }
    close(ro);
    unlink(path);
}

TEST(postcard, reservation_is_bounded) {
    EXPECT_EQ(postcard::reserve_hint<uint32_t>(10), 10u);
    // sizeof(uint32_t) is 4, so the cap is 2^20 / 4 = 262144 elements.
    EXPECT_EQ(postcard::reserve_hint<uint32_t>(UINT64_MAX), (1u << 20) / 4);
}

}  // namespace
}  // namespace tarnwick
