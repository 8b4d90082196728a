#pragma once
// The process-wide worker pool: data-parallel loops whose results come back in input order, so
// nothing a caller sees depends on scheduling. Built at first use; sized from the environment.
// Work runs on helper threads that the pool starts and ends itself; a forked child starts its own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/interrupt.hpp"

namespace tarnwick {

/// Value of an environment variable, nullopt when unset.
using EnvGetter = std::function<std::optional<std::string>(const char *name)>;
/// Whole content of a file, nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string &path)>;

/// Largest size the environment may ask for; larger requests are clamped to it.
inline constexpr size_t MAX_POOL_SIZE = 4096;

/// Whole CPUs that the cgroup CPU quota of this process allows (v2 cpu.max, else v1
/// cpu.cfs_quota_us / cpu.cfs_period_us, over the process's cgroup and its ancestors), rounded
/// down; nullopt when no quota applies.
std::optional<size_t> cgroup_cpu_limit(const FileReader &read);

/// The pool size: RAYON_NUM_THREADS when a positive decimal number ("0": the default); when it
/// is unset or not a number, RAYON_RS_NUM_CPUS when a positive decimal number; otherwise the
/// default, `affinity_cpus` bounded by the cgroup quota, at least 1.
size_t pool_size_from(const EnvGetter &env, size_t affinity_cpus, const FileReader &read);

/// Number of CPUs this process may run on (sched_getaffinity), 0 when unknown.
size_t affinity_cpu_count();

/// Number of threads that run pool work, the calling thread included. Builds the pool.
size_t pool_size();

/// Whether this thread is running items of a parallel loop (the calling thread included): work that
/// may not depend on the order in which items run checks it.
bool in_parallel_loop() noexcept;

/// Inside a loop item, once its work counted (spend_work) is due for a poll: the loop's calling thread
/// polls its hook for the loop; then, when the loop or one around it was interrupted, throws Interrupted.
void poll_in_loop_item();

namespace detail {

using BlockFn = void (*)(void *ctx, size_t begin, size_t end);

/// Moments of the pool's creation and of its fork gate at which tests hold a thread to force a race.
enum class PoolStep {
    creating,  // on the thread that makes the pool, before it is made
    paused,    // on a helper that a fork pauses between blocks, before it counts itself paused
    resumed,   // on that helper once no fork keeps it paused, before it counts itself running again
    closed,    // on a forking thread, once the helpers are paused, before the fork itself
};

/// Tests only: hook(step) is called at each step, also in children forked meanwhile; null, the default, calls
/// nothing.
void set_pool_test_hook(void (*hook)(PoolStep)) noexcept;

/// How a loop ends early: a failure stops it, so does an interrupt of the call that runs it, or a failure raised
/// by a poll of its hook.
class LoopControl {
public:
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }
    void stop() { stop_.store(true, std::memory_order_relaxed); }
    /// The call was interrupted: the loop stops, the items begun stop at their next poll of work done
    /// (spend_work), and the caller rethrows Interrupted.
    void interrupt() {
        interrupted_.store(true, std::memory_order_relaxed);
        stop();
    }
    /// Whether this loop, or a loop whose item runs it, was interrupted: its items' work is lost.
    bool abandoned() const {
        for (const LoopControl *c = this; c != nullptr; c = c->outer_) {
            if (c->interrupted_.load(std::memory_order_relaxed)) return true;
        }
        return false;
    }
    /// On the thread of the call: polls its interrupt hook, every time or only every few calls. What the poll
    /// raises interrupts the loop: Interrupted, or any other failure (an internal one), which is kept.
    void poll(bool every_time) noexcept;
    /// Once the loop has ended: the failure that a poll raised, else Interrupted when the loop was interrupted.
    void rethrow_interrupt() const {
        if (poll_failure_) std::rethrow_exception(poll_failure_);
        if (interrupted_.load(std::memory_order_relaxed)) throw Interrupted();
    }

