/*
 * Builds and checks QArgs16 values. from_iter packs at most two qubit indices below MAX_QUBITS and
 * panics on anything else. slots_defect returns a message, rather than panicking, for slot bytes
 * that break the model. index bounds reads by len().
 */
#include "circ/qargs.hpp"

#include <fmt/format.h>

#include "utils/panic.hpp"

namespace tarnwick {

QArgs16 QArgs16::from_iter(std::span<const uint8_t> qubits) {
    if (qubits.size() > 2) panic(fmt::format("Compact instructions hold at most 2 qubits, got {}", qubits.size()));
    QArgs16 out;
    for (size_t i = 0; i < qubits.size(); ++i) {
        if (qubits[i] >= MAX_QUBITS) {
            panic(fmt::format("Qubit index {} is out of range: qubit indices must be less than {}", qubits[i],
                              MAX_QUBITS));
        }
        // Slots past the input keep UNUSED from the default member initialiser. Duplicates are not
        // checked here, so {7, 7} fills both slots.
        out.slots[i] = qubits[i];
    }
    return out;
}

std::optional<std::string> QArgs16::slots_defect(uint8_t s0, uint8_t s1) {
    if (s0 == UNUSED && s1 != UNUSED)
        return fmt::format("invalid qubit slots {} {}: slot 1 used after an unused slot 0", s0, s1);
    // UNUSED itself passes this loop: (9, 255) reports the 9, with the 255 read as an empty slot
    // 1.
    for (uint8_t s : {s0, s1}) {
        if (s != UNUSED && s >= MAX_QUBITS) {
            return fmt::format("invalid qubit slots {} {}: qubit {} is not below {}", s0, s1, s, MAX_QUBITS);
        }
    }
    // The state code refuses such an instruction, so it could only fail later, far from the file.
    if (s0 != UNUSED && s0 == s1) return fmt::format("invalid qubit slots {} {}: qubit {} named twice", s0, s1, s0);
    return std::nullopt;
}

uint8_t QArgs16::index(size_t i) const {
    if (i >= len()) panic("Index out of bounds");
    return slots[i];
}

}  // namespace tarnwick
