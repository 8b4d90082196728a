#include "utils/panic.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "utils/interrupt.hpp"

namespace tarnwick {
namespace {

bool stop_always() { return true; }

// A pipe with `room` bytes free that nobody reads, as file descriptor 2 while the object lives.
class StderrPipe {
public:
    explicit StderrPipe(size_t room) : fill_(4096 - room) {
        EXPECT_EQ(pipe(fds_), 0);
        EXPECT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
        const std::string fill(fill_, 'x');
        if (fill_ > 0) {
            EXPECT_EQ(write(fds_[1], fill.data(), fill_), static_cast<ssize_t>(fill_));
        }
        saved_ = dup(2);
        dup2(fds_[1], 2);
    }
    ~StderrPipe() {
        restore();
        close(fds_[0]);
    }
    /// What came after the fill.
    std::string written() {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out.substr(fill_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        close(fds_[1]);
        saved_ = -1;
    }
    size_t fill_;
    int fds_[2] = {-1, -1};
    int saved_ = -1;
};

// A failure while the call is being interrupted is still raised; its report goes only as far as it goes at once.
TEST(panic, report_of_an_interrupted_call_never_waits) {
    // A report that waits would wait for good: end the test instead.
    alarm(10);
    const std::string message = "Instruction index 2 is out of range for an identity of 2 instructions";
    struct Case {
        const char *what;
        bool interrupted;
        size_t room;
        bool whole_report;
    } cases[] = {
        {"not interrupted", false, 4096, true},
        {"interrupted, room for the report", true, 4096, true},
        {"interrupted, full pipe", true, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InterruptScope scope(stop_always);
        if (c.interrupted) {
            ASSERT_TRUE(hook_asks_to_stop());
        }
        StderrPipe err(c.room);
        const std::source_location loc = std::source_location::current();
        bool raised = false;
        try {
            panic(message, loc);
        } catch (const Panic &p) {
            raised = p.message() == message;
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(err.written(), c.whole_report ? panic_report(message, loc) : "");
    }
    alarm(0);
}

}  // namespace
}  // namespace tarnwick
