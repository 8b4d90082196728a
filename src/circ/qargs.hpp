#pragma once
// QArgs16: the at most two qubit indices of a compact instruction, 0xFF marking an unused slot.
//
// Packing refuses qubit indices of 8 or more and a third qubit: a 255 would read back as an unused
// slot, other large values would address qubits that no state or permutation has, and a third qubit
// has no slot. Both are internal failures naming the bad value and the limit.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "utils/stable_hash.hpp"

namespace tarnwick {

struct QArgs16 {
    static constexpr uint8_t UNUSED = 0xFF;
    /// Qubit indices are below this.
    static constexpr uint8_t MAX_QUBITS = 8;

    std::array<uint8_t, 2> slots{UNUSED, UNUSED};

    /// Slot 0 then slot 1 from at most two qubit indices below 8.
    static QArgs16 from_iter(std::span<const uint8_t> qubits);
    static QArgs16 from_iter(std::initializer_list<uint8_t> qubits) {
        return from_iter(std::span<const uint8_t>(qubits.begin(), qubits.size()));
    }
    /// Why two stored slot bytes are no qubit list of this model (a qubit of 8 or more, slot 1 behind
    /// an unused slot 0, one qubit in both slots), or none when they are one.
    static std::optional<std::string> slots_defect(uint8_t s0, uint8_t s1);

    uint8_t len() const { return slots[0] == UNUSED ? 0 : (slots[1] == UNUSED ? 1 : 2); }
    std::span<const uint8_t> as_slice() const { return {slots.data(), len()}; }
    const uint8_t *begin() const { return slots.data(); }
    const uint8_t *end() const { return slots.data() + len(); }
    bool contains(uint8_t q) const {
        uint8_t n = len();
        return (n > 0 && slots[0] == q) || (n > 1 && slots[1] == q);
    }
    /// Slot i; an unused slot fails with "Index out of bounds".
    uint8_t index(size_t i) const;
    uint8_t operator[](size_t i) const { return index(i); }

    void stable_hash(StableHasher &h) const {
        h.len(2);
        h.u8(slots[0]);
        h.u8(slots[1]);
    }

    /// Slot 0 first, then slot 1, as unsigned bytes: an unused slot sorts after every qubit.
    friend auto operator<=>(const QArgs16 &, const QArgs16 &) = default;
};
static_assert(sizeof(QArgs16) == 2);

}  // namespace tarnwick
