#pragma once
// Gate16: a 16-bit handle into the process-wide gate registry INSTRUCTION_SET.

#include <array>
#include <bit>
#include <compare>
#include <exception>
#include <complex>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "utils/rw_spin_lock.hpp"
#include "utils/stable_hash.hpp"

namespace tarnwick {

/// Dense complex matrix, column-major; entries compare and hash through their Qreal images.
using GateMatrix = Eigen::MatrixXcd;

/// One registry entry.
struct GateData {
    std::string name;
    std::vector<std::string> params;
    GateMatrix matrix;
    std::optional<uint16_t> adjoint;

    /// Stable hash of the matrix: rows, columns, then entries column by column (re, im as Qreal).
    uint64_t hash_value() const;
    /// name, then "(p1, p2)" when there are parameters.
    std::string display() const;
};

/// The registry can never hold more entries than a 16-bit handle can name.
inline constexpr size_t MAX_GATES = 65536;

struct Gate16 {
    uint16_t idx = 0;

    /// Registers a gate, or returns the existing gate whose matrix has the same content hash.
    static Gate16 create(std::string name, std::vector<std::string> params, GateMatrix matrix);
    /// First entry whose display text equals `text` byte for byte.
    static std::optional<Gate16> from_name(std::string_view text);
    /// Decoding of a stored gate text: fails with "Failed to deserialize Gate16 from {}".
    static Gate16 from_name_or_fail(std::string_view text);

    unsigned nqargs() const;
    std::string name() const;
    std::vector<std::string> params() const;
    /// Display text: "rz(pi/3)".
    std::string display() const;
    /// Debug text: "Gate(17 -> rz(pi/3))".
    std::string debug() const;
    /// The inverse gate; registers it on first need and caches the link. Inside a parallel loop it
    /// registers nothing: a missing adjoint raises AdjointMissing instead.
    Gate16 adjoint() const;
    /// Whether `from_name(display())` is this gate: no earlier entry shows the same text.
    bool reads_back_by_name() const;

    /// Runs `action(const GateMatrix &)` under the registry's shared lock.
    template <class F>
    decltype(auto) matrix(F &&action) const;

    void stable_hash(StableHasher &h) const { h.u16(idx); }
    friend auto operator<=>(Gate16, Gate16) = default;
};
static_assert(sizeof(Gate16) == 2);

/// The distinct gates of data about to be stored by display text, so that each is checked once.
class StoredGates {
public:
    void add(Gate16 g) { seen_[g.idx / 64] |= uint64_t{1} << (g.idx % 64); }
    /// Raises FileError(Value) "Cannot store gate {}: its display text names another registered gate"
    /// for the first added gate, by index, that would read back as another gate, and a FileError(Value)
    /// for one whose display text is too long to be read back.
    void check() const;

private:
    std::array<uint64_t, MAX_GATES / 64> seen_{};
};

/// The process-wide registry; built with the 23 built-in gates at first use.
class InstructionSet {
public:
    static InstructionSet &get();
    size_t size() const;

    /// Entry `idx`; the caller holds `lock`. Fails on a handle that names no entry.
    const GateData &entry(uint16_t idx) const;
    /// The first entry whose matrix has content hash `hash`; the caller holds `lock`.
    std::optional<Gate16> find_matrix(uint64_t hash) const;

    RwSpinLock lock;
    std::vector<GateData> entries;  // guarded by `lock`

private:
    InstructionSet();
};

/// Shared-lock guard that also releases when a failure passes through.
struct SharedRegistryLock {
    explicit SharedRegistryLock(InstructionSet &s) : set(s) { set.lock.lock_shared(); }
    ~SharedRegistryLock() { set.lock.unlock_shared(); }
    SharedRegistryLock(const SharedRegistryLock &) = delete;
    SharedRegistryLock &operator=(const SharedRegistryLock &) = delete;
    InstructionSet &set;
};

/// A parallel loop met a gate whose adjoint is not registered yet (see `registering_adjoints_first`).
class AdjointMissing : public std::exception {
public:
    explicit AdjointMissing(Gate16 gate);
    Gate16 gate() const { return gate_; }
    const char *what() const noexcept override { return message_.c_str(); }

private:
    Gate16 gate_;
    std::string message_;
};

/// Runs `work()`, which may run parallel loops; whenever they meet a gate whose adjoint is not
/// registered, registers it on this thread and runs `work()` again. Gates are thereby registered in
/// the order in which a run on one thread meets them, whatever the pool size, and so are their
/// indices, on which canonical forms and content hashes depend. `work` must have no other effect.
template <class F>
decltype(auto) registering_adjoints_first(F &&work) {
    for (;;) {
        try {
            return work();
        } catch (const AdjointMissing &missing) {
            missing.gate().adjoint();
        }
    }
}

template <class F>
decltype(auto) Gate16::matrix(F &&action) const {
    auto &set = InstructionSet::get();
    SharedRegistryLock guard(set);
    return action(static_cast<const GateMatrix &>(set.entry(idx).matrix));
}

}  // namespace tarnwick

template <>
struct fmt::formatter<tarnwick::Gate16> : fmt::formatter<std::string_view> {
    auto format(tarnwick::Gate16 g, format_context &ctx) const {
        return fmt::formatter<std::string_view>::format(g.display(), ctx);
    }
};
