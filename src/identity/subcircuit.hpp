#pragma once
// Cutting an identity into a block of selected gates and the rest: the selection, its two fitness
// tests, the split itself, and the enumeration of all candidate selections in COMBINATIONS order.
//
// A selection is a bit mask over the identity's instructions, and the wiring of the identity (next
// and previous instruction on every wire, around the cycle) is computed once per identity, so the
// tests are a few mask operations and allocate nothing. Most selections of a row are not connected,
// so the enumeration never visits them: it grows connected selections from their lowest gate and
// puts each (size, lowest gate) group in row order, which is a contiguous run of the row.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "identity/circuit.hpp"
#include "identity/idcircuit.hpp"
#include "utils/pool.hpp"

namespace tarnwick {

/// COMBINATIONS has rows for instruction counts 0 to this value.
inline constexpr size_t MAX_COMBINATION_LEN = 19;

/// Row n of COMBINATIONS: the subsets of {0, ..., n-1} of sizes 0 to min(n, n/2 + 1), by size, then
/// in lexicographic order of their index lists; a subset is a bit mask (bit i for index i). The
/// table is built whole at the first call; n above 19 fails.
std::span<const uint32_t> combinations(size_t n);

/// The k-subsets of {0, ..., n-1} in lexicographic order of their index lists, as bit masks.
std::vector<uint32_t> subsets_of_size(size_t n, size_t k);

/// One wire end of a selected instruction.
struct Port {
    uint8_t qubit;     // the instruction's qubit at that argument position
    size_t instr_id;   // the selected instruction
    size_t qargs_idx;  // argument position, 0 or 1

    friend bool operator==(const Port &, const Port &) = default;
};

/// The wiring of an identity: for each instruction and argument position, the next and the previous
/// instruction on that wire around the cycle (`IdentityCirc::qargs_forward` / `qargs_backward`).
class IdentityWiring {
public:
    /// Selections are masks of 64 bits: longer identities fail.
    static constexpr size_t MAX_LEN = 64;

    explicit IdentityWiring(const IdentityCirc &identity);

    const IdentityCirc &identity() const { return *identity_; }
    size_t len() const { return nodes_.size(); }
    uint8_t nargs(size_t i) const { return nodes_[i].nargs; }
    uint8_t qubit(size_t i, size_t a) const { return nodes_[i].qubits[a]; }
    uint8_t forward(size_t i, size_t a) const { return nodes_[i].next[a]; }
    uint8_t backward(size_t i, size_t a) const { return nodes_[i].prev[a]; }
    /// Bits of every instruction next to i on one of its wires, either way.
    uint64_t neighbours(size_t i) const { return nodes_[i].neighbours; }
    /// Bit of the instruction before (after) i on wire a, 0 when that is i itself: wire a of i is an
    /// input (output) of a selection exactly when the selection lacks this bit.
    uint64_t before_bit(size_t i, size_t a) const { return nodes_[i].before[a]; }
    uint64_t after_bit(size_t i, size_t a) const { return nodes_[i].after[a]; }

private:
    struct Node {
        uint8_t nargs = 0;
        uint8_t qubits[2] = {0, 0};
        uint8_t next[2] = {0, 0};
        uint8_t prev[2] = {0, 0};
        uint64_t neighbours = 0;
        uint64_t before[2] = {0, 0};
        uint64_t after[2] = {0, 0};
    };
    // The links in one pass over the instructions; false when they do not close up.
    bool link_wires();

    const IdentityCirc *identity_;
    std::vector<Node> nodes_;
};

/// A selection of gates of an identity (bit i of `gates` for instruction i).
class IdentitySubcircuit {
public:
    /// `gates` must have no bit at or beyond the identity's length.
    IdentitySubcircuit(const IdentityWiring &wiring, uint64_t gates);

    uint64_t gates() const { return gates_; }

