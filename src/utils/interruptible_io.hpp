#pragma once
// System calls that may wait (on a pipe, a terminal, a stalled reader) and answer interrupts. Python
// installs its signal handlers without SA_RESTART, so a signal makes a waiting call fail with EINTR (or
// cuts a write short). What happens next is the caller's choice (Polling): retry at once, or first let
// the interrupt hook have its say.
//
// Console output does not wait past an interrupt: a signal that cuts its wait short is answered, and once
// the call it serves is being interrupted, a console write puts out only what goes at once and drops the rest.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "utils/interrupt.hpp"

namespace tarnwick {

/// What a call that a signal cut short does before it is retried.
enum class Polling {
    /// Nothing: the call runs to its end whatever the hook would say (a copy over a truncated file).
    none,
    /// Polls the interrupt hook (check_interrupt), which may throw Interrupted.
    interrupts,
    /// Asks the interrupt hook (hook_asks_to_stop) and never throws: a write stops once it asked to stop.
    /// For writes that must not throw (a destructor's, a failure report's).
    dropping,
};

/// Runs `call`, a system call that returns -1 and sets errno when it fails, until it does not fail with
/// EINTR; with Polling::interrupts polls the interrupt hook before each retry. Polling::dropping is for
/// writes only (write_loop).
template <class F>
auto retry_on_eintr(F &&call, Polling polling = Polling::interrupts) {
    for (;;) {
        auto r = call();
        if (r != -1 || errno != EINTR) return r;
        if (polling == Polling::interrupts) check_interrupt();
    }
}

/// Writes to `fd` as much of the `n` bytes at `data` as it takes without waiting, through a file description
/// of its own for a pipe or a terminal: the shared one stays blocking. Returns the number of bytes written.
size_t write_at_once(int fd, const char *data, size_t n) noexcept;

namespace detail {

/// The loop of write_all over `write_some(p, k)`, which acts as write(2) does (tests give their own). With
/// Polling::dropping it stops, errno EINTR, once the hook asked to stop.
template <class Write>
size_t write_loop(Write &&write_some, const char *p, size_t n, Polling polling) {
    size_t done = 0;
    // A write into a pipe comes back short when a signal arrives; the next one would wait on.
    bool cut_short = false;
    while (done < n) {
        if (cut_short) {
            if (polling == Polling::interrupts) check_interrupt();
            if (polling == Polling::dropping && hook_asks_to_stop()) {
                errno = EINTR;
                return done;
            }
        }
        ssize_t k = write_some(p + done, n - done);
        cut_short = true;
        if (k == -1 && errno == EINTR) continue;
        if (k <= 0) {
            // A write that takes nothing would take nothing again.
            if (k == 0) errno = EIO;
            return done;
        }
        done += static_cast<size_t>(k);
    }
    return done;
}

/// A console write: write_loop, except that once the call is being interrupted (call_interrupted), before
/// the write or during it, the rest goes to `write_now(p, k)` (as write_at_once does) and what it does not
/// take is dropped.
template <class Write, class WriteNow>
size_t console_write(Write &&write_some, WriteNow &&write_now, const char *p, size_t n, Polling polling) {
    size_t done = call_interrupted() ? 0 : write_loop(write_some, p, n, polling);
    if (done < n && call_interrupted()) done += write_now(p + done, n - done);
    return done;
}

}  // namespace detail

/// Writes the `n` bytes at `data` to `fd`, retrying after signals and short writes. Returns the number
/// of bytes written: fewer than `n` on failure, with errno set (EIO for a write that wrote nothing).
inline size_t write_all(int fd, const void *data, size_t n, Polling polling) {
    return detail::write_loop([fd](const char *p, size_t k) { return ::write(fd, p, k); },
                              static_cast<const char *>(data), n, polling);
}

/// Console output (progress and status lines, failure reports): all of `text` to `fd`, errors ignored. An
/// interrupt while it waits throws Interrupted with Polling::interrupts; with Polling::dropping it never
/// throws. Once the call is being interrupted, what cannot be written at once is dropped. On a pool worker,
/// which hears of no signal, the write gives way once the loop's caller was interrupted.
void write_fd(int fd, std::string_view text, Polling polling);

}  // namespace tarnwick
