// The program's whole core on Windows, started as the program starts it (behind the test shell,
// which stands in for the page's view), and driven from outside as the in-game mod and the page
// drive it: the loopback API on 127.0.0.1:8765, the page's calls, the game's folders found
// through the known folders of a user whose name is not ASCII, the credential store, the event
// log and its upload, and a spoken wish from the microphone through the speech model.
//
// The tests share one running program and build on each other, in the order written.
#include <windows.h>

#include <wincred.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/fake_http_server.h"
#include "support/mod_client.h"
#include "support/temp_dir.h"
#include "support/utf16.h"
#include "voice/model.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeHttpServer;
using testsupport::FakeResponse;
using testsupport::HttpReply;
using testsupport::ModClient;

namespace {

// Relative to HKEY_CURRENT_USER. Windows looks up the user's known folders in the values of this
// key.
constexpr const wchar_t* kShellFolders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
// Both texts are saved in one test and searched for in the uploaded bodies in a later one, so they
// must not occur in anything else the tests send.
const std::string kApiKey = "xai-windows-core-key-1";
const std::string kDeviceToken = "device-token-windows-core-1";
// Another mod's entry as the game writes it, behind a byte-order mark.
const std::string kGameDb =
    "\xEF\xBB\xBF{\"mods\":{\"\xC3\xBCnic\xC3\xB8"
    "de-mod\":{\"active\":false},"
    "\"other\":{\"active\":true,\"loadPriority\":2.75}}}";
// The same data as the program writes it back: no byte-order mark, two-space indentation and keys
// sorted by their bytes, which puts the mod whose name starts with 0xC3 after the ASCII names. The
// literal is broken before "de-mod" because the hex escape in front of it would otherwise take in
// the letters d and e.
const std::string kGameDbActivated =
    "{\n  \"mods\": {\n    \"other\": {\n      \"active\": true,\n      \"loadPriority\": "
    "2.75\n    },\n    \"scenewright\": {\n      \"active\": true\n    },\n    "
    "\"\xC3\xBCnic\xC3\xB8"
    "de-mod\": {\n      \"active\": false\n    }\n  }\n}\n";

// Starts from the path of the running executable, so the result does not depend on the current
// directory.
fs::path beside_this_program(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(std::wstring(self, n)).parent_path() / name;
}

// A file that can't be read gives an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& p) {
    return platform::read_file(p).value_or("");
}

// Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves just this helper; the
// caller goes on with the failure recorded.
void spit(const fs::path& p, const std::string& bytes) {
    ASSERT_TRUE(platform::create_dirs(p.parent_path()).ok());
    ASSERT_TRUE(platform::write_file(p, bytes).ok());
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. A
// slow condition can carry the wait past the timeout, since the deadline is looked at between two
// calls.
template <class Pred>
bool eventually(Pred pred, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    while (!pred()) {
        if (steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Points the user's local application data and Documents folders elsewhere, as a roaming
// profile or a moved Documents folder does, and puts the old values back at the end.
class ShellFolders {
  public:
    // "Personal" is the registry's name for the Documents folder.
    ShellFolders(const fs::path& local, const fs::path& documents) {
        set(L"Local AppData", local.wstring());
        set(L"Personal", documents.wstring());
    }
    // Goes by what set() recorded: a value that existed is written back, one that did not is
    // deleted, so the key gets no leftover entries.
    ~ShellFolders() {
        HKEY key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_SET_VALUE, &key) != 0) {
            return;
        }
        for (const auto& [name, old] : old_) {
            if (old) {
                // The size is in bytes and includes the terminating null: a two-letter value takes
                // (2 + 1) * 2 = 6 bytes.
                RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(old->c_str()),
                               static_cast<DWORD>((old->size() + 1) * sizeof(wchar_t)));
            } else {
                RegDeleteValueW(key, name.c_str());
            }
        }
        RegCloseKey(key);
    }

  private:
    // Opens the key, or creates it if it is absent, and records the old value before writing the
    // new one. The record is there even if the write fails, since EXPECT does not return.
    void set(const std::wstring& name, const std::wstring& value) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0,
                                  KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr),
                  0);
        wchar_t buf[MAX_PATH * 2];
        DWORD size = sizeof buf;
        std::optional<std::wstring> old;
        if (RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf),
                             &size) == 0) {
            // The size is in bytes and usually counts the stored null. Going through c_str() cuts
            // the text at the first null: four letters stored in 10 bytes give five characters
            // here and four in the end. A value stored without a null is closed by the inner
            // wstring.
            old = std::wstring(buf, size / sizeof(wchar_t)).c_str();
        }
        old_.emplace_back(name, old);
        EXPECT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  0);
        RegCloseKey(key);
    }

    // Value name and its former content; nullopt means there was none, which the destructor
    // answers by deleting the value.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> old_;
};

