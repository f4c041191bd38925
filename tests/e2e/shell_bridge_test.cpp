// The page bridge of the real window shell, driven by a test page (shell_probe) under Xvfb:
// answers and refusals, events, foreign loads, the self-updater and restart; and, the probe being
// the program, the modules' hooks into each other (readiness, the uploader's wake-ups).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/fake_http_server.h"
#include "support/mod_client.h"
#include "support/qwisp_process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::QwispProcess;

namespace {

std::string fixture(const std::string& name) {
    return platform::read_file(std::string(QWISP_SOURCE_DIR) + "/tests/fixtures/updater/" + name)
        .value();
}

// The same bytes are served whichever signature the manifest carries, so accepting or refusing an
// update depends on the signature and key alone.
FakeResponse installer() {
    return FakeResponse::text(200, fixture("installer.sh"), "application/octet-stream");
}

// An update manifest for 0.2.655 whose installer carries the given signature.
FakeResponse manifest(const FakeHttpServer& server, const std::string& signature_fixture) {
    // The version is one above the 0.2.654 that the probe reports, so a check finds an update. The
    // installer address leads back to the same fake server.
    const json m = {
        {"version", "0.2.655"},
        {"notes", "Bigger wishes"},
        {"pub_date", "2026-03-01T12:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", server.url("/installer.sh")}, {"signature", fixture(signature_fixture)}}}}}};
    return FakeResponse::text(200, m.dump());
}

void publish_update(FakeHttpServer& server, const std::string& signature_fixture) {
    server.route("/installer.sh", installer());
    server.route("/latest.json", manifest(server, signature_fixture));
}

// Writes the script beside the data folder and passes its path to the probe. The data folder sits
// at a known place under root, so a test can look for logs and marks there afterwards. The write
// is checked with EXPECT because gtest's ASSERT macros need a function returning void.
QwispProcess start_probe(const fs::path& root, const std::string& script,
                         std::vector<std::pair<std::string, std::string>> env = {}) {
    const fs::path file = root / "probe.js";
    EXPECT_TRUE(platform::write_file(file, script).ok());
    return QwispProcess({.data_dir = root / "data",
                         .env = std::move(env),
                         .binary = fs::path(QWISP_BINARY_DIR) / "shell_probe",
                         .args = {file.string()}});
}

// Waits for the given number of reports on stdout and returns the last of them, so count 2 means
// the second report. On a timeout it records a failure and returns a null value; callers that go
// on to index the report check is_object() first.
json probe_report(QwispProcess& app, int count = 1) {
    if (!app.wait_for_stdout("PROBE ", 40s, count)) {
        ADD_FAILURE() << "no report\n" << app.stdout_text() << app.stderr_text();
        return json();
    }
    const std::string out = app.stdout_text();
    size_t at = std::string::npos;
    for (int i = 0; i < count; ++i) {
        // The first search starts at 0, later ones just past the previous match; otherwise the
        // same report would be found again.
        at = out.find("PROBE ", at == std::string::npos ? 0 : at + 1);
    }
    const size_t end = out.find('\n', at);
    // The marker is six characters long, so the line PROBE {"run":2} leaves {"run":2} for the
    // parser.
    return json::parse(out.substr(at + 6, end - at - 6));
}

// A completed connect proves that something is listening; no request is sent. If the socket can't
// be created, connect fails on the bad descriptor and the answer is false.
bool port_serves(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Put in front of the test scripts. settle turns a refusal into an ordinary value, {err: text}, so
// one refused call doesn't end the script at its await and the test can compare the exact words.
const char* kSettle = R"JS(
import { invoke, invokeAll, listen } from './bridge.js';
const settle = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
)JS";

}  // namespace

