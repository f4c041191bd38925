/*
 * Runs the page's commands through lib::dispatch_command, as the window would, and compares their
 * JSON answers or error texts. The fixture points the program at a temporary data folder, a
 * keyring in memory and a game that is not running. A RecordingReply passes each answer to a
 * PendingAnswer, on which the test waits, since some commands answer from another thread. The
 * prompt queue, progress, secret store and uploader state belong to the whole program, so tests
 * that change what others depend on undo it. The last test checks the progress line's text without
 * a command.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "log_upload/state.h"
#include "prompt_queue/prompt_queue.h"
#include "settings/settings.h"
#include "support/held_credential_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "voice/model.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// RecordingReply fills one of the two: value with the JSON text of a resolved command, error with
// the text of a rejected one. A command that answers null has the value "null", which is not the
// same as no value.
struct Answer {
    std::optional<std::string> value;
    std::optional<std::string> error;
};

// An answer that may come from another thread.
class PendingAnswer {
  public:
    void set(Answer a) {
        std::lock_guard g(m_);
        answer_ = std::move(a);
        cv_.notify_all();
    }
    // Looks without waiting, for tests that check that a command has not answered yet.
    std::optional<Answer> now() const {
        std::lock_guard g(m_);
        return answer_;
    }
    // Gives up after 30 seconds and then returns an empty answer, so a command that does not reply
    // fails its test instead of hanging the run. The predicate covers an answer that was set
    // before the wait began.
    std::optional<Answer> wait() {
        std::unique_lock g(m_);
        cv_.wait_for(g, std::chrono::seconds(30), [&] { return answer_.has_value(); });
        return answer_;
    }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
};

// Shares the PendingAnswer with the test: the command may keep the reply on another thread, and
// the answer stays readable after the reply is gone.
class RecordingReply : public shell::CommandReply {
  public:
    explicit RecordingReply(std::shared_ptr<PendingAnswer> a) : answer_(std::move(a)) {}
    void resolve(std::string json) override { answer_->set({std::move(json), std::nullopt}); }
    void reject(std::string error) override { answer_->set({std::nullopt, std::move(error)}); }

  private:
    std::shared_ptr<PendingAnswer> answer_;
};

// Refuses each registration, so no hot key becomes active, in keeping with the null active_hotkey
// in the voice settings expected below.
class NoHotkeys : public shell::HotkeyService {
  public:
    support::Status register_key(std::string_view, std::function<void(shell::KeyState)>) override {
        return support::err("no hot keys here");
    }
};

class FakeApp : public shell::AppHandle {
  public:
    void emit(std::string_view event, std::string payload) override {
        events.push_back(std::string(event) + " " + payload);
    }
    // Runs the task at once on the calling thread, as there is no main loop here. A command's work
    // on the main thread is therefore done by the time this returns.
    void run_on_main_thread(std::function<void()> fn) override { fn(); }
    support::Result<std::filesystem::path> resource_dir() const override {
        return support::err("unknown path");
    }
    shell::HotkeyService& hotkeys() override { return hotkeys_; }
    std::vector<std::string> events;

  private:
    NoHotkeys hotkeys_;
};

class CommandsTest : public ::testing::Test {
  protected:
    // Starts one command; null when the dispatcher declined the name.
    std::shared_ptr<PendingAnswer> start(const std::string& name, const std::string& args = "{}") {
        // Made before the dispatch and shared with the reply, because the command may answer
        // before dispatch_command returns or long after it.
        auto answer = std::make_shared<PendingAnswer>();
        if (!lib::dispatch_command(app_, name, args, std::make_shared<RecordingReply>(answer))) {
            return nullptr;
        }
        return answer;
    }
    // Runs one command to its answer; nullopt when the dispatcher declined the name.
    std::optional<Answer> call(const std::string& name, const std::string& args = "{}") {
        auto answer = start(name, args);
        if (!answer) {
            return std::nullopt;
        }
        // A timeout becomes the error "no answer". The empty optional is left to mean one thing
        // only, that the dispatcher declined the name.
        return answer->wait().value_or(Answer{std::nullopt, "no answer"});
    }

    // Must stay ahead of data_, whose value is this folder's path: members are built in the order
    // they are declared and destroyed in reverse.
    TempDir dir_;
    ScopedEnv data_{"DRAVEX_QWISP_APP_DATA_DIR", dir_.path().string()};
    ScopedEnv keyring_{"DRAVEX_QWISP_TEST_KEYRING", "memory"};
    ScopedEnv running_{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "0"};
    FakeApp app_;
};

TEST_F(CommandsTest, UnknownAndWrongCaseNamesAreDeclined) {
    // An empty result means the name was declined. The second name differs from a real command
    // only in its capitals; the third is a real one and shows that declining is not the answer to
    // everything.
    EXPECT_FALSE(call("no_such_command"));
    EXPECT_FALSE(call("Submit_Desktop_Prompt", R"({"prompt":"hi"})"));
    EXPECT_TRUE(call("get_api_key_configured"));
}

TEST_F(CommandsTest, BadArgumentsAreRefusedBeforeTheCommandRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    } cases[] = {
        {"submit_desktop_prompt", R"({"prompt":5})",
         "invalid args `prompt` for command `submit_desktop_prompt`: invalid type: integer `5`, "
         "expected a string"},
        {"submit_desktop_prompt", "{}",
         "invalid args `prompt` for command `submit_desktop_prompt`: command submit_desktop_prompt "
         "missing required key prompt"},
        {"set_log_upload_enabled", R"({"enabled":"true"})",
         "invalid args `enabled` for command `set_log_upload_enabled`: invalid type: string "
         "\"true\", expected a boolean"},
        {"save_device_name", R"({"Name":"x"})",
         "invalid args `name` for command `save_device_name`: command save_device_name missing "
         "required key name"},
    };
    // Sets a known starting value. If the text "true" were taken for a boolean, the check after
    // the loop would find uploading switched on.
    ASSERT_TRUE(settings::set_upload_enabled(false).ok());
    for (const auto& c : cases) {
        auto a = call(c.name, c.args);
        ASSERT_TRUE(a) << c.name;
        EXPECT_FALSE(a->value) << c.name;
        // The cases cover a value of the wrong type, a missing key, a text that only looks like a
        // boolean, and a key that differs in its first letter's case and so counts as missing.
        EXPECT_EQ(a->error.value_or(""), c.error);
    }
    EXPECT_FALSE(settings::upload_enabled());
    EXPECT_FALSE(prompt_queue::instance().pending_prompt());
}

TEST_F(CommandsTest, SubmitIsGatedOnReadiness) {
    auto a = call("submit_desktop_prompt", R"({"prompt":"spawn a red car"})");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->error.value_or(""), "Cannot send prompt: Game not running");
    // A refused prompt must leave no trace, neither waiting in the queue nor written to the
    // prompts file.
    EXPECT_FALSE(prompt_queue::instance().pending_prompt());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "prompts.jsonl"));
}

TEST_F(CommandsTest, SettersAnswerNullOrTheirErrorText) {
    // Blanks around the name are cut off before it is saved, so "  Mia  " is stored as "Mia"; a
    // name of blanks alone is empty after that and is refused.
    EXPECT_EQ(call("save_device_name", R"({"name":"  Mia  "})")->value.value_or(""), "null");
    EXPECT_EQ(settings::load_preferences().device_name, "Mia");
    EXPECT_EQ(call("save_device_name", R"({"name":"   "})")->error.value_or(""),
              "Device name cannot be empty");
    EXPECT_EQ(call("save_api_key", R"({"key":" "})")->error.value_or(""),
              "API key cannot be empty");
    // The blank key refused just before must not count as configured. Only the real key saved next
    // turns the answer to true.
    EXPECT_EQ(call("get_api_key_configured")->value.value_or(""), "false");
    EXPECT_EQ(call("save_api_key", R"({"key":"xai-abc-123"})")->value.value_or(""), "null");
    EXPECT_EQ(call("get_api_key_configured")->value.value_or(""), "true");
    EXPECT_EQ(call("set_voice_hotkey", R"({"hotkey":" F10 "})")->value.value_or(""), "null");
    EXPECT_EQ(call("set_voice_auto_send", R"({"enabled":true})")->value.value_or(""), "null");
    EXPECT_EQ(call("get_voice_settings")->value.value_or(""),
              R"({"hotkey":"F10","auto_send":true,"model_ready":false,"active_hotkey":null})");
}

// A keyring that waits on the user (a dialog to make a new keyring) holds neither the window's
// loop nor the other commands; a store that refuses is logged and its error is the answer.
TEST_F(CommandsTest, ConcurrencySecretSavesNeverHoldTheCaller) {
    // Takes away the fixture's keyring in memory for this test, so that secrets go to the store
    // set below.
    ScopedEnv os_store("DRAVEX_QWISP_TEST_KEYRING", std::nullopt);
    testsupport::HeldCredentialStore held;
    held.hold_writes();
    // The opener refers to the local store, so it must be replaced before this test ends; the
    // refusing one further down does that.
    settings::secret_store().set_os_store([&] { return held.open(); });

    // The dispatch runs aside so that a save that holds its caller fails here instead of hanging.
    std::shared_ptr<PendingAnswer> saving;
    // The task writes saving, and this thread reads it only after the future has become ready,
    // which orders the two.
    auto dispatched = std::async(
        std::launch::async, [&] { saving = start("save_api_key", R"({"key":"xai-held-key"})"); });
    const bool returned =
        dispatched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // The future of std::async waits for its task when destroyed. Without the release, the failing
    // assertion below would leave the test and then hang there, with the save still held.
    if (!returned) {
        held.release();
    }
    ASSERT_TRUE(returned) << "the save held its caller while the store waited";
    ASSERT_TRUE(saving);
    EXPECT_FALSE(saving->now());
    // Asked while the save is still waiting on the store, so an answer here shows that other
    // commands go on meanwhile.
    EXPECT_EQ(call("get_voice_settings")->value.value_or(""),
              R"({"hotkey":"F9","auto_send":false,"model_ready":false,"active_hotkey":null})");
    held.release();
    EXPECT_EQ(saving->wait()->value.value_or(""), "null");
    EXPECT_EQ(held.value("xai_api_key"), "xai-held-key");

    testsupport::LogCapture log;
    // An opener that returns null stands for a system without a credential store. The refusal has
    // to reach the page as the command's error and the log as a warning with the same text.
    settings::secret_store().set_os_store([] { return nullptr; });
    const std::string refused = "Couldn't access platform secure storage: no credential store";
    EXPECT_EQ(call("save_device_token", R"({"token":"token-refused"})")->error.value_or(""),
              refused);
    EXPECT_TRUE(log.contains("WARN app_lib::settings The device token was not saved: " + refused))
        << testing::PrintToString(log.lines());
    // The secret store is shared by the whole program, so the system's opener is put back;
    // otherwise later tests would be refused as well.
    settings::secret_store().set_os_store(platform::open_os_credential_store);
}

TEST_F(CommandsTest, ModelReadyNeedsARegularFile) {
    auto model = voice::model::model_path();
    // Makes a folder at the model's own path. Something exists there, but it is not a file, so the
    // model must not count as ready.
    std::filesystem::create_directories(model);
    EXPECT_EQ(call("get_voice_settings")->value.value_or(""),
              R"({"hotkey":"F9","auto_send":false,"model_ready":false,"active_hotkey":null})");
    std::filesystem::remove(model);
    // Contents this short are enough for model_ready: the flag tells that a file is there, not
    // that it can be used as a model.
    std::ofstream(model) << "truncated";
    EXPECT_EQ(call("get_voice_settings")->value.value_or(""),
              R"({"hotkey":"F9","auto_send":false,"model_ready":true,"active_hotkey":null})");
}

TEST_F(CommandsTest, LogUploadStatusListsMembersInOrder) {
    // The device name is two blanks. The status returns it as saved but still sets
    // needs_device_name, so blanks count as no name.
    ASSERT_TRUE(
        settings::save_preferences({true, "https://ingest.example/x", "dev-1", "  ", "F9", false})
            .ok());
    std::string status = call("get_log_upload_status")->value.value_or("");
    EXPECT_EQ(status.rfind(R"({"device_token_configured":)", 0), 0u) << status;
    EXPECT_NE(
        status.find(
            R"("upload_enabled":true,"upload_endpoint":"https://ingest.example/x","device_id":"dev-1","device_name":"  ","needs_device_name":true,"state":)"),
        std::string::npos)
        << status;
    EXPECT_NE(status.find(R"("queued_entries":0,"uploaded_total":)"), std::string::npos) << status;
}

// Counting a long unsent backlog takes seconds: the window's thread hands the status to another
// and is free at once, even while the uploader's lock is held meanwhile.
TEST_F(CommandsTest, LogUploadStatusIsMadeOffTheCallersThread) {
    // Carries the two signals of the test: held tells that the uploader's lock is taken,
    // dispatched that the command has returned. The thread keeps the lock between the two. If the
    // status were made on the caller's thread and needed the lock, the wait's limit of 30 seconds
    // would free it, and the test would fail instead of standing still.
    struct Holder {
        std::mutex m;
        std::condition_variable cv;
        bool dispatched = false;
        bool held = false;
    } h;
    // Holds the uploader's lock until the call returned, or a long while at most.
    std::thread holder([&] {
        auto guard = log_upload::uploader_state().upload_lock().lock();
        std::unique_lock lock(h.m);
        h.held = true;
        h.cv.notify_all();
        h.cv.wait_for(lock, std::chrono::seconds(30), [&] { return h.dispatched; });
    });
    {
        std::unique_lock lock(h.m);
        h.cv.wait(lock, [&] { return h.held; });
    }
    auto pending = std::make_shared<PendingAnswer>();
    ASSERT_TRUE(lib::dispatch_command(app_, "get_log_upload_status", "{}",
                                      std::make_shared<RecordingReply>(pending)));
    // Read before the holder is told to let go. An answer already present here was made during the
    // call itself.
    const bool answered_before_return = pending->now().has_value();
    {
        std::lock_guard lock(h.m);
        h.dispatched = true;
    }
    h.cv.notify_all();
    // The thread uses h and gives up the uploader's lock when it ends, so it is joined before the
    // answer is waited for.
    holder.join();
    EXPECT_FALSE(answered_before_return) << "the status was made on the caller's thread";
    const Answer answer = pending->wait().value_or(Answer{std::nullopt, "no answer"});
    EXPECT_NE(answer.value.value_or("").find(R"("queued_entries":0,)"), std::string::npos);
}

// Records reach the page with their members in the order the page's records declare them, not
// sorted by name.
TEST_F(CommandsTest, RecordsKeepTheirDeclaredMemberOrder) {
    // Puts the wish straight into the queue. The submit command would refuse it, because the game
    // is not running.
    auto wish = prompt_queue::instance().submit_prompt("spawn \"a\" ramp", "desktop").value();
    EXPECT_EQ(call("peek_pending_prompt")->value.value_or(""),
              R"({"id":")" + wish.id + R"(","prompt":"spawn \"a\" ramp","source":"desktop"})");
    // The program's queue outlives the test: the wish leaves it again.
    ASSERT_TRUE(prompt_queue::instance().claim_prompt(wish.id));
    ASSERT_TRUE(prompt_queue::instance().record_outcome({.id = wish.id, .success = true}).ok());

    prompt_progress::instance().update_progress(wish.id, "desktop", wish.prompt,
                                                prompt_progress::ProgressStage::Running,
                                                "Running it in the game.", 2, 5, "spawn");
    // The time is set by the progress module itself, so it is read back and built into the
    // expected text.
    const std::string at = prompt_progress::instance().latest_progress()->updated_at;
    // One piece of the text uses R"x( because it contains a closing parenthesis followed by a
    // quote, which would end a plain raw string early.
    EXPECT_EQ(call("get_active_prompt_progress")->value.value_or(""),
              R"({"id":")" + wish.id +
                  R"(","prompt":"spawn \"a\" ramp","stage":"running",)"
                  R"("message":"Running it in the game.",)"
                  R"x("display_line":"Running it in the game. (step 2 of 5: spawn)",)x"
                  R"("step_index":2,"step_total":5,"step_name":"spawn","updated_at":")" +
                  at + R"(","success":null})");

    EXPECT_EQ(call("get_game_ready_status")->value.value_or(""),
              R"({"phase":"game_not_running","label":"Game not running","prompt_enabled":false,)"
              R"("heartbeat_ever":false,"heartbeat_fresh":false,"heartbeat_age_secs":null,)"
              R"("bridge_poll_ever":false,"bridge_poll_fresh":false,"bridge_poll_age_secs":null})");

    // An ordered_json keeps the members in the order of the text. A plain json would sort them by
    // name, and the check below would say nothing about the order sent.
    const auto status =
        nlohmann::ordered_json::parse(call("get_log_upload_status")->value.value_or("{}"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"device_token_configured", "upload_enabled",
                                              "upload_endpoint", "device_id", "device_name",
                                              "needs_device_name", "state", "last_success_at",
                                              "last_error", "queued_entries", "uploaded_total"}));
}

TEST_F(CommandsTest, NoticesAndIdleVoiceEnd) {
    EXPECT_EQ(call("get_mod_restart_notice")->value.value_or(""), "null");
    EXPECT_EQ(call("dismiss_mod_restart_notice")->value.value_or(""), "null");
    EXPECT_EQ(call("voice_ptt_end")->value.value_or(""), "null");
    // With no notice to dismiss and no recording to end, the commands succeed without telling the
    // page anything.
    EXPECT_TRUE(app_.events.empty());
}

TEST(DisplayLine, AddsTheStepOnlyWhileRunningWithBothNumbers) {
    using prompt_progress::ProgressStage;
    // The step is added only in the Running stage with its numbers present: 2 and 5 give "(step 2
    // of 5: spawn)". An empty or absent name becomes the word "step". Without the index, or in the
    // Planning stage, the message stands alone.
    struct Case {
        ProgressStage stage;
        std::optional<uint32_t> index, total;
        std::optional<std::string> name;
        const char* want;
    } cases[] = {
        {ProgressStage::Running, 2, 5, "spawn", "Running it in the game. (step 2 of 5: spawn)"},
        {ProgressStage::Running, 2, 5, "", "Running it in the game. (step 2 of 5: step)"},
        {ProgressStage::Running, 2, 5, std::nullopt, "Running it in the game. (step 2 of 5: step)"},
        {ProgressStage::Running, std::nullopt, 5, "spawn", "Running it in the game."},
        {ProgressStage::Planning, 2, 5, "spawn", "Running it in the game."},
    };
    for (const auto& c : cases) {
        prompt_progress::PromptProgress p;
        p.stage = c.stage;
        p.message = "Running it in the game.";
        p.step_index = c.index;
        p.step_total = c.total;
        p.step_name = c.name;
        EXPECT_EQ(prompt_progress::display_line(p), c.want);
    }
}

}  // namespace
