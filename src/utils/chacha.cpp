/*
 * Computes the ChaCha block function that ChaChaRng refills from, and gets that generator's
 * 32-byte key from the operating system. chacha_block scrambles a copy of the 16 words in double
 * rounds of quarter rounds, then adds the input back in. os_seed calls getrandom until every byte
 * has arrived.
 */
#include "utils/chacha.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "utils/panic.hpp"

namespace tarnwick {

namespace {

// b must lie in 1..31, since a shift by 32 is undefined for uint32_t; the quarter round only
// passes 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t x, int b) { return (x << b) | (x >> (32 - b)); }

inline void quarter_round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
    a += b;
    d ^= a;
    d = rotl(d, 16);
    c += d;
    b ^= c;
    b = rotl(b, 12);
    a += b;
    d ^= a;
    d = rotl(d, 8);
    c += d;
    b ^= c;
    b = rotl(b, 7);
}

}  // namespace

std::array<uint32_t, 16> chacha_block(const std::array<uint32_t, 16> &input, int rounds) {
    std::array<uint32_t, 16> x = input;
    // Each pass is two rounds, columns then diagonals, so an odd count runs one more round than
    // asked: 13 runs seven passes, 14 rounds.
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (size_t i = 0; i < 16; ++i) x[i] += input[i];
    return x;
}

std::array<uint8_t, 32> os_seed() {
    std::array<uint8_t, 32> key{};
    size_t got = 0;
    // A short read continues from `got`, and EINTR retries the call; any other failure ends the
    // process through panic.
    while (got < key.size()) {
        ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            panic(
                fmt::format("Failed to seed the random generator from the operating system: {}", std::strerror(errno)));
        }
        got += static_cast<size_t>(n);
    }
    return key;
}

}  // namespace tarnwick