    /// For each selected instruction ascending, each argument position whose previous instruction
    /// is the instruction itself or unselected.
    std::vector<Port> inputs() const;
    /// The same with the next instruction.
    std::vector<Port> outputs() const;
    /// Every selected instruction is reached from the first one through wire neighbours that are
    /// selected; true for an empty selection.
    bool is_connected() const;
    /// The input ports lie on pairwise distinct qubits, and so do the output ports.
    bool is_convex() const;
    /// The selected gates moved together by commuting and rotating, as (block, rest): the block
    /// with the identity permutation on as many points as the identity's, the rest with the
    /// identity's permutation; block + rest is an identity. None for an empty selection or when an
    /// unselected run cannot be carried past the block.
    std::optional<std::pair<Circ, Circ>> split() const;

    /// The splits of every connected, convex subset of COMBINATIONS[len], in subset order; the
    /// subsets run on the worker pool. Identities of more than 19 instructions fail.
    static std::vector<std::pair<Circ, Circ>> par_subcircuit_splits(const IdentityCirc &identity);

    /// For every split of par_subcircuit_splits of at most `max_gates` gates, f(block, rest, out) runs
    /// on the worker pool right after the split and appends what it makes of it to `out`, the output
    /// of the split's group. Returns the outputs of the groups (SplitGroups), in subset order. A failure
    /// of f, or of a split, ends the call with the failure of the first failing subset in subset order.
    template <class T, class F>
    static std::vector<std::vector<T>> par_split_groups(const IdentityCirc &identity, F &&f,
                                                        size_t max_gates = SIZE_MAX);

private:
    template <bool Forward>
    bool ports_distinct() const;
    template <bool Forward, class Out>
    void each_port(Out &&out) const;

    const IdentityWiring *wiring_;
    uint64_t gates_;
};

/// Appends to `out` the connected selections of `k` gates whose lowest gate is `first`, in the order
/// of COMBINATIONS (lexicographic order of their index lists). Identities of at most 32 instructions.
void connected_subsets(const IdentityWiring &wiring, size_t k, size_t first, std::vector<uint32_t> &out);

/// The connected selections of COMBINATIONS[len] cut into groups that are contiguous in row order:
/// one per (size, lowest gate), sizes up to `max_gates`. Group g covers a run of the row that lies
/// before the run of group g + 1.
class SplitGroups {
public:
    SplitGroups(const IdentityCirc &identity, size_t max_gates);

    const IdentityWiring &wiring() const { return wiring_; }
    size_t size() const { return count_; }
    /// Selections of group g that are connected, in row order (into a buffer of this thread).
    std::span<const uint32_t> selections(size_t g) const;
    /// Number of gates in the selections of group g.
    size_t gates(size_t g) const { return groups_[g].k; }
    /// The order in which to hand groups out to several threads: larger selections first, so that
    /// the run ends on small groups.
    size_t by_work(size_t j) const { return schedule_[j]; }
    /// Number of subsets of the row that the groups cover, connected or not: a measure of their work.
    uint64_t work() const { return work_; }

private:
    struct Group {
        uint8_t k, first;
    };
    // Sizes up to 10 of 19 gates, each with every possible lowest gate.
    static constexpr size_t MAX_GROUPS = 200;

    IdentityWiring wiring_;
    size_t count_ = 0;
    uint64_t work_ = 0;
    std::array<Group, MAX_GROUPS> groups_;
    std::array<uint8_t, MAX_GROUPS> schedule_;
};

/// Outputs of the groups of one identity, or the failure of its first failing subset in subset order.
template <class T>
struct SplitRun {
    std::vector<std::vector<T>> groups;
    std::exception_ptr failure;
};

namespace detail {
/// Rows of at most this many subsets in all are not worth sharing out among threads.
inline constexpr uint64_t SMALL_WORK = 256;
}  // namespace detail

/// The groups of several identities as the tasks of one parallel loop: run(j) does task j, f(k, block,
/// rest, out) for the splits of the identity of sets[k]; finish() collects the outputs. A failure ends
/// only its own identity's run. The sets must outlive the batch.
template <class T, class F>
class SplitBatch {
public:
    /// Tasks are handed out in row order when `in_order`, as one thread would take them, else the
    /// larger groups of each identity first.
    SplitBatch(std::span<const SplitGroups> sets, F f, bool in_order)
        : sets_(sets), f_(std::forward<F>(f)), in_order_(in_order), start_(sets.size() + 1, 0), runs_(sets.size()),
          first_failed_(sets.size()) {
        for (size_t k = 0; k < sets.size(); ++k) {
            start_[k + 1] = start_[k] + sets[k].size();
            runs_[k].groups.resize(sets[k].size());
            first_failed_[k].store(SIZE_MAX, std::memory_order_relaxed);
        }
        failures_.resize(start_.back());
    }