// The script gathers its answers in one object, reports them, and then asks for a foreign page.
// The navigation comes last because the outcome is judged from the log and the server's requests,
// not from the report.
TEST(ShellBridge, AnswersRefusalsEventsAndNothingForeign) {
    testsupport::TempDir tmp;
    FakeHttpServer server;  // stands for any foreign site and for the update host
    // Signed with a different key from the key_a.pub given to the program below: the check finds
    // the update, but the install must refuse it.
    publish_update(server, "installer.sh.b.minisig");
    const std::string foreign = server.base_url();
    // The fake server's address is known at run time only, so it is spliced into the script.
    // Within the script, the voice-phase listener is added before the emit and the
    // policy-violation listener before the frame is attached; in the other order the events could
    // pass unheard.
    const std::string script = std::string(kSettle) + R"JS(
const FOREIGN = ')JS" + foreign +
                               R"JS(';
const r = {};
const mh = window.webkit && window.webkit.messageHandlers;
r.handlerVisible = !!(mh && mh.qwisp);
r.unknown = await settle(invoke('no_such_command'));
r.otherCase = await settle(invoke('Get_mod_setup_notice'));
r.exit = await settle(invoke('plugin:process|exit', { code: 3 }));
r.hotkey = await settle(invoke('plugin:global-shortcut|register', { shortcut: 'F9' }));
r.log = await settle(invoke('plugin:log|log', { level: 3, message: 'x' }));
r.openPath = await settle(invoke('plugin:opener|open_path', { path: '/etc' }));
r.openFile = await settle(invoke('plugin:opener|open_url', { url: 'file:///etc/passwd' }));
r.menu = await settle(invoke('plugin:menu|new'));
r.version = await settle(invoke('plugin:app|version'));
r.title = await settle(invoke('plugin:window|title'));
r.listen = await settle(invoke('plugin:event|listen', { event: 'voice-phase' }));
r.notice = await settle(invoke('get_mod_setup_notice'));
r.list = await Promise.all(invokeAll([
  ['get_mod_setup_notice'], ['no_such_command'], ['plugin:process|exit', { code: 3 }],
]).map(settle));
const heard = new Promise((resolve) => listen('voice-phase', resolve));
await invoke('plugin:event|emit', { event: 'voice-phase', payload: 'listening' });
r.event = await heard;
r.check = await settle(invoke('plugin:updater|check'));
r.install = await settle(invoke('plugin:updater|download_and_install'));
const frameRefused = new Promise((resolve) => {
  document.addEventListener('securitypolicyviolation', (e) => {
    if (e.effectiveDirective === 'frame-src') resolve(e.blockedURI);
  });
});
const frame = document.createElement('iframe');
frame.src = FOREIGN + '/frame';
document.body.appendChild(frame);
r.popupBlocked = window.open(FOREIGN + '/popup') === null;
r.fetch = await settle(fetch(FOREIGN + '/fetch').then(() => 'fetched'));
r.frame = await frameRefused;
await invoke('probe_report', r);
location.href = FOREIGN + '/navigate';
)JS";
    auto app = start_probe(tmp.path(), script,
                           {{"DRAVEX_QWISP_TEST_UPDATE_URL", server.url("/latest.json")},
                            {"DRAVEX_QWISP_TEST_UPDATE_PUBKEY", fixture("key_a.pub")}});
    const json r = probe_report(app);
    ASSERT_TRUE(r.is_object());

    EXPECT_EQ(r["handlerVisible"], false);  // the page's own world never sees the handler
    EXPECT_EQ(r["unknown"], json({{"err", "Command no_such_command not found"}}));
    EXPECT_EQ(r["otherCase"], json({{"err", "Command Get_mod_setup_notice not found"}}));
    // These four are compared by the start and end of their text, which keeps the loop independent
    // of the command name. The full wording is pinned once, for exit, below.
    for (const char* key : {"exit", "hotkey", "log", "openPath"}) {
        ASSERT_TRUE(r[key].contains("err")) << key << " " << r[key];
        EXPECT_EQ(r[key]["err"].get<std::string>().rfind("Command plugin:", 0), 0u) << key;
        EXPECT_NE(r[key]["err"].get<std::string>().find(" not allowed by ACL"), std::string::npos);
    }
    EXPECT_EQ(r["exit"]["err"], "Command plugin:process|exit not allowed by ACL");
    // A different refusal from the ones above: the message names the address, not the command, so
    // opening addresses is permitted as such and this one is turned down.
    EXPECT_EQ(r["openFile"], json({{"err", "Not allowed to open url file:///etc/passwd"}}));
    EXPECT_EQ(r["menu"], json({{"err", "plugin:menu|new is not available in this shell"}}));
    EXPECT_EQ(r["version"], json({{"ok", "0.2.654"}}));
    EXPECT_EQ(r["title"], json({{"ok", "Qwisp"}}));
    // The listener's id may be any number, so its type is checked and not its value.
    EXPECT_TRUE(r["listen"]["ok"].is_number()) << r["listen"];
    EXPECT_TRUE(r["notice"].contains("ok")) << r["notice"];  // own commands pass unchecked
    // Calls sent together in one message are answered each as if sent alone.
    EXPECT_EQ(r["list"], json::array({r["notice"], r["unknown"], r["exit"]})) << r["list"];
    EXPECT_EQ(r["event"], "listening");

    // The manifest's pub_date and notes reach the page under the names date and body.
    EXPECT_EQ(r["check"], json({{"ok",
                                 {{"version", "0.2.655"},
                                  {"date", "2026-03-01T12:00:00Z"},
                                  {"body", "Bigger wishes"}}}}));
    // The check just accepted this same manifest, so the signature is judged at install time.
    EXPECT_EQ(
        r["install"],
        json({{"err",
               "the update's signature is not valid: the signature was made with another key"}}));
    // This is the mark that the next test waits for after a valid update; here the refused
    // installer must not have left it.
    EXPECT_FALSE(fs::exists(tmp.path() / "data" / "installer-ran"));

    EXPECT_EQ(r["popupBlocked"], true);
    EXPECT_TRUE(r["fetch"].contains("err")) << r["fetch"];
    // Only the start is compared, so the test holds whether or not the browser includes the path
    // in the blocked address.
    EXPECT_EQ(r["frame"].get<std::string>().rfind(foreign, 0), 0u) << r["frame"];
    // The navigation the page asked for last is refused before any request leaves: the log says
    // so once it is decided.
    const fs::path log = tmp.path() / "data" / "logs" / "dravex-qwisp.log";
    const std::string refused_line = "refused to load " + foreign + "/navigate";
    bool refused = false;
    // Polls for about 20 seconds, 400 times 50 ms. The file may not be there yet, in which case it
    // reads as empty and the loop goes on.
    for (int i = 0; i < 400 && !refused; ++i) {
        refused = platform::read_file(log).value_or("").find(refused_line) != std::string::npos;
        if (!refused) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_TRUE(refused) << "never logged: " << refused_line;
    // The server also plays the foreign site, so its request list is the proof: /frame, /popup,
    // /fetch or /navigate in it would mean that a blocked load got out.
    for (const auto& request : server.requests()) {
        const std::string path = request.path();
        EXPECT_TRUE(path == "/latest.json" || path == "/installer.sh") << "foreign load: " << path;
    }
    ASSERT_TRUE(app.close_window()) << "the page navigated away or the window is gone";
    EXPECT_EQ(app.wait_exit(20s), 0);
}

