#include "utils/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ranges>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "utils/panic_testing.hpp"
#include "utils/pool.hpp"

namespace tarnwick {
namespace {

int hook_calls = 0;
bool stop_always() {
    ++hook_calls;
    return true;
}

TEST(interrupt, work_counted_anywhere_adds_up_to_one_poll) {
    // Many small steps poll as often as one large one: the count is the work, not the steps.
    struct Case {
        const char *what;
        uint64_t step;
    } cases[] = {{"single units", 1}, {"small steps", 100}, {"one large step", WORK_PER_POLL}};
    for (const Case &c : cases) {
        InterruptScope scope(stop_always);
        // Start from a fresh count: let any poll that is due happen first.
        try {
            spend_work(WORK_PER_POLL);
        } catch (const Interrupted &) {
        }
        hook_calls = 0;
        uint64_t spent = 0;
        bool thrown = false;
        try {
            while (spent < 10 * WORK_PER_POLL) {
                spent += c.step;
                spend_work(c.step);
            }
        } catch (const Interrupted &) {
            thrown = true;
        }
        EXPECT_TRUE(thrown) << c.what;
        EXPECT_EQ(hook_calls, 1) << c.what;
        EXPECT_GE(spent, WORK_PER_POLL) << c.what;
        EXPECT_LE(spent, WORK_PER_POLL + c.step) << c.what;
    }
}

TEST(interrupt, no_poll_without_hook) {
    hook_calls = 0;
    for (int i = 0; i < 4; ++i) spend_work(WORK_PER_POLL);  // no hook: nothing to ask
    EXPECT_EQ(hook_calls, 0);
}

bool count_hook() {
    ++hook_calls;
    return false;
}

TEST(interrupt, sorts_poll_as_they_compare) {
    // Keys with many ties, so that a stable sort shows it kept their order.
    std::vector<std::pair<uint32_t, uint32_t>> items;
    for (uint32_t i = 0; i < 200000; ++i) items.emplace_back((i * 2654435761u) % 1000, i);
    for (SortOrder order : {SortOrder::any, SortOrder::stable}) {
        auto sorted = items;
        InterruptScope scope(count_hook);
        hook_calls = 0;
        uint64_t comparisons = 0;
        sort_polling(sorted.begin(), sorted.end(), [&](const auto &a, const auto &b) {
            ++comparisons;
            return a.first < b.first;
        }, order);
        auto want = items;
        std::stable_sort(want.begin(), want.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        if (order == SortOrder::stable) {
            EXPECT_EQ(sorted, want);
        } else {
            EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                                       [](const auto &a, const auto &b) { return a.first < b.first; }));
        }
        // A poll every 1,024 comparisons; the hook runs once per WORK_PER_POLL of them.
        EXPECT_GE(static_cast<uint64_t>(hook_calls), comparisons / 1024 / INTERRUPT_STRIDE - 1);
        EXPECT_GT(hook_calls, 10);
    }
}

// Work of an item that goes on until a poll stops it: far longer than any test waits, when nothing does.
bool works_until_stopped() {
    for (uint32_t i = 0; i < (uint32_t{1} << 28); ++i) {
        try {
            spend_work(WORK_PER_POLL);
        } catch (const Interrupted &) {
            return true;
        }
    }
    return false;
}

TEST(interrupt, loop_items_stop_once_the_caller_is_interrupted) {
    // Items begun on any thread stop at their next poll of work, and so do those of a loop that an item
    // started; the loop then raises the interrupt.
    struct Case {
        const char *what;
        bool nested;
    } cases[] = {{"items of the loop", false}, {"items of a loop in an item", true}};
    for (const Case &c : cases) {
        InterruptScope scope(stop_always);
        std::atomic<int> begun{0}, stopped{0};
        auto item = [&](int) {
            begun++;
            if (works_until_stopped()) stopped++;
        };
        auto loop = [&] {
            par_for_each(std::views::iota(0, 16), [&](int) {
                if (c.nested) {
                    par_for_each(std::views::iota(0, 4), item, 1);
                } else {
                    item(0);
                }
            }, 1);
        };
        EXPECT_THROW(loop(), Interrupted) << c.what;
        EXPECT_GT(begun.load(), 0) << c.what;
        EXPECT_EQ(stopped.load(), begun.load()) << c.what;
    }
}

TEST(interrupt, items_of_a_dropped_loop_in_flight_stop) {
    // Nobody takes the results of a loop dropped before its join: items begun stop at their next poll.
    if (pool_size() < 2) GTEST_SKIP() << "needs a helper";
    struct Items {
        std::atomic<int> begun{0}, stopped{0};
    } items;
    {
        LoopInFlight flight(64, &items, [](void *ctx, size_t b, size_t e) {
            auto &self = *static_cast<Items *>(ctx);
            for (size_t i = b; i < e; ++i) {
                self.begun++;
                if (works_until_stopped()) self.stopped++;
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (items.begun.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    EXPECT_GT(items.begun.load(), 0);
    EXPECT_EQ(items.stopped.load(), items.begun.load());
}

// A hook that forks once, as a signal handler that forks does; the child's failure reports go nowhere. In the
// child it may make a call of its own, as a handler may, whose outcome it keeps.
std::atomic<pid_t> forked{-1};
bool call_in_child = false;
std::string child_call = "not made";

bool never_stop() { return false; }

// Work that polls the call's hook on its thread: directly, and in an item of a parallel loop. The helpers' items
// wait until the calling thread (the one with the hook) has begun one, so that it gets one, and then end, so that a
// fork finds them between blocks.
void poll_directly() { check_interrupt(); }
std::atomic<bool> caller_began{false};
void poll_in_a_loop() {
    caller_began = false;
    par_for_each(std::views::iota(0, 64), [](int) {
        if (has_interrupt_hook()) {
            caller_began = true;
            spend_work(WORK_PER_POLL);
        } else {
            while (!caller_began.load()) std::this_thread::yield();
        }
    }, 1);
}

bool fork_once() {
    if (forked >= 0) return false;
    forked = ::fork();
    if (forked == 0) {
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
        if (call_in_child) {
            InterruptScope call(never_stop);
            child_call = panic_text([] {
                poll_directly();
                poll_in_a_loop();
            });
        }
    }
    return false;
}

TEST(interrupt, a_child_forked_by_the_hook_stops_at_work_bound_to_its_parent) {
    // The child stops at the poll it was forked in, also one between the blocks of a parallel loop; without such
    // work it goes on with the call, as it always did; a call that its hook makes is not bound.
    struct Case {
        const char *what;
        bool bound;
        void (*work)();
        bool call;
    } cases[] = {
        {"bound", true, poll_directly, false},
        {"not bound", false, poll_directly, false},
        {"bound, a parallel loop", true, poll_in_a_loop, false},
        {"bound, the hook makes a call", true, poll_directly, true},
        {"bound, a parallel loop, the hook makes a call", true, poll_in_a_loop, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        forked = -1;
        call_in_child = c.call;
        std::string got;
        {
            InterruptScope scope(fork_once);
            std::optional<ProcessBoundScope> work;
            if (c.bound) work.emplace("the parent's file");
            got = panic_text(c.work);
        }
        if (forked == 0) {
            const bool ok = got == (c.bound ? "the parent's file" : "no failure") &&
                            child_call == (c.call ? "no failure" : "not made");
            std::_Exit(ok ? 0 : 1);
        }
        ASSERT_GT(forked, 0);
        EXPECT_EQ(got, "no failure");
        int status = -1;
        ::waitpid(forked, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace tarnwick
