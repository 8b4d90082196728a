#pragma once
// The 23 built-in gates and the nine handles resolved by display text at first use.

#include <atomic>
#include <vector>

#include "circ/gate.hpp"

namespace tarnwick {

/// The built-in registry entries in index order, adjoint caches empty.
std::vector<GateData> builtin_gate_entries();

/// Number of built-in gates.
inline constexpr size_t BUILTIN_GATE_COUNT = 23;

namespace gates {

/// A built-in handle, looked up by its display text at its first use.
class LazyGate {
public:
    constexpr explicit LazyGate(const char *text) : text_(text) {}
    Gate16 get() const;
    operator Gate16() const { return get(); }  // NOLINT: handles read like gates

private:
    const char *text_;
    mutable std::atomic<uint32_t> cached_{NONE};
    static constexpr uint32_t NONE = 0xFFFFFFFF;
};

inline LazyGate H{"h"};
inline LazyGate X{"x"};
inline LazyGate Z{"z"};
inline LazyGate S{"s"};
inline LazyGate SDG{"sdg"};
inline LazyGate T{"t"};
inline LazyGate TDG{"tdg"};
inline LazyGate CX{"cx"};
inline LazyGate SWAP{"swap"};

}  // namespace gates
}  // namespace tarnwick