// The counterpart of the refused install above: here the signature fits the key. The script
// reports once before installing, and its second report must not appear, because the program ends
// while the install call is still waiting.
TEST(ShellBridge, VerifiedUpdateStartsTheInstallerAndEndsTheProcess) {
    testsupport::TempDir tmp;
    FakeHttpServer server;
    publish_update(server, "installer.sh.a.minisig");
    const std::string script = std::string(kSettle) + R"JS(
const found = await settle(invoke('plugin:updater|check'));
await invoke('probe_report', { found });
const installed = await settle(invoke('plugin:updater|download_and_install'));
await invoke('probe_report', { installed });
)JS";
    auto app = start_probe(tmp.path(), script,
                           {{"DRAVEX_QWISP_TEST_UPDATE_URL", server.url("/latest.json")},
                            {"DRAVEX_QWISP_TEST_UPDATE_PUBKEY", fixture("key_a.pub")}});
    EXPECT_EQ(probe_report(app)["found"]["ok"]["version"], "0.2.655");
    // The window isn't closed by the test; the program has to end by itself, with code 0, once the
    // installer is started.
    EXPECT_EQ(app.wait_exit(30s), 0) << app.stdout_text() << app.stderr_text();
    const fs::path mark = tmp.path() / "data" / "installer-ran";
    // The installer may still be running when the program has gone, so its mark gets up to 5
    // seconds to appear.
    for (int i = 0; i < 50 && !fs::exists(mark); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_EQ(app.stdout_text().find("\"installed\""), std::string::npos);  // no answer came
}

// The same script runs in both instances. probe_run tells them apart: on run 1 it asks for the
// restart, and later it reports. Without that branch each new instance would restart again.
TEST(ShellBridge, RestartBringsUpANewInstanceServingTheLoopbackPort) {
    testsupport::TempDir tmp;
    const std::string script = std::string(kSettle) + R"JS(
const run = await invoke('probe_run');
if (run === 1) {
  await invoke('plugin:process|restart');
} else {
  await invoke('probe_report', { run });
}
)JS";
    auto app = start_probe(tmp.path(), script);
    EXPECT_EQ(probe_report(app)["run"], 2) << app.stdout_text();
    // The count of 2 asks for the second such line; the first one came from the instance that was
    // replaced.
    ASSERT_TRUE(app.wait_for_stdout("Loopback server listening on http://127.0.0.1:8765", 20s, 2))
        << app.stdout_text();
    EXPECT_TRUE(port_serves(8765));
    // This message would mean that the new instance tried to bind before the old one had let go of
    // the port.
    EXPECT_EQ(app.stdout_text().find("Address already in use"), std::string::npos);
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);
}

