#pragma once
// Reconnection delays: 1, 2, 4, 8, 16 s, then every 30 s, each ±20 %; reset
// after a channel that lasted 60 s.
#include <chrono>

namespace orv::agent {

class Backoff {
public:
    // `random01` in [0, 1) picks the jitter.
    std::chrono::milliseconds next(double random01);
    // Called when a channel ends after lasting `lasted`.
    void channel_ended(std::chrono::steady_clock::duration lasted);
    void reset() { step_ = 0; }

private:
    int step_ = 0;
};

}  // namespace orv::agent
