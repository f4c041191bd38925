// The hot key through the real RegisterHotKey; key presses are made with SendInput.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/win_hotkey.h"

namespace {

// Stands in for the main thread: posted callbacks run when the test waits for them.
class MainQueue {
  public:
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> fn) {
            std::lock_guard g(m_);
            q_.push_back(std::move(fn));
            cv_.notify_all();
        };
    }
    // Runs one posted callback; false when none came within the bound.
    bool run_one() {
        std::unique_lock g(m_);
        if (!cv_.wait_for(g, std::chrono::seconds(10), [this] { return !q_.empty(); })) {
            return false;
        }
        auto fn = std::move(q_.front());
        q_.pop_front();
        g.unlock();
        fn();
        return true;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
};

void send_key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ASSERT_EQ(SendInput(1, &in, sizeof(in)), 1u);
}

TEST(WindowsHotkey, KeyNamesMapToTheirVirtualKeys) {
    EXPECT_EQ(shell::windows_virtual_key("F8"), VK_F8);
    EXPECT_EQ(shell::windows_virtual_key("F9"), VK_F9);
    EXPECT_EQ(shell::windows_virtual_key("F10"), VK_F10);
    EXPECT_EQ(shell::windows_virtual_key("F12"), VK_F12);
    for (const char* other : {"F11", "f8", "", "F8 "}) {
        EXPECT_FALSE(shell::windows_virtual_key(other)) << other;
    }
}

TEST(WindowsHotkey, PressAndReleaseArriveOnTheMainThreadInOrder) {
    MainQueue main;
    auto service = shell::make_windows_hotkey_service(main.poster());
    std::vector<shell::KeyState> seen;
    ASSERT_TRUE(service->register_key("F9", [&](shell::KeyState s) { seen.push_back(s); }).ok());

    send_key(VK_F9, false);
    ASSERT_TRUE(main.run_one());
    // Holding the key repeats it; the service reports one press until the release.
    send_key(VK_F9, false);
    send_key(VK_F9, true);
    ASSERT_TRUE(main.run_one());
    EXPECT_EQ(seen, (std::vector{shell::KeyState::Pressed, shell::KeyState::Released}));

    EXPECT_FALSE(service->register_key("F11", [](shell::KeyState) {}).ok());
}

TEST(WindowsHotkey, AKeyHeldByAnotherRegistrationIsRefusedWithItsText) {
    MainQueue main;
    auto first = shell::make_windows_hotkey_service(main.poster());
    ASSERT_TRUE(first->register_key("F12", [](shell::KeyState) {}).ok());
    auto second = shell::make_windows_hotkey_service(main.poster());
    auto st = second->register_key("F12", [](shell::KeyState) {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "the key F12 is already taken by another program");
    // Freed with the service that held it.
    first.reset();
    EXPECT_TRUE(second->register_key("F12", [](shell::KeyState) {}).ok());
}

}  // namespace