// The test shell as a child process: its log on standard output, the page's calls on standard
// input, their replies and the events on standard error.
class ShellProcess {
  public:
    // Sets up three pipes, starts the program with them as its standard handles, and gives each
    // output pipe a thread that collects its text. If the start fails, no threads run and
    // started() stays false.
    explicit ShellProcess(const fs::path& program) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE in_read, out_write, err_write;
        CreatePipe(&in_read, &in_write_, &inherit, 0);
        CreatePipe(&out_read_, &out_write, &inherit, 0);
        CreatePipe(&err_read_, &err_write, &inherit, 0);
        // The pipes were created inheritable at both ends. The test's own ends are taken out
        // again, or the child would hold copies of them and keep its own pipes open.
        SetHandleInformation(in_write_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_read_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_read;
        si.hStdOutput = out_write;
        si.hStdError = err_write;
        // Quoted because the path may contain spaces, and held in a string of its own because
        // CreateProcessW may write into the command line it is given.
        std::wstring command = L"\"" + program.wstring() + L"\"";
        started_ = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, program.parent_path().c_str(), &si, &pi_) != 0;
        // The child has its own copies now. If the test kept these write ends open, the pumps
        // would never see the pipes close when the child ends.
        CloseHandle(in_read);
        CloseHandle(out_write);
        CloseHandle(err_write);
        if (started_) {
            out_thread_ = std::thread([this] { pump(out_read_, out_); });
            err_thread_ = std::thread([this] { pump(err_read_, err_); });
        }
    }

    // The order matters: the process ends first, then the pumps are told to stop and joined, and
    // the read handles close last because the pumps use them until then. If the program has
    // already exited, TerminateProcess merely fails.
    ~ShellProcess() {
        if (started_) {
            TerminateProcess(pi_.hProcess, 1);
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        stop_pumps_ = true;  // what is already in the pipes is still read
        CloseHandle(in_write_);
        if (out_thread_.joinable()) {
            out_thread_.join();
        }
        if (err_thread_.joinable()) {
            err_thread_.join();
        }
        CloseHandle(out_read_);
        CloseHandle(err_read_);
    }

    bool started() const { return started_; }

    // Returns a copy made under the lock, since the pump thread may be appending at that moment.
    std::string log() {
        std::lock_guard g(m_);
        return out_;
    }
    std::string errors() {
        std::lock_guard g(m_);
        return err_;
    }

    // Searches the log from its beginning, so a text written before the call counts as well and
    // the wait ends at once.
    bool wait_for_log(const std::string& text, milliseconds timeout) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
    }

    // One call as the page makes it; the reply's JSON, or a discarded value on time-out.
    json call(const std::string& cmd, const json& args = json::object(),
              milliseconds timeout = 30s) {
        // Ids start at 1 and are not reused, so a late reply to a call that timed out is not taken
        // for the answer to a newer one. The counter has no lock: calls have to come from one
        // thread at a time.
        const int id = ++next_id_;
        // dump() escapes line breaks inside strings, so a call is one line and the final newline
        // marks its end.
        const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
        DWORD written = 0;
        if (!WriteFile(in_write_, line.data(), static_cast<DWORD>(line.size()), &written,
                       nullptr)) {
            return json(json::value_t::discarded);
        }
        const std::string marker = "qwisp-test-shell reply ";
        std::unique_lock lock(m_);
        json found(json::value_t::discarded);
        // Looks through the whole collected text again at each wake-up, because a reply can arrive
        // in several pieces and other lines can stand between the replies.
        cv_.wait_for(lock, timeout, [&] {
            for (size_t at = err_.find(marker); at != std::string::npos;
                 at = err_.find(marker, at + 1)) {
                const size_t start = at + marker.size();
                const size_t end = err_.find('\n', start);
                // The line has not fully arrived; the wait goes on until a pump adds the rest.
                if (end == std::string::npos) {
                    break;
                }
                // Parsing without exceptions turns a malformed line into a discarded value, which
                // is_object() rejects. An object without an id yields -1, which no call uses.
                json reply = json::parse(err_.substr(start, end - start), nullptr, false);
                if (reply.is_object() && reply.value("id", -1) == id) {
                    found = reply;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Closes the window as its close button does.
    bool close_window() {
        struct Find {
            DWORD pid;
            HWND found = nullptr;
        } find{pi_.dwProcessId};
        // Windows are visited until the callback returns FALSE, so this finds the first visible
        // top-level window of the process; invisible ones are passed over.
        EnumWindows(
            [](HWND w, LPARAM p) -> BOOL {
                auto* f = reinterpret_cast<Find*>(p);
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                if (pid == f->pid && IsWindowVisible(w)) {
                    f->found = w;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&find));
        // The message is posted, not sent: true means it was queued, and wait_exit() has to show
        // that the program acted on it.
        return find.found != nullptr && PostMessageW(find.found, WM_CLOSE, 0, 0);
    }

    // nullopt means the process was still running at the timeout. The exit code is read after the
    // wait succeeds, so the code for a running process is not mistaken for a result.
    std::optional<DWORD> wait_exit(milliseconds timeout) {
        if (WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(timeout.count())) !=
            WAIT_OBJECT_0) {
            return std::nullopt;
        }
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

  private:
    // Polls rather than blocking in ReadFile: a process that inherited the pipe from the shell
    // could keep it open after the shell ended, and a blocked read would then never return.
    void pump(HANDLE from, std::string& into) {
        char buf[4096];
        for (;;) {
            DWORD available = 0, n = 0;
            // Without a buffer this call takes nothing out of the pipe and just reports how many
            // bytes are waiting.
            if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) {
                return;  // the writing end is closed
            }
            if (available == 0) {
                if (stop_pumps_) {
                    return;
                }
                Sleep(10);
                continue;
            }
            // Asks for no more than is already there, so ReadFile returns at once. With 10000
            // bytes waiting the rounds read 4096, 4096 and 1808.
            const DWORD want = available < sizeof buf ? available : DWORD{sizeof buf};
            if (!ReadFile(from, buf, want, &n, nullptr) || n == 0) {
                return;
            }
            {
                // Held for the append alone, so readers of the text are not kept waiting while the
                // pump sleeps or reads.
                std::lock_guard g(m_);
                into.append(buf, n);
            }
            // Both pumps share one condition variable, so a waiter may be woken by the other
            // stream and has to test its own text again.
            cv_.notify_all();
        }
    }

    bool started_ = false;
    PROCESS_INFORMATION pi_{};
    HANDLE in_write_ = nullptr, out_read_ = nullptr, err_read_ = nullptr;
    // Guards out_ and err_, which the pump threads write and the test thread reads.
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, err_;
    std::thread out_thread_, err_thread_;
    // Atomic because the pumps read it without taking m_.
    std::atomic<bool> stop_pumps_{false};
    int next_id_ = 0;
};

// Gives one entry per line. A line that is not JSON becomes a discarded value instead of being
// dropped, so callers check is_object() first; a missing file gives an empty list.
std::vector<json> event_lines(const fs::path& file) {
    std::vector<json> out;
    std::istringstream in(slurp(file));
    for (std::string line; std::getline(in, line);) {
        out.push_back(json::parse(line, nullptr, false));
    }
    return out;
}

// Everything the running program and its peers share across the tests.
struct World {
    // Member order matters twice. The paths below are built from this one and from each other, so
    // it comes first. Destruction runs backwards: the program ends before the environment is
    // restored, the servers go, the registry values return and the directory is removed.
    testsupport::TempDir tmp;
    fs::path profile = tmp.path() / L"users" / L"Zo\u00eb \u00c6r\u00f8";
    fs::path local = profile / "AppData" / "Local";
    fs::path documents = profile / "Documents";
    fs::path data = local / "Dravex.qwisp";
    fs::path mods = local / "Dravex" / "Dravex.trek" / "current" / "mods";
    std::unique_ptr<ShellFolders> folders;
    // In this order they stand for the chat service, the receiver of the log upload, the host of
    // the speech model and the host of the update manifest.
    FakeHttpServer upstream, ingest, models, updates;
    std::string model_bytes;
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
    std::unique_ptr<ShellProcess> app;
    ModClient mod;
    // Set by the test that submits the wish and looked for by the upload test, which therefore has
    // to run after it.
    std::string wish_id;
};

World* world = nullptr;

class WindowsCore : public ::testing::Test {
  protected:
    // Prepares folders, files, servers, environment and credentials, and starts the program at the
    // very end: a child process gets its copy of the environment when it is created, and the mod
    // files must exist before the sync looks for them.
    static void SetUpTestSuite() {
        world = new World();
        World& w = *world;
        w.folders = std::make_unique<ShellFolders>(w.local, w.documents);
        spit(w.mods / "db.json", kGameDb);
        spit(w.mods / "other.zip", "PK\x03\x04 another mod");

        // The raw string needs the delimiter x because the reply itself contains a closing
        // parenthesis followed by a quote, which would end a plain one.
        w.upstream.route(
            "/v1/chat/completions",
            FakeResponse::text(200, R"x({"choices":[{"message":{"role":"assistant",)x"
                                    R"x("content":"spawn_vehicle('sports', 'red')"}}]})x"));
        w.ingest.route("/dravex-qwisp/ingest", FakeResponse::text(200, "{}"));
        w.model_bytes = slurp(beside_this_program(L"core-test-model.bin"));
        FakeResponse model = FakeResponse::text(200, w.model_bytes, "application/octet-stream");
        w.models.route("/ggml-base.en.bin", model);
        // Worked out from the model file itself, so the file can be replaced without changing a
        // constant here.
        const std::string digest =
            voice::model::file_sha256_hex(beside_this_program(L"core-test-model.bin")).value_or("");
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {"DRAVEX_QWISP_TEST_XAI_URL", w.upstream.url("/v1/chat/completions")},
                 {"DRAVEX_QWISP_TEST_MODEL_URL", w.models.url("/ggml-base.en.bin")},
                 {"DRAVEX_QWISP_TEST_MODEL_SHA256", digest},
                 {"DRAVEX_QWISP_TEST_UPDATE_URL", w.updates.url("/latest.json")}}) {
            w.env.push_back(std::make_unique<testsupport::ScopedEnv>(name, value));
        }
        // The real folders and the real credential store, not the tests' stand-ins.
        for (const char* name : {"DRAVEX_QWISP_APP_DATA_DIR", "DRAVEX_QWISP_TEST_KEYRING",
                                 "DRAVEX_QWISP_TEST_DEVICE_TOKEN", "DRAVEX_QWISP_VOICE_STUB",
                                 "DRAVEX_QWISP_TEST_PROCESS_RUNNING"}) {
            w.env.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
        }
        // Credentials outlive the process, so those of an earlier run would make the first "is a
        // key configured" check answer true. Having nothing to delete is no error here.
        for (const wchar_t* target : {L"xai_api_key.dravex-qwisp", L"device_token.dravex-qwisp"}) {
            CredDeleteW(target, CRED_TYPE_GENERIC, 0);
        }
        w.app = std::make_unique<ShellProcess>(beside_this_program(L"qwisp_test_shell.exe"));
    }

    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }

    // A fatal failure in SetUp skips the test body, so a program that did not start is reported at
    // once instead of through a series of timeouts.
    void SetUp() override { ASSERT_TRUE(world->app->started()) << "the test shell did not start"; }

    // gtest builds a new fixture object for each test, after SetUpTestSuite has run, so the
    // pointer is set by the time it is dereferenced.
    World& w = *world;
};

TEST_F(WindowsCore, StartsServesAndSyncsTheModIntoTheUsersFolders) {
    ASSERT_TRUE(w.app->wait_for_log("Loopback server listening on http://127.0.0.1:8765", 60s))
        << w.app->log() << w.app->errors();
    ASSERT_TRUE(w.mod.wait_until_serving(10s));
    EXPECT_EQ(w.mod.get("/health").status, 200);

    // The files are compared after this line shows up in the log, since the server can be
    // answering before the sync is through.
    ASSERT_TRUE(w.app->wait_for_log("Bundled mod sync from", 60s)) << w.app->log();
    EXPECT_NE(w.app->log().find("zip_copied=true db_activated=true"), std::string::npos)
        << w.app->log();
    EXPECT_EQ(slurp(w.mods / "sceneWright.zip"),
              slurp(beside_this_program(L"resources") / "sceneWright.zip"));
    EXPECT_EQ(slurp(w.mods / "db.json"), kGameDbActivated);
    EXPECT_EQ(slurp(w.mods / "db.json.bak-qwisp"), kGameDb) << "the backup is the game's own";
    EXPECT_EQ(slurp(w.mods / "other.zip"), "PK\x03\x04 another mod");
    // The program's own folder is the user's too.
    EXPECT_TRUE(fs::exists(w.data / "logs" / "dravex-qwisp.log"))
        << "no log under " << support::path_to_utf8(w.data);
}

TEST_F(WindowsCore, KeepsTheKeysInTheCredentialStore) {
    // False at first because the suite's setup deleted the stored credential.
    EXPECT_EQ(w.app->call("get_api_key_configured").value("value", json()), false);
    const json saved = w.app->call("save_api_key", {{"key", kApiKey}});
    ASSERT_EQ(saved.value("ok", false), true) << saved.dump();
    EXPECT_EQ(w.app->call("get_api_key_configured").value("value", json()), true);
    ASSERT_EQ(w.app->call("save_device_token", {{"token", kDeviceToken}}).value("ok", false), true);

    // Stored where Windows keeps credentials, as UTF-16 text.
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(L"xai_api_key.dravex-qwisp", CRED_TYPE_GENERIC, 0, &cred))
        << GetLastError();
    // The blob's size is in bytes, so half of it is the number of UTF-16 units. The text is copied
    // before CredFree releases the blob.
    const std::u16string stored(reinterpret_cast<const char16_t*>(cred->CredentialBlob),
                                cred->CredentialBlobSize / 2);
    CredFree(cred);
    EXPECT_EQ(support::from_utf16(stored), kApiKey);
}

