// The page's calls as every window back end answers them: each call of a message answered
// exactly once, also when a command throws, drops its reply, or an allocation fails anywhere on
// the way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/page_calls.h"
#include "support/alloc_fault.h"

QWISP_REPLACE_GLOBAL_NEW();

namespace {

using nlohmann::json;
namespace fault = testsupport::alloc_fault;

class NoHotkeys : public shell::HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(shell::KeyState)>) override {
        return support::err("none");
    }
};

class Handle : public shell::AppHandle {
  public:
    void emit(std::string_view, std::string) override {}
    void run_on_main_thread(std::function<void()> fn) override { fn(); }
    support::Result<std::filesystem::path> resource_dir() const override {
        return support::err("unknown path");
    }
    shell::HotkeyService& hotkeys() override { return keys_; }

  private:
    NoHotkeys keys_;
};

// A window whose neighbouring answers differ, so that an operation answered by the wrong call
// shows.
class Window : public shell::WindowHost {
  public:
    bool open = true;
    shell::ScaleFactor scale = 2;
    int restarts = 0;

  private:
    bool has_window() const override { return open; }
    std::string title() const override { return "Qwisp"; }
    shell::ScaleFactor scale_factor() const override { return scale; }
    shell::WindowSize inner_size() const override { return {800, 600}; }
    shell::WindowSize outer_size() const override { return {816, 639}; }
    bool is_maximized() const override { return true; }
    bool is_minimized() const override { return false; }
    bool is_fullscreen() const override { return true; }
    bool is_always_on_top() const override { return false; }
    bool is_focused() const override { return true; }
    bool is_visible() const override { return false; }
    bool is_resizable() const override { return true; }
    bool is_decorated() const override { return false; }
    bool is_enabled() const override { return true; }
    void restart() override { ++restarts; }
};

struct Calls {
    Calls() {
        for (const char* op : {"plugin:path|join", "plugin:window|title"}) {
            ctx.permissions.allowed[op].push_back(shell::GrantEntry{{"main"}, {}, true, "", {}});
        }
    }

    shell::PageCalls make() {
        return shell::PageCalls(
            ctx, handle,
            [this](shell::AppHandle&, const std::string& name, const std::string& args,
                   std::shared_ptr<shell::CommandReply> r) {
                if (name == "echo") {
                    r->resolve(args);
                } else if (name == "throw") {
                    throw std::runtime_error("broken command");
                } else if (name == "drop") {
                    // the reply goes out of scope unanswered
                } else if (name == "keep") {
                    kept = std::move(r);
                } else {
                    return false;
                }
                return true;
            },
            nullptr, [](std::function<void()> fn) { fn(); }, window);
    }

    shell::AppContext ctx;
    Handle handle;
    Window window;
    std::shared_ptr<shell::CommandReply> kept;
};

// fail_at: the allocation of the handling that fails (0: none); failed tells whether it came.
std::vector<std::string> send_one(shell::PageCalls& calls, const std::string& message,
                                  bool local = true, long fail_at = 0, bool* failed = nullptr) {
    std::vector<std::string> replies;
    replies.reserve(4);  // the carrier itself never allocates
    shell::Caller caller;
    caller.local_origin = local;
    std::function<void(std::string)> send = [&](std::string r) { replies.push_back(std::move(r)); };
    if (fail_at > 0) {
        fault::fail_nth(fail_at);
    }
    calls.on_message(message, caller, std::move(send));
    const bool fired = fault::stop();
    if (failed != nullptr) {
        *failed = fired;
    }
    return replies;
}

