#pragma once
// For tests: a pseudo-terminal of a given width. Code under test writes to `follower`; the test reads
// what arrived on the leader side with `drain()`.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnwick {

struct Pty {
    int leader = -1;
    int follower = -1;

    explicit Pty(unsigned short cols) {
        leader = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(leader, 0);
        EXPECT_EQ(grantpt(leader), 0);
        EXPECT_EQ(unlockpt(leader), 0);
        follower = open(ptsname(leader), O_RDWR | O_NOCTTY);
        EXPECT_GE(follower, 0);
        winsize ws{};
        ws.ws_col = cols;
        ws.ws_row = 24;
        EXPECT_EQ(ioctl(follower, TIOCSWINSZ, &ws), 0);
        // Raw output: no "\n" -> "\r\n" translation, so the bytes read are the bytes written.
        termios t{};
        tcgetattr(follower, &t);
        cfmakeraw(&t);
        tcsetattr(follower, TCSANOW, &t);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    ~Pty() {
        close(follower);
        close(leader);
    }
    /// Everything written so far (the terminal buffers a few KiB; tests write less).
    std::string drain() const {
        std::string out;
        int flags = fcntl(leader, F_GETFL);
        fcntl(leader, F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = read(leader, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        fcntl(leader, F_SETFL, flags);
        return out;
    }
};

}  // namespace tarnwick
