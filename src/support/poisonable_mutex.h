#pragma once
// A mutex over a value that remembers a holder that unwound by an exception, so that the
// "lock poisoned" paths of the system exist and can be tested.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace support {

template <class T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exceptions_(o.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ == nullptr) {
                return;
            }
            if (std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true);
            }
            owner_->m_.unlock();
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        explicit Guard(PoisonableMutex* o) : owner_(o), exceptions_(std::uncaught_exceptions()) {}
        PoisonableMutex* owner_;
        int exceptions_;
    };

    PoisonableMutex() = default;
    explicit PoisonableMutex(T v) : value_(std::move(v)) {}

    // The guard, or none when an earlier holder unwound while holding it.
    std::optional<Guard> lock() {
        m_.lock();
        if (poisoned_.load()) {
            m_.unlock();
            return std::nullopt;
        }
        return Guard(this);
    }

    // For tests: marks the lock as a failed holder would.
    void poison() { poisoned_.store(true); }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace support
