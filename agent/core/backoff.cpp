/*
 * Turns a capped step counter into a jittered reconnect delay and starts over after a long-lived
 * channel.
 */
#include "core/backoff.hpp"

#include <algorithm>

namespace orv::agent {

std::chrono::milliseconds Backoff::next(double random01) {
    static constexpr int kSeconds[] = {1, 2, 4, 8, 16, 30};
    const int base = kSeconds[std::min(step_, 5)];
    if (step_ < 5) ++step_;
    // With base 4, inputs 0, 0.5 and 1 give 3200, 4000 and 4800 ms.
    const double factor = 0.8 + 0.4 * std::clamp(random01, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(base * 1000 * factor));
}

void Backoff::channel_ended(std::chrono::steady_clock::duration lasted) {
    if (lasted >= std::chrono::seconds(60)) step_ = 0;
}

}  // namespace orv::agent
