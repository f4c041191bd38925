// The Windows unit tests' entry point. With --idle-as-game it only waits, so that the process-list
// tests can start a copy of this program under the game's name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--idle-as-game") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
