#pragma once
// Long calls stop when their caller asks. The thread that runs a call polls a hook (from Python: the
// interpreter's pending signals); the pool's helper threads have no hook, their items stop when the
// calling thread marks their loop interrupted.
//
// How often to poll follows the work done, not the number of loop steps: a step can be one
// instruction or a million. Long work counts itself with `spend_work`, in units whose time is
// bounded (an instruction handled, an amplitude updated, a byte encoded), and the hook runs once
// per WORK_PER_POLL units, whichever loops spent them.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

namespace tarnwick {

/// Raised where the work of an interrupted call stops: on the thread of the call once its hook asked to stop,
/// and inside the items of its parallel loops on any thread. The hook has already recorded why (from Python:
/// the exception that the signal handler raised); the loop rethrows it on the thread of the call.
class Interrupted : public std::exception {
public:
    const char *what() const noexcept override { return "the call was interrupted"; }
};

/// Returns true when the running call must stop.
using InterruptHook = bool (*)();

class ProcessBoundScope;

/// Makes `hook` the hook of this thread while the scope lives: the scope of one call. Scopes nest; a call made
/// inside another one (from a signal handler that the hook runs) is a call of its own, which the outer call's
/// ProcessBoundScope does not bind.
class InterruptScope {
public:
    explicit InterruptScope(InterruptHook hook) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    InterruptHook saved_;
    bool saved_stopping_;
    const ProcessBoundScope *saved_bound_;
};

/// Whether this thread runs a call that can be interrupted: the pool's helper threads never do, the thread that
/// runs a loop's items beside them may.
bool has_interrupt_hook() noexcept;

/// Runs this thread's hook (nothing without one) and returns whether it asked the call to stop; never throws.
bool hook_asks_to_stop() noexcept;

/// Whether the running call is being interrupted: its hook asked it to stop (hook_asks_to_stop, check_interrupt)
/// since the innermost InterruptScope of this thread began.
bool call_interrupted() noexcept;

/// Binds the polls of this thread's call, while the scope lives, to the process that made the scope: a process
/// forked by the hook at one of them (a signal handler that forks) stops there, with the internal failure
/// `message` once the hook returns, or with the hook's own interrupt, instead of going on with work that is its
/// parent's (a file the parent writes). Calls made meanwhile from the hook are not bound. Scopes nest.
class ProcessBoundScope {
public:
    explicit ProcessBoundScope(std::string message);
    ~ProcessBoundScope();
    ProcessBoundScope(const ProcessBoundScope &) = delete;
    ProcessBoundScope &operator=(const ProcessBoundScope &) = delete;

    /// The process that made the scope.
    pid_t owner() const { return owner_; }

private:
    friend void check_interrupt();
    std::string message_;
    pid_t owner_;
    const ProcessBoundScope *saved_;
};

/// Polls this thread's hook: throws Interrupted when it asks to stop; nothing without a hook. In a process
/// that the hook forked inside a ProcessBoundScope of this call, raises that scope's internal failure.
void check_interrupt();

/// Units of work between two polls: some tens of microseconds of the cheapest units.
inline constexpr uint64_t WORK_PER_POLL = uint64_t{1} << 16;

/// Counts `units` of work done on this thread; polls the hook (check_interrupt) once WORK_PER_POLL
/// units have been counted since the last poll. Inside an item of a parallel loop, on any thread, it
/// throws Interrupted once the loop's caller was interrupted (poll_in_loop_item); an item that keeps
/// failures as its results keeps that one too, and its loop rethrows Interrupted all the same.
void spend_work(uint64_t units);

/// For a step whose work nobody counted: one INTERRUPT_STRIDE-th of a poll's worth, so steps of
/// unknown but short cost still poll every INTERRUPT_STRIDE steps.
void poll_interrupt();
inline constexpr uint32_t INTERRUPT_STRIDE = 64;

/// Work counted in pieces of a few units each, passed on to spend_work a batch at a time, so that a tight loop
/// seldom touches the thread's count; less than a batch left at the end goes uncounted.
class BatchedWork {
public:
    void add(uint64_t units) {
        pending_ += units;
        if (pending_ >= BATCH) {
            spend_work(pending_);
            pending_ = 0;
        }
    }

private:
    static constexpr uint64_t BATCH = WORK_PER_POLL / INTERRUPT_STRIDE;
    uint64_t pending_ = 0;
};

/// Whether a sort keeps equal items in their order.
enum class SortOrder { any, stable };

/// Sorts [first, last) by `less`. A sort of many items takes a while, but its comparisons are too quick to
/// count one by one: it polls (poll_interrupt) every 1,024 of them.
template <class It, class Less>
void sort_polling(It first, It last, Less less, SortOrder order) {
    uint32_t countdown = 0;
    auto counted = [&](const auto &a, const auto &b) {
        if (++countdown % 1024 == 0) poll_interrupt();
        return less(a, b);
    };
    if (order == SortOrder::stable) {
        std::stable_sort(first, last, counted);
    } else {
        std::sort(first, last, counted);
    }
}

}  // namespace tarnwick