// The shell's update errors, mapped by the page's own table, give the words of their cause.
TEST(ShellBridge, UpdateFailuresReachThePageInTheWordsOfTheirCause) {
    // Runs the program twice. The first run meets five failures in a fixed order, set by the two
    // answer queues below; the second meets an address where nothing listens.
    testsupport::TempDir tmp;
    FakeHttpServer server;
    FakeResponse reset;
    reset.reset = true;
    FakeResponse not_json = FakeResponse::text(200, "{not json");
    FakeResponse no_platform = FakeResponse::text(200, R"({"version":"0.2.655","platforms":{}})");
    // A fresh connection for the reset: on a reused one the client would quietly retry.
    not_json.close = no_platform.close = true;
    // Three checks use up the first three answers: broken JSON, no entry for this platform, and a
    // reset connection. The manifest at the end stays for both installs.
    std::vector<FakeResponse> manifests = {not_json, no_platform, reset,
                                           manifest(server, "installer.sh.b.minisig")};
    FakeResponse cut = installer();
    cut.cut_after = 10;
    // The first install gets a download that breaks off, the second a whole one. That second one
    // gets as far as the signature, which doesn't fit the key.
    std::vector<FakeResponse> installers = {cut, installer()};
    std::mutex m;
    server.set_handler([&](const testsupport::FakeRequest& request) {
        // The queues are changed while answering, so overlapping requests must take turns.
        std::lock_guard g(m);
        // Any path other than the manifest's counts as an installer request.
        auto& queue = request.path() == "/latest.json" ? manifests : installers;
        FakeResponse next = queue.front();
        // The last answer is kept and repeated, so the queue can't run empty however often the
        // program asks.
        if (queue.size() > 1) {
            queue.erase(queue.begin());
        }
        return next;
    });
    const std::string script = std::string(kSettle) + R"JS(
import { updateErrorText } from './mappings.js';
const shown = (kind, call) =>
  invoke(call).then(() => 'no error', (err) => `${updateErrorText(kind, err)} <- ${err}`);
const r = [];
if (await invoke('probe_run') === 1) {
  r.push(await shown('check', 'plugin:updater|check'));
  r.push(await shown('check', 'plugin:updater|check'));
  r.push(await shown('check', 'plugin:updater|check'));
  r.push(await shown('install', 'plugin:updater|download_and_install'));
  r.push(await shown('install', 'plugin:updater|download_and_install'));
} else {
  r.push(await shown('check', 'plugin:updater|check'));
}
await invoke('probe_report', { texts: r });
)JS";
    // Cuts off the raw error that the script adds after the arrow. It stays in the report so that
    // a failed comparison can print it. A text without an arrow, such as "no error", is kept
    // whole, because find then returns npos.
    auto page_texts = [](const json& report) {
        std::vector<std::string> out;
        for (const auto& line : report["texts"]) {
            const std::string text = line.get<std::string>();
            out.push_back(text.substr(0, text.find(" <- ")));
        }
        return out;
    };
    // Expected twice: unparsable JSON and a manifest lacking this platform give the page the same
    // words.
    const std::string bad_info =
        "Update check failed (bad update info from the server). Try again later.";
    const std::string unreachable =
        "Could not reach the update server. Check your connection and try again.";
    {
        // The enclosing block ends this program before the next one starts; both use the same data
        // folder and the fixed loopback port.
        auto app = start_probe(tmp.path(), script,
                               {{"DRAVEX_QWISP_TEST_UPDATE_URL", server.url("/latest.json")},
                                {"DRAVEX_QWISP_TEST_UPDATE_PUBKEY", fixture("key_a.pub")}});
        const json r = probe_report(app);
        EXPECT_EQ(page_texts(r),
                  (std::vector<std::string>{
                      bad_info, bad_info, unreachable,
                      "Update download didn't finish. Check your connection and try again.",
                      "Update download failed (invalid or unsigned release)."}))
            << r;
        ASSERT_TRUE(app.close_window());
        EXPECT_EQ(app.wait_exit(20s), 0);
    }
    // The harness's default update address is a loopback port where nothing listens.
    auto app = start_probe(tmp.path(), script);
    const json r = probe_report(app);
    // One text, not five: in the same folder probe_run no longer answers 1, so the script takes
    // its short branch with a single check.
    EXPECT_EQ(page_texts(r), std::vector<std::string>{unreachable}) << r;
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);
}

