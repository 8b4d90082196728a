#include "utils/progress.hpp"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "utils/interrupt.hpp"
#include "utils/pty_testing.hpp"

namespace tarnwick {
namespace {

uint64_t FAKE_NOW = 0;
uint64_t fake_clock() { return FAKE_NOW; }

std::string frame(uint64_t pos, uint64_t len, uint32_t width) {
    return "\r\x1b[K" + progress_line(pos, len, width);
}

TEST(progress, line_fills_the_width) {
    struct Case {
        uint64_t pos, len;
        uint32_t width;
        std::string want;
    };
    const std::string F = "\u2588", E = "\u2591";
    const Case cases[] = {
        {0, 4, 8, E + E + E + E + " 0/4"},
        {1, 4, 8, F + E + E + E + " 1/4"},
        {4, 4, 8, F + F + F + F + " 4/4"},
        {1, 3, 8, F + E + E + E + " 1/3"},  // 4/3 columns round down
        {0, 0, 8, F + F + F + F + " 0/0"},  // an empty bar is complete
        {7, 4, 8, F + F + F + F + " 7/4"},  // overshoot never overflows the bar
        {5, 10, 4, " 5/10"},                // narrower than the counts: counts only
        {UINT64_MAX - 1, UINT64_MAX, 45, F + F + E + " 18446744073709551614/18446744073709551615"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(progress_line(c.pos, c.len, c.width), c.want) << c.pos << "/" << c.len;
    }
}

TEST(progress, draws_on_a_terminal_at_most_every_50_ms) {
    Pty pty(20);
    FAKE_NOW = 1000;
    {
        ProgressBar bar(3, pty.follower, fake_clock);
        EXPECT_TRUE(bar.visible());
        bar.inc();  // 0 ms after the first frame: not drawn
        FAKE_NOW += 49;
        bar.inc();  // still too soon
        FAKE_NOW += 1;
        bar.inc();     // 50 ms: drawn
        bar.finish();  // always drawn, then the line ends
        bar.finish();
    }
    EXPECT_EQ(pty.drain(), frame(0, 3, 20) + frame(3, 3, 20) + frame(3, 3, 20) + "\n");
}

TEST(progress, unfinished_bar_ends_its_line) {
    Pty pty(12);
    { ProgressBar bar(2, pty.follower, fake_clock); }
    EXPECT_EQ(pty.drain(), frame(0, 2, 12) + "\n");
}

bool stop_always() { return true; }

// Once the call is being interrupted, the line is ended only if that goes at once: a terminal stopped with Ctrl-S
// does not hold the bar's destructor.
TEST(progress, interrupted_bar_ends_its_line_only_if_that_goes_at_once) {
    // A destructor that waits would wait for good: end the test instead.
    alarm(10);
    for (bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "terminal stopped" : "terminal");
        Pty pty(12);
        {
            InterruptScope scope(stop_always);
            ProgressBar bar(2, pty.follower, fake_clock);
            if (stopped) {
                ASSERT_EQ(tcflow(pty.follower, TCOOFF), 0);
            }
            ASSERT_TRUE(hook_asks_to_stop());
        }
        ASSERT_EQ(tcflow(pty.follower, TCOON), 0);
        EXPECT_EQ(pty.drain(), frame(0, 2, 12) + (stopped ? "" : "\n"));
    }
    alarm(0);
}

TEST(progress, hidden_when_not_a_terminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        ProgressBar bar(2, fds[1], fake_clock);
        EXPECT_FALSE(bar.visible());
        bar.inc(2);
        bar.finish();
        EXPECT_EQ(bar.position(), 2u);
    }
    close(fds[1]);
    char buf[16];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
    close(fds[0]);
}

TEST(progress, colour_detection) {
    struct Case {
        bool tty;
        const char *no_color, *term, *clicolor, *force;
        bool want;
    };
    const Case cases[] = {
        {true, nullptr, "xterm", nullptr, nullptr, true},
        {false, nullptr, "xterm", nullptr, nullptr, false},
        {true, "1", "xterm", nullptr, nullptr, false},
        {true, "", "xterm", nullptr, nullptr, true},  // an empty NO_COLOR does not count
        {true, nullptr, "dumb", nullptr, nullptr, false},
        {true, nullptr, nullptr, nullptr, nullptr, false},
        {true, nullptr, "xterm", "0", nullptr, false},
        {true, nullptr, "xterm", "1", nullptr, true},
        {false, "1", "dumb", "0", "1", true},  // forcing wins over everything
        {true, nullptr, "xterm", nullptr, "0", true},
        {false, nullptr, "xterm", nullptr, "0", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(colors_enabled(c.tty, c.no_color, c.term, c.clicolor, c.force), c.want)
            << c.tty << " " << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-") << " "
            << (c.clicolor ? c.clicolor : "-") << " " << (c.force ? c.force : "-");
    }
}

}  // namespace
}  // namespace tarnwick
