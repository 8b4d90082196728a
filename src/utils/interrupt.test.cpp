#include "utils/interrupt.hpp"

#include <ranges>

#include <gtest/gtest.h>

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

TEST(interrupt, no_poll_without_hook_or_inside_loop_items) {
    hook_calls = 0;
    for (int i = 0; i < 4; ++i) spend_work(WORK_PER_POLL);  // no hook: nothing to ask
    EXPECT_EQ(hook_calls, 0);

    // Items never throw it: the poll waits for the loop, which polls between items and stops.
    InterruptScope scope(stop_always);
    bool item_threw = false;
    auto loop = [&] {
        par_for_each(std::views::iota(0, 1), [&](int) {
            try {
                for (int i = 0; i < 4; ++i) spend_work(WORK_PER_POLL);
            } catch (const Interrupted &) {
                item_threw = true;
            }
        });
    };
    EXPECT_THROW(loop(), Interrupted);
    EXPECT_FALSE(item_threw);
}

}  // namespace
}  // namespace tarnwick
