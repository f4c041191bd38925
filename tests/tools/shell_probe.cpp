// The qwisp program, started by the same function, showing a test page instead of the product's:
// the page's real bridge module plus the script named on the command line. Black-box tests drive
// the program through it.
//
// Its own commands, before the product's: "probe_report" prints "PROBE <arguments as JSON>" on
// standard output; "probe_run" counts the starts of the program in the data folder (restarts
// included); "probe_throw" throws, and "probe_throw_on_main" has a task on the main loop throw;
// "probe_remove_cwd" moves into a new folder and removes it; "probe_advance_clock" {seconds}
// moves the program's clocks on as if that time had passed. The page's mappings.js is served too.
#include <brotli/encode.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <variant>

#include "commands/commands.h"
#include "lib/lib.h"
#include "platform/fs.h"
#include "settings/settings.h"
#include "support/clock.h"
#include "support/json_reader.h"

namespace {

std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                          in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}

bool probe_command(shell::AppHandle& app, const std::string& name, const std::string& args,
                   std::shared_ptr<shell::CommandReply> reply) {
    if (name == "probe_report") {
        std::printf("PROBE %s\n", args.c_str());
        std::fflush(stdout);
        reply->resolve("null");
        return true;
    }
    if (name == "probe_throw") {
        throw std::runtime_error("probe failure in a command");
    }
    if (name == "probe_throw_on_main") {
        app.run_on_main_thread([] { throw std::runtime_error("probe failure on the main loop"); });
        reply->resolve("null");
        return true;
    }
    if (name == "probe_remove_cwd") {
        char dir[] = "/tmp/qwisp-probe-cwd-XXXXXX";
        const bool ok = mkdtemp(dir) != nullptr && chdir(dir) == 0 && rmdir(dir) == 0;
        reply->resolve(ok ? "true" : "false");
        return true;
    }
    if (name == "probe_advance_clock") {
        auto parsed = support::json::parse(args);
        const auto* value = std::get_if<support::json::Value>(&parsed);
        const auto* seconds = value ? value->find("seconds") : nullptr;
        if (seconds == nullptr || seconds->kind != support::json::Kind::Integer) {
            reply->reject("seconds: a whole number");
            return true;
        }
        support::advance_system_clock(std::chrono::seconds(seconds->magnitude));
        reply->resolve("null");
        return true;
    }
    if (name == "probe_run") {
        const auto path = settings::app_data_dir() / "probe-runs";
        const int runs = std::stoi(platform::read_file(path).value_or("0")) + 1;
        (void)platform::write_file(path, std::to_string(runs));
        reply->resolve(std::to_string(runs));
        return true;
    }
    return lib::dispatch_command(app, name, args, std::move(reply));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shell_probe <page script>\n");
        return 2;
    }
    static const std::string index_raw =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title>"
        "<script type=\"module\" src=\"/assets/probe.js\"></script></head><body></body></html>";
    static const std::string bridge_raw =
        platform::read_file(std::string(QWISP_SOURCE_DIR) + "/page/src/bridge.js").value_or("");
    static const std::string mappings_raw =
        platform::read_file(std::string(QWISP_SOURCE_DIR) + "/page/src/mappings.js").value_or("");
    static const std::string script_raw = platform::read_file(argv[1]).value_or("");
    static const std::string index = brotli(index_raw), bridge = brotli(bridge_raw),
                             mappings = brotli(mappings_raw), script = brotli(script_raw);
    static shell::EmbeddedPage page;
    page.files = {
        {"/index.html", index, index_raw.size()},
        {"/assets/bridge.js", bridge, bridge_raw.size()},
        {"/assets/mappings.js", mappings, mappings_raw.size()},
        {"/assets/probe.js", script, script_raw.size()},
    };

    lib::run({&page, probe_command});
}