TEST(PageCalls, AnswersEachCallOnceWhateverTheCommandDoes) {
    Calls c;
    auto calls = c.make();
    struct Case {
        const char* message;
        bool local;
        const char* reply;
    } cases[] = {
        {R"({"id":1,"cmd":"echo","args":{"x":"ü"}})", true,
         R"({"id":1,"ok":true,"value":{"x":"ü"}})"},
        {R"({"id":2,"cmd":"echo"})", false,
         R"({"id":2,"ok":false,"error":"Command echo not allowed by ACL"})"},
        {R"({"id":3,"cmd":"throw"})", true,
         R"({"id":3,"ok":false,"error":"command throw failed: broken command"})"},
        {R"({"id":4,"cmd":"drop"})", true,
         R"({"id":4,"ok":false,"error":"the command ended without an answer"})"},
        {R"({"id":5,"cmd":"nothing"})", true,
         R"({"id":5,"ok":false,"error":"Command nothing not found"})"},
        {R"({"id":6,"cmd":"plugin:window|title"})", true, R"({"id":6,"ok":true,"value":"Qwisp"})"},
        {R"({"id":7,"cmd":"plugin:menu|new"})", true,
         R"({"id":7,"ok":false,"error":"Command plugin:menu|new not allowed by ACL"})"},
        {R"({"id":8,"cmd":"plugin:path|join","args":{"paths":["a","b"]}})", true,
         R"({"id":8,"ok":true,"value":"a/b"})"},
        {R"({"id":9,"cmd":7})", true, R"({"id":9,"ok":false,"error":"invalid call"})"},
        {R"({"id":10)", true, R"({"id":null,"ok":false,"error":"invalid call"})"},
        {R"([{"id":11,"cmd":"throw"},{"id":12},{"id":13,"cmd":"echo"}])", true,
         R"([{"id":11,"ok":false,"error":"command throw failed: broken command"},)"
         R"({"id":12,"ok":false,"error":"invalid call"},{"id":13,"ok":true,"value":{}}])"},
        // A list beyond the limit runs none of its calls, yet answers each.
        {R"([{"id":14},{"id":15},{"id":16},{"id":17},{"id":18},{"id":19},{"id":20},{"id":21},)"
         R"({"id":22},{"id":23},{"id":24},{"id":25},{"id":26},{"id":27},{"id":28},{"id":29},)"
         R"({"id":30,"cmd":"echo"}])",
         true, nullptr},
    };
    for (const auto& c : cases) {
        const auto replies = send_one(calls, c.message, c.local);
        ASSERT_EQ(replies.size(), 1u) << c.message;
        if (c.reply != nullptr) {
            EXPECT_EQ(replies[0], c.reply);
            continue;
        }
        const json list = json::parse(replies[0]);
        ASSERT_EQ(list.size(), 17u);
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i], json({{"id", 14 + i}, {"ok", false}, {"error", "invalid call"}}));
        }
    }

    // A reply kept by the command is answered when it is let go, once, from wherever.
    std::vector<std::string> late;
    shell::Caller caller;
    calls.on_message(R"({"id":31,"cmd":"keep"})", caller,
                     [&](std::string r) { late.push_back(std::move(r)); });
    EXPECT_TRUE(late.empty());
    c.kept->resolve("true");
    c.kept->reject("again");
    c.kept.reset();
    EXPECT_EQ(late, std::vector<std::string>{R"({"id":31,"ok":true,"value":true})"});

    // A carrier that throws is not counted as having answered: the next answer goes.
    int attempts = 0;
    std::vector<std::string> sent;
    calls.on_message(R"({"id":32,"cmd":"echo"})", caller, [&](std::string r) {
        if (++attempts == 1) {
            throw std::runtime_error("the view is busy");
        }
        sent.push_back(std::move(r));
    });
    EXPECT_EQ(sent, std::vector<std::string>{
                        R"({"id":32,"ok":false,"error":"command echo failed: the view is busy"})"});
}

