#include "utils/interruptible_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "utils/interrupt.hpp"
#include "utils/pool.hpp"
#include "utils/pty_testing.hpp"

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
        {"signal, dropping", {-EINTR}, Polling::dropping, false, 0, EINTR},
        {"short write, dropping", {3}, Polling::dropping, false, 3, EINTR},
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

bool stop_never() { return false; }

// What goes without waiting: up to `room` bytes in all.
struct WriteNow {
    size_t room;
    std::string written;

    size_t operator()(const char *p, size_t n) {
        size_t k = std::min(n, room - written.size());
        written.append(p, k);
        return k;
    }
};

// Once the call is being interrupted, before the write or while it waits, the rest goes only as far as it goes at
// once, and a write that must not throw does not; without an interrupt nothing changes.
TEST(interruptible_io, console_write_drops_what_cannot_go_at_once_once_interrupted) {
    const std::string text = "Exploring 0 1\n";
    struct Case {
        const char *what;
        std::vector<long> answers;
        Polling polling;
        InterruptHook hook;
        bool interrupted_before;
        size_t room;  // for what goes at once
        bool raises;
        size_t waited;   // bytes taken by the write that waits
        size_t at_once;  // bytes taken without waiting
    } cases[] = {
        {"not interrupted", {}, Polling::dropping, stop_always, false, 99, false, text.size(), 0},
        {"signals let pass", {-EINTR, 3, -EINTR}, Polling::dropping, stop_never, false, 0, false, text.size(), 0},
        {"failure", {-EPIPE}, Polling::dropping, stop_always, false, 99, false, 0, 0},
        {"cut short, the rest goes at once", {3}, Polling::dropping, stop_always, false, 99, false, 3, text.size() - 3},
        {"signal, part goes at once", {-EINTR}, Polling::dropping, stop_always, false, 4, false, 0, 4},
        {"signal, raising", {-EINTR}, Polling::interrupts, stop_always, false, 99, true, 0, 0},
        {"interrupted before, raising", {}, Polling::interrupts, stop_always, true, 5, false, 0, 5},
        {"interrupted before, nothing goes", {}, Polling::dropping, stop_always, true, 0, false, 0, 0},
        {"interrupted before, all goes", {}, Polling::dropping, stop_always, true, 99, false, 0, text.size()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InterruptScope scope(c.hook);
        if (c.interrupted_before) {
            ASSERT_TRUE(hook_asks_to_stop());
        }
        ScriptedWrite write{c.answers, 0, {}};
        WriteNow now{c.room, {}};
        bool raised = false;
        size_t done = 0;
        try {
            done = detail::console_write(write, now, text.data(), text.size(), c.polling);
        } catch (const Interrupted &) {
            raised = true;
        }
        EXPECT_EQ(raised, c.raises);
        EXPECT_EQ(write.written.size(), c.waited);
        EXPECT_EQ(now.written.size(), c.at_once);
        EXPECT_EQ(write.written + now.written, text.substr(0, c.waited + c.at_once));
        if (!raised) {
            EXPECT_EQ(done, c.waited + c.at_once);
        }
    }
}

// The interrupt belongs to the call: a call that begins inside it, and the call after it, wait for their output.
TEST(interruptible_io, console_writes_wait_again_once_the_interrupted_call_ends) {
    const std::string text = "Proving Identities\n";
    auto waits = [&] {
        ScriptedWrite write{{}, 0, {}};
        WriteNow now{0, {}};
        detail::console_write(write, now, text.data(), text.size(), Polling::dropping);
        return write.written == text;
    };
    InterruptScope outer(stop_always);
    ASSERT_TRUE(hook_asks_to_stop());
    {
        InterruptScope inner(stop_never);
        EXPECT_FALSE(call_interrupted());
        EXPECT_TRUE(waits());
    }
    EXPECT_TRUE(call_interrupted());
    EXPECT_FALSE(waits());
    {
        InterruptScope next(stop_never);
        EXPECT_TRUE(waits());
    }
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// A write that would wait takes nothing, and leaves the descriptor that others share as blocking as it was; a
// file takes its bytes at the offset it shares.
TEST(interruptible_io, write_at_once_never_waits_nor_touches_the_shared_description) {
    const std::string text = "\r\x1b[K 3/10";
    {
        SCOPED_TRACE("full pipe");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
        const std::string block(4096, 'x');
        while (write(fds[1], block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
        EXPECT_EQ(write_at_once(fds[1], text.data(), text.size()), 0u);
        EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);
        close(fds[1]);
        EXPECT_EQ(read_all(fds[0]), std::string(4096, 'x'));
        close(fds[0]);
    }
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "terminal stopped with Ctrl-S" : "terminal");
        Pty pty(40);
        if (stopped) {
            ASSERT_EQ(tcflow(pty.follower, TCOOFF), 0);
        }
        EXPECT_EQ(write_at_once(pty.follower, text.data(), text.size()), stopped ? 0u : text.size());
        EXPECT_EQ(fcntl(pty.follower, F_GETFL) & O_NONBLOCK, 0);
        ASSERT_EQ(tcflow(pty.follower, TCOON), 0);
        EXPECT_EQ(pty.drain(), stopped ? "" : text);
    }
    {
        SCOPED_TRACE("socket");
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_EQ(write_at_once(fds[1], text.data(), text.size()), text.size());
        close(fds[1]);
        EXPECT_EQ(read_all(fds[0]), text);
        close(fds[0]);
    }
    {
        SCOPED_TRACE("file");
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        int fd = fileno(f);
        ASSERT_EQ(write(fd, "Building\n", 9), 9);
        EXPECT_EQ(write_at_once(fd, text.data(), text.size()), text.size());
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(read_all(fd), "Building\n" + text);
        fclose(f);
    }
}

std::atomic<bool> g_interrupt{false};
std::atomic<bool> g_worker_writes{false};
std::atomic<bool> g_worker_wrote{false};
bool stop_once_a_worker_writes() { return g_interrupt && g_worker_writes; }

// A pool worker hears of no signal: its console write (a failure report) waits as long as it must, but gives way
// once the loop's caller was interrupted.
TEST(interruptible_io, worker_console_write_gives_way_once_the_loop_is_interrupted) {
    if (pool_size() < 2) GTEST_SKIP() << "no pool worker";
    // A write that waits would wait for good: end the test instead.
    alarm(10);
    const std::string text = "\nthread '<unnamed>' (7) panicked at src/x.cpp:1:2:\nx\n";
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted, full pipe" : "not interrupted");
        g_interrupt = interrupted;
        g_worker_writes = false;
        g_worker_wrote = false;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        const std::string fill(interrupted ? 4096 : 0, 'x');
        ASSERT_EQ(write(fds[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        InterruptScope scope(stop_once_a_worker_writes);
        // Two items: a worker that has one writes; the calling thread, if it has the other, keeps it until the
        // worker wrote, or began to. A worker that has both (the calling thread then polls while it waits) writes
        // once.
        std::atomic<bool> claimed{false};
        auto item = [&](int) {
            if (has_interrupt_hook()) {
                while (!(interrupted ? g_worker_writes : g_worker_wrote)) std::this_thread::yield();
                check_interrupt();
            } else if (!claimed.exchange(true)) {
                g_worker_writes = true;
                write_fd(fds[1], text, Polling::dropping);
                g_worker_wrote = true;
            }
        };
        bool raised = false;
        try {
            par_for_each(std::vector<int>{0, 1}, item, 1);
        } catch (const Interrupted &) {
            raised = true;
        }
        EXPECT_EQ(raised, interrupted);
        EXPECT_TRUE(g_worker_wrote);
        close(fds[1]);
        EXPECT_EQ(read_all(fds[0]), fill + (interrupted ? "" : text));
        close(fds[0]);
    }
    alarm(0);
}

}  // namespace
}  // namespace tarnwick