// An exception in a command, in a task on the main loop, or from a removed working folder is
// logged once and answered as an error; the program carries on.
TEST(ShellBridge, FaultsInsideTheShellBecomeErrorsAndTheProgramCarriesOn) {
    // The order in the script matters. The working folder is removed before the two path calls, so
    // that resolve meets the missing folder. The pause of 200 ms gives the task on the main loop
    // time to fail before the last call asks whether the program still answers.
    testsupport::TempDir tmp;
    const std::string script = std::string(kSettle) + R"JS(
const r = {};
r.thrown = await settle(invoke('probe_throw'));
r.onMain = await settle(invoke('probe_throw_on_main'));
r.cwdRemoved = await settle(invoke('probe_remove_cwd'));
r.resolved = await settle(invoke('plugin:path|resolve', { paths: ['a', 'b'] }));
r.joined = await settle(invoke('plugin:path|join', { paths: ['a', 'b'] }));
await new Promise((resolve) => setTimeout(resolve, 200));
r.after = await settle(invoke('plugin:app|version'));
await invoke('probe_report', r);
)JS";
    auto app = start_probe(tmp.path(), script);
    const json r = probe_report(app);
    ASSERT_TRUE(r.is_object()) << app.stderr_text();
    EXPECT_EQ(r["thrown"],
              json({{"err", "command probe_throw failed: probe failure in a command"}}));
    // The command succeeds because it merely hands the task over. The task's failure has no caller
    // to go to and shows up in the log, which is checked below.
    EXPECT_EQ(r["onMain"], json({{"ok", nullptr}}));
    EXPECT_EQ(r["cwdRemoved"], json({{"ok", true}}));
    ASSERT_TRUE(r["resolved"].contains("err")) << r["resolved"];
    // Only the beginning is fixed; what follows describes the cause and isn't pinned here.
    EXPECT_TRUE(r["resolved"]["err"].get<std::string>().starts_with("cannot resolve the path: "))
        << r["resolved"];
    // Joining works on the text alone and needs no working folder, so it succeeds where resolve
    // fails.
    EXPECT_EQ(r["joined"], json({{"ok", "a/b"}}));
    EXPECT_EQ(r["after"], json({{"ok", "0.2.654"}}));
    ASSERT_TRUE(app.close_window());
    EXPECT_EQ(app.wait_exit(20s), 0);

    std::string log;
    // Reads the whole folder, so a line is counted whichever log file it landed in.
    for (const auto& entry : fs::directory_iterator(tmp.path() / "data" / "logs")) {
        log += platform::read_file(entry.path()).value_or("");
    }
    // Counts occurrences, not just presence, since a fault logged at two levels would otherwise go
    // unnoticed.
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("command probe_throw failed: probe failure in a command"), 1u) << log;
    EXPECT_EQ(count("a task on the main thread failed: probe failure on the main loop"), 1u) << log;
}

// The probe is the program itself: the modules' hooks into each other are in place. A wish in the
// game's hands keeps it ready long past the limits without one, up to their own.
TEST(ShellBridge, AWishInTheGameKeepsItReadyUpToTheLongerLimits) {
    // The script waits for the ready phase and then moves the program's clock instead of sleeping:
    // first 12 seconds, then 124 more, 136 in all. The phase is read after each jump.
    testsupport::TempDir tmp;
    QwispProcess app = start_probe(tmp.path(), std::string(kSettle) + R"JS(
const phase = async () => (await invoke('get_game_ready_status')).phase;
while (await phase() !== 'ready') {
  await new Promise((resolve) => setTimeout(resolve, 50));
}
await invoke('probe_advance_clock', { seconds: 12 });
const after12 = await phase();
await invoke('probe_advance_clock', { seconds: 124 });
const after136 = await phase();
await invoke('probe_report', { after12, after136 });
)JS",
                                   {{"DRAVEX_QWISP_TEST_PROCESS_RUNNING", "1"}});
    testsupport::ModClient mod;
    ASSERT_TRUE(mod.wait_until_serving(30s)) << app.stdout_text() << app.stderr_text();
    const auto queued = mod.submit("spawn a ramp");
    ASSERT_EQ(queued.status, 200) << queued.body;
    ASSERT_EQ(mod.claim(queued.json().value("id", "")).status, 200);
    // The heartbeat must come after the claim. It is what lets the script see the game as ready
    // and start moving the clock; sent earlier, the clock could jump before the wish was in the
    // game's hands.
    ASSERT_EQ(mod.heartbeat(true, true).status, 200);
    const json r = probe_report(app);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.value("after12", ""), "ready");
    // No further heartbeat is sent, so by now the silence has lasted 136 seconds and even a
    // claimed wish no longer keeps the game ready.
    EXPECT_EQ(r.value("after136", ""), "bridge_disconnected");
}

