#pragma once
// A terminal progress bar over a known length, drawn on one line of standard error.
//
// It draws only when its file descriptor is a terminal, as wide as the terminal, at most 20 times
// a second (the last state is always drawn by `finish`), with the template "{wide_bar} {pos}/{len}"
// and no colour.

#include <cstdint>
#include <string>

namespace tarnwick {

/// Colour detection for console output on `fd`: forced by CLICOLOR_FORCE other than "0"; otherwise
/// only on a terminal with TERM set and not "dumb", NO_COLOR unset or empty and CLICOLOR not "0".
bool colors_enabled(int fd);
/// The same decision from given facts; an absent variable is nullptr.
bool colors_enabled(bool is_terminal, const char *no_color, const char *term, const char *clicolor,
                    const char *clicolor_force);

/// One line of the bar: "{wide_bar} {pos}/{len}" filling `width` columns ("█" done, "░" to do).
/// A length of 0 counts as complete; a position beyond the length draws a full bar.
std::string progress_line(uint64_t pos, uint64_t len, uint32_t width);

class ProgressBar {
public:
    /// Milliseconds of a monotonic clock; replaceable so that tests need no real time.
    using Clock = uint64_t (*)();

    /// A bar of length `len` on standard error.
    explicit ProgressBar(uint64_t len) : ProgressBar(len, 2, nullptr) {}
    /// A bar on `fd` (hidden unless it is a terminal) with `clock`, or the steady clock when null.
    ProgressBar(uint64_t len, int fd, Clock clock);
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;
    /// An unfinished bar is left where it stands, with the line ended; never throws, and once the call is being
    /// interrupted the line is ended only if that goes at once.
    ~ProgressBar();

    /// Advances the position by `delta`; redraws unless the last draw was under 50 ms ago.
    void inc(uint64_t delta = 1);
    /// Draws the bar as it stands and ends its line; later calls do nothing.
    void finish();

    uint64_t position() const { return pos_; }
    uint64_t length() const { return len_; }
    bool visible() const { return visible_; }

private:
    void draw(bool force);

    uint64_t pos_ = 0;
    uint64_t len_;
    int fd_;
    Clock clock_;
    bool visible_;
    bool finished_ = false;
    bool drawn_ = false;
    uint64_t last_draw_ms_ = 0;
};

}  // namespace tarnwick
