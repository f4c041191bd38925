#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "loopback/core.h"
#include "loopback/session.h"

namespace loopback {

std::chrono::milliseconds sweep_period_for(const ServerLimits& limits) {
    return std::clamp(
        std::min({limits.idle_timeout, limits.request_time, limits.write_timeout}) / 4,
        std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// Armed while a connection is open, draining included (a stalled connection must not hold up
// shutdown); with none open the server sets no timer and sleeps. On accept_strand_, where
// connections are admitted: one admitted after the last look found none arms it again.
void LoopbackServer::Core::arm_sweep() {
    if (sweep_armed_) {
        return;
    }
    sweep_armed_ = true;
    sweep_.expires_after(sweep_period_);
    sweep_.async_wait([this](boost::system::error_code ec) {
        sweep_armed_ = false;
        if (ec) {
            return;
        }
        sweeps_.fetch_add(1, std::memory_order_relaxed);
        std::vector<std::shared_ptr<Session>> late;
        bool open = false;
        const int64_t now = now_ticks();
        {
            std::lock_guard g(m_);
            open = !sessions_.empty();
            for (auto& [raw, weak] : sessions_) {
                const int64_t due = raw->deadline();
                if (due != 0 && due <= now) {
                    if (auto s = weak.lock()) {
                        late.push_back(std::move(s));
                    }
                }
            }
        }
        for (auto& s : late) {
            s->close_if_late();
        }
        late.clear();  // outside the lock: a last owner's destructor takes it
        if (open) {
            arm_sweep();
        }
    });
}

}  // namespace loopback