// A device token refused by the endpoint waits 15 minutes; a new one, saved in the window or
// handed over by the installer, is tried at once.
TEST(ShellBridge, ANewDeviceTokenAfterARefusalIsTriedAtOnce) {
    // Three tokens are tried in turn: one saved and refused, a second saved and refused, and a
    // third left in the provision folder and accepted. The clock isn't moved, so a token that had
    // to sit out the 15 minutes would leave the script waiting.
    testsupport::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const std::string refused = "token-refused-0001", saved = "token-saved-0002",
                      handed = "token-handed-0003";
    fs::create_directories(data / "provision");
    // Gives the uploader one event to send. With an empty log there would be nothing to upload and
    // no token would be tried.
    const auto written =
        platform::write_file(data / "prompts.jsonl", "{\"id\":\"e1\",\"message\":\"a wish\"}\n");
    ASSERT_TRUE(written.ok()) << written.error();
    FakeHttpServer ingest;
    ingest.set_handler([&](const FakeRequest& r) {
        // A request without the header gets an empty string, matches neither token and falls
        // through to the 401.
        const std::string auth = r.header("authorization").value_or("");
        if (auth == "Bearer " + handed) {
            return FakeResponse::text(200, "{}");
        }
        // Writing the file while this request is still being answered means the third token is in
        // place before the script can see the refusal and ask for the flush.
        if (auth == "Bearer " + saved) {
            // The installer runs again meanwhile.
            EXPECT_TRUE(
                platform::write_file(data / "provision" / "device-token.pending", handed).ok());
        }
        return FakeResponse::text(401, "{}");
    });
    // The endpoint's address is known at run time only, so it goes into the script together with
    // the two tokens. The script sets the endpoint and the device name before the first token, so
    // the upload has what it needs once that token is saved.
    const std::string script = std::string(kSettle) + "const ENDPOINT = '" + ingest.url("/ingest") +
                               "';\nconst REFUSED = '" + refused + "', SAVED = '" + saved + "';\n" +
                               R"JS(
const status = () => invoke('get_log_upload_status');
const until = async (ok) => {
  for (;;) {
    const s = await status();
    if (ok(s)) return s;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
};
await invoke('set_log_upload_endpoint', { endpoint: ENDPOINT });
await invoke('save_device_name', { name: 'Kid PC' });
await invoke('save_device_token', { token: REFUSED });
const first = (await until((s) => s.state === 'auth_rejected')).state;
await invoke('save_device_token', { token: SAVED });
const afterSave = (await status()).state;
await until((s) => s.state === 'auth_rejected');
await invoke('flush_log_upload');
const handed = await status();
await invoke('probe_report', { first, afterSave, afterHandOff: handed.state,
                               sent: handed.uploaded_total });
)JS";
    QwispProcess app = start_probe(tmp.path(), script);
    const json r = probe_report(app);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.value("first", ""), "auth_rejected");
    // Read straight after saving: idle instead of auth_rejected shows that a new token clears the
    // earlier refusal at once.
    EXPECT_EQ(r.value("afterSave", ""), "idle");
    EXPECT_EQ(r.value("afterHandOff", ""), "idle");
    // The one event counts once, for the accepted upload; the two refused attempts add nothing.
    EXPECT_EQ(r.value("sent", 0), 1);
    std::vector<std::string> tokens;
    for (const auto& req : ingest.requests()) {
        tokens.push_back(req.header("authorization").value_or(""));
    }
    // The saved token went out without a flush: the pass that its saving asked for.
    EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer " + refused, "Bearer " + saved,
                                                "Bearer " + handed}));
}