TEST_F(WindowsCore, CarriesAWishThroughTheGame) {
    ASSERT_EQ(w.mod.heartbeat(true, true, "0.5.1").status, 200);
    const json ready = w.app->call("get_game_ready_status");
    ASSERT_EQ(ready.value("ok", false), true) << ready.dump();
    EXPECT_EQ(ready["value"].value("heartbeat_ever", false), true) << ready.dump();
    EXPECT_EQ(ready["value"].value("heartbeat_fresh", false), true) << ready.dump();

    const json submitted =
        w.app->call("submit_desktop_prompt", {{"prompt", "  spawn a red sports car  "}});
    ASSERT_EQ(submitted.value("ok", false), true) << submitted.dump();
    const HttpReply pending = w.mod.pending();
    ASSERT_EQ(pending.status, 200);
    // The id is taken from the reply and put into the expected value, so the comparison pins the
    // other fields and the absence of further ones. The prompt arrives without the spaces it was
    // submitted with.
    w.wish_id = pending.json().value("id", "");
    EXPECT_EQ(
        pending.json(),
        json({{"id", w.wish_id}, {"prompt", "spawn a red sports car"}, {"source", "desktop"}}));
    // Adds the fields that identify the wish to a stage or outcome report. The body is taken by
    // value, so each report starts from its own fields.
    const auto report = [&](json body) {
        body["id"] = w.wish_id;
        body["prompt"] = "spawn a red sports car";
        body["source"] = "desktop";
        return body;
    };
    ASSERT_EQ(w.mod.claim(w.wish_id).status, 200);
    ASSERT_EQ(w.mod.progress(report({{"stage", "planning"}})).status, 200);
    ASSERT_EQ(w.mod
                  .progress(report({{"stage", "running"},
                                    {"step_index", 1},
                                    {"step_total", 1},
                                    {"step_name", "Spawning the car"}}))
                  .status,
              200);
    const json active = w.app->call("get_active_prompt_progress");
    EXPECT_EQ(active["value"].value("stage", ""), "running") << active.dump();

    // The call goes upstream with the key from the credential store, which the mod never sees.
    const json call = {{"model", "grok-test"},
                       {"messages", {{{"role", "user"}, {"content", "spawn a red sports car"}}}}};
    const HttpReply relayed = w.mod.chat(call);
    ASSERT_EQ(relayed.status, 200) << relayed.body;
    EXPECT_EQ(relayed.json()["choices"][0]["message"]["content"], "spawn_vehicle('sports', 'red')");
    // A count of exactly one relies on no earlier test having sent a chat call through the shared
    // program.
    ASSERT_EQ(w.upstream.request_count(), 1u);
    EXPECT_EQ(w.upstream.requests().front().header("Authorization"), "Bearer " + kApiKey);

    ASSERT_EQ(w.mod.outcome(report({{"success", true}, {"message", "Spawned it"}})).status, 200);
    const json done = w.mod.active_progress().json();
    EXPECT_EQ(done.value("stage", ""), "finished");
    EXPECT_EQ(done["success"], true);

    // Collects the wish's own entries in the order of the file and passes over other prompts and
    // broken lines. Just the first and the last are pinned, so steps in between may change.
    std::vector<std::string> road;
    for (const json& e : event_lines(w.data / "prompts.jsonl")) {
        if (e.is_object() && e.value("prompt_id", "") == w.wish_id) {
            road.push_back(e.value("outcome", "") + " " + e.value("source", ""));
        }
    }
    ASSERT_FALSE(road.empty());
    EXPECT_EQ(road.front(), "submitted desktop");
    EXPECT_EQ(road.back(), "stage_finished desktop");
}

