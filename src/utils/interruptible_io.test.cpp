#include "utils/interruptible_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "utils/interrupt.hpp"

namespace tarnwick {
namespace {

bool stop_always() { return true; }

// The system call's answers in turn: a count taken, or -errno. Once they run out, it takes all it is given.
struct ScriptedWrite {
    std::vector<long> answers;
    size_t next = 0;
    std::string written;

    ssize_t operator()(const char *p, size_t n) {
        long a = next < answers.size() ? answers[next++] : static_cast<long>(n);
        if (a < 0) {
            errno = static_cast<int>(-a);
            return -1;
        }
        written.append(p, static_cast<size_t>(a));
        return a;
    }
};

// A signal cuts a wait short (EINTR, or a short count); only a caller that polls then hears of the interrupt. A
// write that takes nothing would take nothing again, and one that fails is not retried.
TEST(interruptible_io, write_loop_retries_signals_polls_when_asked_and_stops_on_failure) {
    const std::string text = "Exploring 0 1\n";
    struct Case {
        const char *what;
        std::vector<long> answers;
        Polling polling;
        bool interrupted;
        size_t written;
        int err;
    } cases[] = {
        {"all at once", {}, Polling::interrupts, false, text.size(), 0},
        {"signal, not polling", {-EINTR, 3, -EINTR}, Polling::none, false, text.size(), 0},
        {"signal, polling", {-EINTR}, Polling::interrupts, true, 0, 0},
        {"short write, polling", {3}, Polling::interrupts, true, 3, 0},
        {"nothing taken", {3, 0}, Polling::none, false, 3, EIO},
        {"failure", {-EPIPE}, Polling::none, false, 0, EPIPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InterruptScope scope(stop_always);
        ScriptedWrite write{c.answers, 0, {}};
        bool interrupted = false;
        size_t done = 0;
        errno = 0;
        try {
            done = detail::write_loop(write, text.data(), text.size(), c.polling);
        } catch (const Interrupted &) {
            interrupted = true;
        }
        EXPECT_EQ(interrupted, c.interrupted);
        EXPECT_EQ(write.written.size(), c.written);
        if (!interrupted) {
            EXPECT_EQ(done, c.written);
        }
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
        // A failure ends the loop at once.
        EXPECT_EQ(write.next, c.answers.size());
    }
}

}  // namespace
}  // namespace tarnwick