// The window and process operations: each answered from its own call of the host, in its form.
TEST(PageCalls, WindowOperationsAnswerFromTheHost) {
    Calls c;
    auto calls = c.make();
    auto reply = [&](const std::string& op) {
        const std::string cmd = "plugin:" + op;
        c.ctx.permissions.allowed[cmd].push_back(shell::GrantEntry{{"main"}, {}, true, "", {}});
        const auto replies = send_one(calls, R"({"id":1,"cmd":")" + cmd + R"("})");
        return replies.size() == 1 ? replies[0] : "replies: " + std::to_string(replies.size());
    };
    const std::pair<const char*, const char*> cases[] = {
        {"window|get_all_windows", R"(["main"])"},
        {"window|title", R"("Qwisp")"},
        {"window|scale_factor", "2"},
        {"window|inner_size", R"({"width":800,"height":600})"},
        {"window|outer_size", R"({"width":816,"height":639})"},
        {"window|is_maximized", "true"},
        {"window|is_minimized", "false"},
        {"window|is_fullscreen", "true"},
        {"window|is_always_on_top", "false"},
        {"window|is_focused", "true"},
        {"window|is_visible", "false"},
        {"window|is_resizable", "true"},
        {"window|is_decorated", "false"},
        {"window|is_enabled", "true"},
        {"window|is_closable", "true"},
        {"window|is_maximizable", "true"},
        {"window|is_minimizable", "true"},
    };
    for (const auto& [op, value] : cases) {
        EXPECT_EQ(reply(op), std::string(R"({"id":1,"ok":true,"value":)") + value + "}") << op;
    }
    // A fractional scale keeps its fraction form, a whole one given as such does not.
    c.window.scale = 1.0;
    EXPECT_EQ(reply("window|scale_factor"), R"({"id":1,"ok":true,"value":1.0})");

    EXPECT_EQ(
        reply("window|theme"),
        R"({"id":1,"ok":false,"error":"plugin:window|theme is not available in this shell"})");
    c.window.open = false;
    EXPECT_EQ(
        reply("window|title"),
        R"({"id":1,"ok":false,"error":"plugin:window|title is not available in this shell"})");
    EXPECT_EQ(c.window.restarts, 0);
    EXPECT_EQ(reply("process|restart"), R"({"id":1,"ok":true,"value":null})");
    EXPECT_EQ(c.window.restarts, 1);
}

// Each allocation of the handling fails in turn, from the message's reading to the reply's
// making: every time the message still gets exactly one reply, the normal one or an error for
// each of its calls.
TEST(PageCalls, EveryCallIsAnsweredWhicheverAllocationFails) {
    Calls c;
    auto calls = c.make();
    const char* messages[] = {
        R"({"id":1,"cmd":"echo","args":{"x":"ü"}})",
        R"({"id":2,"cmd":"plugin:path|join","args":{"paths":["a","b"]}})",
        R"({"id":3,"cmd":"plugin:window|title"})",
        R"({"id":4,"cmd":"nothing"})",
        R"({"id":5,"cmd":"throw"})",
        R"([{"id":6,"cmd":"echo"},{"id":7,"cmd":"plugin:window|title"}])",
    };
    for (const char* message : messages) {
        const json call = json::parse(message);
        const auto normal = send_one(calls, message);
        ASSERT_EQ(normal.size(), 1u);
        const json want = json::parse(normal[0]);
        int faults = 0;
        for (long n = 1;; ++n) {
            bool failed = false;
            const auto replies = send_one(calls, message, true, n, &failed);
            if (!failed) {
                break;  // the handling made fewer than n allocations
            }
            ++faults;
            ASSERT_EQ(replies.size(), 1u) << message << ", allocation " << n << " failed";
            const json got = json::parse(replies[0]);
            ASSERT_EQ(got.is_array(), call.is_array()) << replies[0];
            const json got_list = got.is_array() ? got : json::array({got});
            const json want_list = want.is_array() ? want : json::array({want});
            ASSERT_EQ(got_list.size(), want_list.size()) << replies[0];
            for (size_t i = 0; i < got_list.size(); ++i) {
                // An answer is the normal one, or an error for the same call; the message's
                // own reading is the one step that may fail before any call is known.
                if (got_list[i] != want_list[i]) {
                    EXPECT_EQ(got_list[i]["ok"], false) << replies[0];
                    EXPECT_TRUE(got_list[i]["error"].is_string()) << replies[0];
                    EXPECT_TRUE(got_list[i]["id"] == want_list[i]["id"] ||
                                got_list[i]["id"].is_null())
                        << replies[0];
                }
            }
        }
        EXPECT_GT(faults, 2) << message;
    }
}

}  // namespace
