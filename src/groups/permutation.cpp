/*
 * Implements the packed permutation Permut32 (3-bit images plus a 4-bit length), its lazy SWAP
 * decomposition and a per-length table of all permutations. Checked constructors panic on bad
 * input, so words in memory keep the packing invariants. raw_defect reports the defects of stored
 * words, and from_stored turns them into PostcardError. SwapSequence walks the comparator list for
 * a word's length over a working copy and reports each comparator that exchanged; all() fills
 * every row once with Heap's algorithm.
 */
#include "groups/permutation.hpp"

#include <algorithm>
#include <bit>

namespace tarnwick {

namespace {

using Pair = SwapSequence::Pair;

// Sorting networks per length. Their order fixes which SWAP sequence realises a permutation.
constexpr Pair NET2[] = {{0, 1}};
constexpr Pair NET3[] = {{0, 2}, {0, 1}, {1, 2}};
constexpr Pair NET4[] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}, {1, 2}};
constexpr Pair NET5[] = {{0, 3}, {1, 4}, {0, 2}, {1, 3}, {0, 1}, {2, 4}, {1, 2}, {3, 4}, {2, 3}};
constexpr Pair NET6[] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                         {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
constexpr Pair NET7[] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6}, {0, 1}, {2, 5},
                         {3, 4}, {1, 2}, {4, 6}, {2, 3}, {4, 5}, {1, 2}, {3, 4}, {5, 6}};
constexpr Pair NET8[] = {{0, 2}, {1, 3}, {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                         {4, 5}, {6, 7}, {2, 4}, {3, 5}, {1, 4}, {3, 6}, {1, 2}, {3, 4}, {5, 6}};

// Lengths 0 and 1 need no exchange. Lengths 9 to 15, which the 4-bit length field can hold, fail.
std::span<const Pair> network(uint8_t n) {
    switch (n) {
        case 0:
        case 1:
            return {};
        case 2:
            return NET2;
        case 3:
            return NET3;
        case 4:
            return NET4;
        case 5:
            return NET5;
        case 6:
            return NET6;
        case 7:
            return NET7;
        case 8:
            return NET8;
    }
    panic(fmt::format("Permutation length {} is above the limit of 8", n));
}

[[noreturn]] void fail_length() { panic("Permutation length must be less than or equal to 8"); }

}  // namespace

Permut32 Permut32::identity(uint8_t n) {
    if (n > MAX_LEN) fail_length();
    return Permut32{identity_raw(n)};
}

Permut32 Permut32::from_iter(std::span<const uint8_t> values) {
    uint32_t r = 0;
    uint8_t seen = 0;
    uint8_t i = 0;
    // Range is checked before uniqueness for each value. A ninth value must repeat one of the
    // eight already seen, so it fails before it can shift into the length field.
    for (uint8_t v : values) {
        if (v >= 8) panic("Permutation values must be less than 8");
        if (seen & (1u << v)) panic("Permutation values must be unique");
        seen |= static_cast<uint8_t>(1u << v);
        r |= static_cast<uint32_t>(v) << (3 * i);
        ++i;
    }
    // Distinct values below 8 fill the eight points at most; they form a permutation only when
    // none reaches the length, else a later relabelling would address a qubit that is not there.
    uint8_t n = i;
    // Example {0, 5, 1}: seen is 0b100011, seen >> 3 keeps the bit of 5, and bit_width gives 6, so
    // 5 is reported. The largest value is named, not the first bad one. Length 8 admits every
    // value below 8.
    if (n < 8 && (seen >> n) != 0) {
        unsigned v = static_cast<unsigned>(std::bit_width(seen)) - 1;
        panic(fmt::format("Permutation values must be less than the permutation length {}, got {}", n, v));
    }
    return Permut32{r | (static_cast<uint32_t>(n) << 24)};
}