TEST_F(WindowsCore, UploadsTheEventLogWithoutTheSecrets) {
    ASSERT_EQ(
        w.app->call("set_log_upload_endpoint", {{"endpoint", w.ingest.url("/dravex-qwisp/ingest")}})
            .value("ok", false),
        true);
    ASSERT_EQ(w.app->call("set_log_upload_enabled", {{"enabled", true}}).value("ok", false), true);
    ASSERT_EQ(w.app->call("save_device_name", {{"name", "Zo\u00eb's PC"}}).value("ok", false),
              true);
    // Asks for the upload now instead of waiting for one; it gets 60 s where calls normally have
    // 30.
    const json flushed = w.app->call("flush_log_upload", json::object(), 60s);
    ASSERT_EQ(flushed.value("ok", false), true) << flushed.dump();
    ASSERT_GE(w.ingest.request_count(), 1u) << w.app->log();
    // The bodies are joined because the log may come in several requests. The device token is
    // expected in the header, which is not part of this text, so finding it here would mean it was
    // in the log.
    std::string sent;
    for (const auto& r : w.ingest.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer " + kDeviceToken);
        sent += r.body;
    }
    EXPECT_NE(sent.find(w.wish_id), std::string::npos) << sent;
    EXPECT_NE(sent.find("spawn a red sports car"), std::string::npos);
    EXPECT_EQ(sent.find(kApiKey), std::string::npos);
    EXPECT_EQ(sent.find(kDeviceToken), std::string::npos);
}

