#pragma once
// Tests only: a hook that counts how often long work polls.

namespace tarnwick {

/// Polls of count_poll since a test last set it to 0.
inline int polls = 0;

/// An interrupt hook that counts its polls and never asks to stop.
inline bool count_poll() {
    ++polls;
    return false;
}

}  // namespace tarnwick