Permut32 Permut32::from_iter_with_ext(uint8_t n, uint8_t used) {
    if (n > MAX_LEN) fail_length();
    uint32_t r = 0;
    uint8_t taken = 0;
    uint8_t rest = used;
    // Example n = 4, used = 0b0101: points 0 and 1 take 0 and 2 from used. Point 2 finds 2 taken
    // and takes countr_one(0b101) = 1, the lowest free value. Point 3 takes 3, giving (0 2 1 3).
    for (uint8_t i = 0; i < n; ++i) {
        uint8_t v;
        if (rest != 0) {
            v = static_cast<uint8_t>(std::countr_zero(rest));
            rest &= static_cast<uint8_t>(rest - 1);
        } else if (!(taken & (1u << i))) {
            v = i;
        } else {
            v = static_cast<uint8_t>(std::countr_one(taken));
        }
        if (taken & (1u << v)) panic("Permutation values must be unique");
        if (v >= n) panic(fmt::format("Permutation values must be less than the permutation length {}, got {}", n, v));
        taken |= static_cast<uint8_t>(1u << v);
        r |= static_cast<uint32_t>(v) << (3 * i);
    }
    return Permut32{r | (static_cast<uint32_t>(n) << 24)};
}

std::optional<std::string> Permut32::raw_defect(uint32_t raw) {
    // Checks run in a fixed order and the first failure is reported: high bits, then length, then
    // fields beyond the length, then each image in point order for range and repetition.
    uint32_t n = (raw >> 24) & 0xF;
    if (raw >> 28) return fmt::format("invalid permutation {:#010x}: bits 28 to 31 are set", raw);
    if (n > MAX_LEN) return fmt::format("invalid permutation {:#010x}: length {} is above 8", raw, n);
    uint32_t images = raw & 0xFFFFFF;
    // Example 0x01000028: the length is 1 and the images are 0x28, which is 5 << 3, so a field
    // beyond point 0 is set.
    if (n < 8 && (images >> (3 * n)) != 0) {
        return fmt::format("invalid permutation {:#010x}: image fields beyond length {} are set", raw, n);
    }
    uint32_t seen = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t v = (images >> (3 * i)) & 7;
        if (v >= n) {
            return fmt::format("invalid permutation {:#010x}: image {} of point {} is not below the length {}", raw, v,
                               i, n);
        }
        if (seen & (1u << v)) return fmt::format("invalid permutation {:#010x}: image {} is repeated", raw, v);
        seen |= 1u << v;
    }
    return std::nullopt;
}

Permut32 Permut32::from_stored(uint32_t raw) {
    // Stored data fails with PostcardError, which decode's callers can catch, rather than with a
    // panic.
    if (auto defect = raw_defect(raw)) throw PostcardError(*defect);
    return Permut32{raw};
}

void Permut32::set(uint8_t i, uint8_t v) {
    if (i >= 8) panic("assertion failed: idx < 8");
    if (v >= 8) panic(fmt::format("Permutation image {} of point {} must be less than 8", v, i));
    // Only checks that i and v fit in 3 bits. The length is left alone, so a point at or beyond
    // len() gets a stored field but stays outside the permutation.
    raw = (raw & ~(7u << (3 * i))) | (static_cast<uint32_t>(v) << (3 * i));
}

void Permut32::set_len(uint8_t n) {
    if (n > MAX_LEN) fail_length();
    // Unlike shrink, the image fields stay as they are when the length drops.
    raw = (raw & ~(0xFu << 24)) | (static_cast<uint32_t>(n) << 24);
}

Permut32 Permut32::shrink(uint8_t n) const {
    if (n > len()) panic(fmt::format("Cannot shrink a permutation of length {} to length {}", len(), n));
    // Example n = 2: the mask (1 << 6) - 1 keeps the fields of points 0 and 1, and the new length
    // replaces the old one.
    uint32_t mask = n >= 8 ? 0xFFFFFFu : ((1u << (3 * n)) - 1);
    return Permut32{(raw & mask) | (static_cast<uint32_t>(n) << 24)};
}

Permut32 Permut32::operator*(Permut32 b) const {
    uint8_t n = len();
    if (n != b.len()) panic("assertion failed: self.len() == other.len()");
    // Starting from only the length keeps the fields beyond it zero. Example {1, 0, 2} * {0, 2,
    // 1}: c[0] = this[0] = 1, c[1] = this[2] = 2, c[2] = this[1] = 0, giving (1 2 0).
    uint32_t r = static_cast<uint32_t>(n) << 24;
    for (uint8_t i = 0; i < n; ++i) {
        uint32_t bi = (b.raw >> (3 * i)) & 7;
        r |= ((raw >> (3 * bi)) & 7) << (3 * i);
    }
    return Permut32{r};
}