TEST_F(WindowsCore, HearsASpokenWishThroughTheMicrophone) {
    // The test microphone writes what it hands the program to this file, a path on the machine
    // outside wine, seen here through wine's drive Z:.
    const char* tap = std::getenv("QWISP_TEST_MIC_TAP");
    ASSERT_NE(tap, nullptr) << "QWISP_TEST_MIC_TAP is set by the ctest entry";
    // The first press fetches the speech model while it thinks.
    ASSERT_EQ(testsupport::speak_from_game(w.mod, true, fs::path("Z:" + std::string(tap)), 180s)
                  .value("phase", ""),
              "idle")
        << w.mod.voice_state().body << w.app->log();
    HttpReply result;
    EXPECT_TRUE(eventually(
        [&] {
            // A body of "null" means there is no text yet. The reply that ends the wait is kept
            // outside the lambda and compared below, so it is not fetched a second time.
            result = w.mod.voice_result();
            return result.body != "null";
        },
        120s))
        << w.app->log();
    EXPECT_EQ(result.json(), json({{"text", "spawn a red sports car"}})) << w.app->log();
    // One request shows that the model was fetched once; the file saved must match the served
    // bytes exactly.
    EXPECT_EQ(w.models.request_count(), 1u);
    EXPECT_EQ(slurp(w.data / "models" / "ggml-base.en.bin"), w.model_bytes);
}