    /// This loop runs inside an item of `outer`'s loop (null: none).
    void nest_in(const LoopControl *outer) { outer_ = outer; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> interrupted_{false};
    // The loop of the item that started this one, on the same thread; null for a loop of its own.
    const LoopControl *outer_ = nullptr;
    // Only the thread of the call polls, and reads it once the loop has ended.
    std::exception_ptr poll_failure_;
};

/// Runs fn(ctx, b, e) over consecutive blocks of `grain` items covering [0, n), grain 0 choosing one
/// from n and the pool size: the calling thread and up to pool_size() - 1 helpers take blocks in turn
/// until none is left or `ctl` stops. The calling thread, when it has an interrupt hook, polls it after
/// each block it runs and while it waits for the helpers. fn must not throw. The loop runs on its calling
/// thread alone when it has one block, in a pool of one thread, and while the helpers serve another loop
/// (the loop of the item that started this one, or another thread's); no thread ever picks up work of
/// another loop meanwhile.
void run_blocks(size_t n, size_t grain, void *ctx, BlockFn fn, LoopControl &ctl);

/// Keeps the failure with the lowest index, so the failure a caller sees does not depend on
/// scheduling; work past a known failure is skipped.
class FirstFailure {
public:
    bool skip(size_t i) const { return i > first_.load(std::memory_order_relaxed); }
    void record(size_t i) {
        std::lock_guard lock(mutex_);
        if (i < first_.load(std::memory_order_relaxed)) {
            first_.store(i, std::memory_order_relaxed);
            error_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<size_t> first_{SIZE_MAX};
    std::mutex mutex_;
    std::exception_ptr error_;
};

/// Calls body(i) for every i in [0, n) in parallel, in blocks of `grain` (0: automatic). An interrupt
/// of the call wins; otherwise the failure of the lowest i is rethrown.
template <class Body>
void for_each_index(size_t n, Body &&body, size_t grain = 0) {
    if (n == 0) return;
    FirstFailure failure;
    LoopControl ctl;
    auto block = [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            if (ctl.stopped() || failure.skip(i)) return;
            try {
                body(i);
            } catch (const Interrupted &) {
                ctl.interrupt();
                return;
            } catch (...) {
                failure.record(i);
                return;
            }
            ctl.poll(false);
        }
    };
    run_blocks(
        n, grain, &block, [](void *ctx, size_t b, size_t e) { (*static_cast<decltype(block) *>(ctx))(b, e); }, ctl);
    ctl.rethrow_interrupt();
    failure.rethrow();
}

template <class Range>
auto at(Range &inputs, size_t i) -> decltype(auto) {
    return std::ranges::begin(inputs)[static_cast<std::ranges::range_difference_t<Range>>(i)];
}

}  // namespace detail

/// fn(ctx, i, i + 1) for every i in [0, n), run by the pool's helpers while the thread that made this
/// goes on with other work; join() runs the items still left on that thread and waits for the others.
/// What items throw is rethrown by join(): an interrupt first, else the failure of the lowest failing item;
/// items after a failed one are skipped. Without free helpers (a pool of one thread, or helpers busy with another
/// loop) nothing runs before join(). Destroyed before join(), it stops the items not begun and waits for
/// those begun; no item runs afterwards.
class LoopInFlight {
public:
    LoopInFlight(size_t n, void *ctx, detail::BlockFn fn);
    ~LoopInFlight();
    LoopInFlight(const LoopInFlight &) = delete;
    LoopInFlight &operator=(const LoopInFlight &) = delete;
    /// Call once. An interrupt of the calling thread meanwhile stops the items not begun; Interrupted is
    /// rethrown once no helper runs one any more, or the failure of an item.
    void join();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Calls f(x) for every element in parallel, `grain` elements at a time (0: automatic). The failure
/// of the first failing element in input order is rethrown on the calling thread once the loop has
/// stopped; an interrupt of the call stops the loop and is rethrown instead.
template <std::ranges::random_access_range Range, class F>
    requires std::ranges::sized_range<Range>
void par_for_each(Range &&inputs, F &&f, size_t grain = 0) {
    detail::for_each_index(std::ranges::size(inputs), [&](size_t i) { f(detail::at(inputs, i)); }, grain);
}

/// [f(x) for x in inputs], computed in parallel, in input order. Failures as par_for_each.
template <std::ranges::random_access_range Range, class F>
    requires std::ranges::sized_range<Range>
auto par_map(Range &&inputs, F &&f, size_t grain = 0) {
    using R = std::remove_cvref_t<std::invoke_result_t<F &, std::ranges::range_reference_t<Range>>>;
    const size_t n = std::ranges::size(inputs);
    if constexpr (std::is_same_v<R, bool>) {
        // vector<bool> packs bits: neighbouring writes from two threads would race.
        std::vector<uint8_t> out(n);
        detail::for_each_index(n, [&](size_t i) { out[i] = f(detail::at(inputs, i)); }, grain);
        return std::vector<bool>(out.begin(), out.end());
    } else if constexpr (std::is_default_constructible_v<R> && std::is_move_assignable_v<R>) {
        std::vector<R> out(n);
        detail::for_each_index(n, [&](size_t i) { out[i] = f(detail::at(inputs, i)); }, grain);
        return out;
    } else {
        std::vector<std::optional<R>> slots(n);
        detail::for_each_index(n, [&](size_t i) { slots[i].emplace(f(detail::at(inputs, i))); }, grain);
        std::vector<R> out;
        out.reserve(n);
        for (auto &s : slots) out.push_back(std::move(*s));
        return out;
    }
}

/// The elements of the parts, moved out of them into one vector in order.
template <class Parts>
auto concat(Parts &&parts) {
    using Part = std::ranges::range_value_t<Parts>;
    std::vector<std::ranges::range_value_t<Part>> out;
    size_t total = 0;
    for (const auto &p : parts) total += std::ranges::size(p);
    out.reserve(total);
    for (auto &p : parts)
        for (auto &x : p) out.push_back(std::move(x));
    return out;
}

/// The elements of every f(x) (a range) concatenated in input order, computed in parallel.
template <std::ranges::random_access_range Range, class F>
    requires std::ranges::sized_range<Range>
auto par_flat_map(Range &&inputs, F &&f, size_t grain = 0) {
    return concat(par_map(inputs, f, grain));
}

/// Copies of the elements for which pred(x) holds, in input order; pred runs in parallel.
template <std::ranges::random_access_range Range, class Pred>
    requires std::ranges::sized_range<Range>
auto par_filter(Range &&inputs, Pred &&pred) {
    const size_t n = std::ranges::size(inputs);
    std::vector<uint8_t> keep(n);
    detail::for_each_index(n, [&](size_t i) { keep[i] = static_cast<bool>(pred(detail::at(inputs, i))); });
    std::vector<std::ranges::range_value_t<Range>> out;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(detail::at(inputs, i));
    return out;
}

}  // namespace tarnwick
