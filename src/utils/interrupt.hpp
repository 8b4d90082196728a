#pragma once
// Long calls stop when their caller asks. The thread that runs a call polls a hook (from Python: the
// interpreter's pending signals); pool workers never poll, they stop when the calling thread tells
// them through their loop.

#include <cstdint>
#include <exception>

namespace tarnwick {

/// Raised on the calling thread when its hook asked the call to stop. The hook has already recorded
/// why (from Python: the exception that the signal handler raised).
class Interrupted : public std::exception {
public:
    const char *what() const noexcept override { return "the call was interrupted"; }
};

/// Returns true when the running call must stop.
using InterruptHook = bool (*)();

/// Makes `hook` the hook of this thread while the scope lives; scopes nest.
class InterruptScope {
public:
    explicit InterruptScope(InterruptHook hook) noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;

private:
    InterruptHook saved_;
};

/// Whether this thread runs a call that can be interrupted (pool workers never can).
bool has_interrupt_hook() noexcept;

/// Polls this thread's hook: throws Interrupted when it asks to stop; nothing without a hook.
void check_interrupt();

/// check_interrupt() on every INTERRUPT_STRIDE-th call only: for loops whose steps are short.
void poll_interrupt();
inline constexpr uint32_t INTERRUPT_STRIDE = 64;

}  // namespace tarnwick
