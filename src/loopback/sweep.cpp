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

// Runs for the life of the context, through draining too: a stalled connection must not hold up
// shutdown.
void LoopbackServer::Core::close_late_connections() {
    sweep.expires_after(sweep_period);
    sweep.async_wait([this](boost::beast::error_code ec) {
        if (ec) {
            return;
        }
        std::vector<std::shared_ptr<Session>> late;
        const int64_t now = now_ticks();
        {
            std::lock_guard g(m);
            for (auto& [raw, weak] : sessions) {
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
        close_late_connections();
    });
}

}  // namespace loopback