    size_t tasks() const { return start_.back(); }

    void run(size_t j) {
        const size_t k = static_cast<size_t>(std::upper_bound(start_.begin(), start_.end(), j) - start_.begin()) - 1;
        const SplitGroups &groups = sets_[k];
        const size_t g = in_order_ ? j - start_[k] : groups.by_work(j - start_[k]);
        // A failure ends its own group at once and skips the groups of its identity after it in row
        // order; the first one in row order is what the caller sees, whichever thread met it first.
        if (g > first_failed_[k].load(std::memory_order_relaxed)) return;
        // Filled here and stored once, and only when not empty: neighbouring groups run on other
        // threads, and a store into their cache line stalls until that line comes over.
        std::vector<T> out;
        try {
            for (uint32_t mask : groups.selections(g)) {
                IdentitySubcircuit sub(groups.wiring(), mask);
                if (!sub.is_convex()) continue;
                if (auto parts = sub.split()) f_(k, std::move(parts->first), std::move(parts->second), out);
            }
        } catch (...) {
            failures_[start_[k] + g] = std::current_exception();
            size_t seen = first_failed_[k].load(std::memory_order_relaxed);
            while (g < seen && !first_failed_[k].compare_exchange_weak(seen, g, std::memory_order_relaxed)) {
            }
            return;
        }
        if (!out.empty()) runs_[k].groups[g] = std::move(out);
    }

    /// For each identity, the outputs of its groups in row order, or its first failure.
    std::vector<SplitRun<T>> finish() {
        for (size_t k = 0; k < sets_.size(); ++k) {
            for (size_t t = start_[k]; t < start_[k + 1]; ++t) {
                if (failures_[t]) {
                    runs_[k].failure = failures_[t];
                    runs_[k].groups.clear();
                    break;
                }
            }
        }
        return std::move(runs_);
    }

private:
    std::span<const SplitGroups> sets_;
    F f_;
    bool in_order_;
    std::vector<size_t> start_;  // first task of each identity
    std::vector<SplitRun<T>> runs_;
    std::vector<std::exception_ptr> failures_;
    std::vector<std::atomic<size_t>> first_failed_;
};

/// par_split_groups for several identities in one parallel loop: f(k, block, rest, out) for the splits
/// of the identity of sets[k]. A failure ends only its own identity's run.
template <class T, class F>
std::vector<SplitRun<T>> par_split_runs(std::span<const SplitGroups> sets, F &&f) {
    uint64_t work = 0;
    for (const SplitGroups &g : sets) work += g.work();
    // One thread takes the groups in row order, so it stops at the first failure as a plain loop would.
    const bool one_thread = work <= detail::SMALL_WORK || pool_size() == 1;
    SplitBatch<T, F &> batch(sets, f, one_thread);
    par_for_each(std::views::iota(size_t{0}, batch.tasks()), [&](size_t j) { batch.run(j); },
                 one_thread ? batch.tasks() : 1);
    return batch.finish();
}

template <class T, class F>
std::vector<std::vector<T>> IdentitySubcircuit::par_split_groups(const IdentityCirc &identity, F &&f,
                                                                 size_t max_gates) {
    const SplitGroups groups(identity, max_gates);
    auto runs = par_split_runs<T>(std::span<const SplitGroups>(&groups, 1),
                                  [&](size_t, Circ &&block, Circ &&rest, std::vector<T> &out) {
                                      f(std::move(block), std::move(rest), out);
                                  });
    if (runs[0].failure) std::rethrow_exception(runs[0].failure);
    return std::move(runs[0].groups);
}

}  // namespace tarnwick