Permut32 Permut32::inv() const {
    uint8_t n = len();
    uint32_t r = static_cast<uint32_t>(n) << 24;
    // Writes i into the field of p[i]. ORing into a zeroed word needs each image exactly once,
    // which the permutation invariant gives. Example: (1 2 0) gives (2 0 1).
    for (uint32_t i = 0; i < n; ++i) r |= i << (3 * ((raw >> (3 * i)) & 7));
    return Permut32{r};
}

std::pair<Permut32, Permut32> Permut32::coordinate_permute(Permut32 a, Permut32 b) {
    auto extend = [](Permut32 p, uint8_t n) {
        // Fixed points have image i at point i: exactly the identity's fields above the old length.
        uint32_t above = identity_raw(n) & ~identity_raw(p.len()) & 0xFFFFFF;
        // Masking to 24 bits drops a length bit that identity_raw(n) & ~identity_raw(old) can
        // leave. Example: (1 0) extended to length 3 gains 2 << 6, giving (1 0 2).
        return Permut32{(p.raw & 0xFFFFFF) | above | (static_cast<uint32_t>(n) << 24)};
    };
    if (a.len() < b.len()) return {extend(a, b.len()), b};
    if (b.len() < a.len()) return {a, extend(b, a.len())};
    return {a, b};
}

std::string Permut32::str() const { return fmt::format("({})", fmt::join(iter(), " ")); }

// The constructor must prime the first exchange, because next() and the iterator read current_
// before they advance.
SwapSequence::SwapSequence(uint32_t raw) : work_(raw) {
    auto net = network(static_cast<uint8_t>((raw >> 24) & 0xF));
    pos_ = net.data();
    stop_ = net.data() + net.size();
    advance();
}

void SwapSequence::advance() {
    while (pos_ != stop_) {
        Pair c = *pos_++;
        Permut32 w{work_};
        // An exchange happens only where the lower point holds the larger image. Example (1 2 0):
        // (0,2) exchanges to give (0 2 1), (0,1) does not exchange, and (1,2) exchanges to give (0
        // 1 2).
        if (w.at(c.first) > w.at(c.second)) {
            work_ = w.swap_inputs(c.first, c.second).raw;
            current_ = c;
            return;
        }
    }
    done_ = true;
}

std::optional<SwapSequence::Pair> SwapSequence::next() {
    if (done_) return std::nullopt;
    Pair out = current_;
    advance();
    return out;
}

std::vector<Permut32> all_permutation(uint8_t n) {
    if (n > Permut32::MAX_LEN) fail_length();
    std::array<uint8_t, 8> a{};
    std::array<uint8_t, 8> c{};
    for (uint8_t i = 0; i < n; ++i) a[i] = i;
    size_t count = 1;
    // Gives n!, or 1 for lengths 0 and 1, so the reserve is exact.
    for (uint8_t i = 2; i <= n; ++i) count *= i;
    std::vector<Permut32> out;
    out.reserve(count);
    // Heap's exchanges keep a a permutation, so packing can skip the checks.
    auto pack = [&] { return Permut32::from_iter_unchecked(std::span<const uint8_t>(a.data(), n)); };
    out.push_back(pack());
    // Heap's algorithm, iterative form; the row order is part of the system's results.
    size_t k = 0;
    while (k + 1 < n) {
        if (c[k] <= k) {
            // With level i = k + 1, odd i exchanges a[c[k]] and even i exchanges a[0]. Example n =
            // 3: from (0 1 2), k = 0 swaps a[0] and a[1] to give (1 0 2); later k = 1 swaps a[0]
            // and a[2] to give (2 0 1).
            size_t j = (k % 2 == 0) ? c[k] : 0;
            std::swap(a[j], a[k + 1]);
            ++c[k];
            k = 0;
            out.push_back(pack());
        } else {
            c[k] = 0;
            ++k;
        }
    }
    return out;
}

std::span<const Permut32> Permut32::all(uint8_t n) {
    if (n > MAX_LEN) fail_length();
    // Built on the first call as a function-local static, which the language initialises once even
    // under concurrent first calls. It holds all nine rows, 46234 entries, and the returned span
    // stays valid for the program's life.
    static const std::array<std::vector<Permut32>, 9> ALL_PERMUTATIONS = [] {
        std::array<std::vector<Permut32>, 9> rows;
        for (uint8_t i = 0; i <= MAX_LEN; ++i) rows[i] = all_permutation(i);
        return rows;
    }();
    return ALL_PERMUTATIONS[n];
}

}  // namespace tarnwick
