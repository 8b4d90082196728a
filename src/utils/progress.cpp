#include "utils/progress.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "utils/interruptible_io.hpp"

namespace tarnwick {

namespace {

constexpr uint64_t MIN_INTERVAL_MS = 50;  // 20 draws a second
constexpr uint32_t FALLBACK_WIDTH = 80;

uint64_t steady_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t terminal_width(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return FALLBACK_WIDTH;
}

bool is_set(const char *v) { return v != nullptr; }

}  // namespace

bool colors_enabled(bool is_terminal, const char *no_color, const char *term, const char *clicolor,
                    const char *clicolor_force) {
    if (is_set(clicolor_force) && std::strcmp(clicolor_force, "0") != 0) return true;
    if (!is_terminal) return false;
    if (is_set(no_color) && no_color[0] != '\0') return false;
    if (!is_set(term) || std::strcmp(term, "dumb") == 0) return false;
    return !(is_set(clicolor) && std::strcmp(clicolor, "0") == 0);
}

bool colors_enabled(int fd) {
    return colors_enabled(isatty(fd) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"), std::getenv("CLICOLOR"),
                          std::getenv("CLICOLOR_FORCE"));
}

std::string progress_line(uint64_t pos, uint64_t len, uint32_t width) {
    std::string tail = fmt::format(" {}/{}", pos, len);
    // The counts keep their place even on a terminal narrower than they are.
    uint64_t bar = width > tail.size() ? width - tail.size() : 0;
    uint64_t done = bar;
    if (len != 0 && pos < len) {
        // Exact integer share: pos * bar / len without overflow for any 64-bit pos and len.
        done = static_cast<uint64_t>((static_cast<unsigned __int128>(pos) * bar) / len);
    }
    std::string out;
    out.reserve(bar * 3 + tail.size());
    for (uint64_t i = 0; i < bar; ++i) out += i < done ? "\u2588" : "\u2591";
    out += tail;
    return out;
}

ProgressBar::ProgressBar(uint64_t len, int fd, Clock clock)
    : len_(len), fd_(fd), clock_(clock != nullptr ? clock : steady_ms), visible_(isatty(fd) == 1) {
    draw(false);
}

ProgressBar::~ProgressBar() {
    // Also while an interrupt unwinds the call: the line is ended if that goes at once, never waited for.
    if (!finished_ && drawn_) write_fd(fd_, "\n", Polling::dropping);
}

void ProgressBar::inc(uint64_t delta) {
    pos_ += delta;
    draw(false);
}

void ProgressBar::finish() {
    if (finished_) return;
    draw(true);
    finished_ = true;
    if (visible_) write_fd(fd_, "\n", Polling::interrupts);
}

void ProgressBar::draw(bool force) {
    if (!visible_ || finished_) return;
    uint64_t now = clock_();
    if (!force && drawn_ && now - last_draw_ms_ < MIN_INTERVAL_MS) return;
    last_draw_ms_ = now;
    // Before the write: an interrupted draw may have put out part of the line, which the destructor ends.
    drawn_ = true;
    // Clear the line before drawing: a line as wide as the terminal leaves the cursor on its last
    // column, where clearing afterwards would erase the last character.
    write_fd(fd_, "\r\x1b[K" + progress_line(pos_, len_, terminal_width(fd_)), Polling::interrupts);
}

}  // namespace tarnwick