TEST_F(WindowsCore, OffersANewerVersionForWindows) {
    const json manifest = {
        {"version", "99.0.0"},
        {"notes", "Bigger wishes"},
        {"pub_date", "2026-03-01T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", w.updates.url("/wrong.sh")}, {"signature", "x"}}},
          {"windows-x86_64", {{"url", w.updates.url("/setup.exe")}, {"signature", "x"}}}}}};
    // The route is added here, so the update server has no manifest to give during the earlier
    // tests.
    w.updates.route("/latest.json", FakeResponse::text(200, manifest.dump()));
    const json offered = w.app->call("plugin:updater|check");
    // The program renames the manifest's fields: pub_date comes back as date and notes as body.
    EXPECT_EQ(
        offered.value("value", json()),
        json({{"version", "99.0.0"}, {"date", "2026-03-01T12:00:00Z"}, {"body", "Bigger wishes"}}))
        << offered.dump();
}

// Has to stay last, because it ends the program the other tests share. Exit code 0 means it closed
// by itself: the destructor's TerminateProcess would have left 1, and a timeout gives nullopt,
// which does not equal 0 either.
TEST_F(WindowsCore, ClosesWhenItsWindowCloses) {
    ASSERT_TRUE(w.app->close_window());
    EXPECT_EQ(w.app->wait_exit(60s), 0u) << w.app->log() << w.app->errors();
}

}  // namespace
