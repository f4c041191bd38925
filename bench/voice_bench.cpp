// Release-to-transcript time of a 3 s recording against whisper.cpp's own encode and decode time
// on the same model, with the model kept loaded between presses and, for comparison, loaded and
// freed at every press, on a model with the published base English model's dimensions.
//
//     bench_voice_bench [rounds]
#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/cpu_count.h"
#include "platform/fs.h"
#include "speech_fixture.h"
#include "voice/model.h"
#include "voice/pipeline.h"
#include "voice/ptt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::kClipSeconds;
using bench::kDeviceRate;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double median() const {
        auto v = ms;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void print(const char* name) const {
        auto v = ms;
        std::sort(v.begin(), v.end());
        std::printf("  %-44s %8.1f / %8.1f / %8.1f ms\n", name, v.front(), median(), v.back());
    }
};

// whisper.cpp's own account of one run: the totals of its timing report.
std::string g_library_log;
void keep_log(ggml_log_level, const char* text, void*) {
    g_library_log += text;
}
void no_log(ggml_log_level, const char*, void*) {}

double reported_ms(const std::string& log, const std::string& what) {
    const size_t at = log.find(what + " time =");
    if (at == std::string::npos) {
        return 0;
    }
    return std::strtod(log.c_str() + log.find('=', at) + 1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
    const bench::SpeechModel made = bench::make_speech_model("qwisp-voice-bench");
    const fs::path& dir = made.dir;
    const fs::path& model = made.file;
    const std::string& sha256 = made.sha256;

    const std::vector<float> clip(kDeviceRate * kClipSeconds, 0.0f);
    const std::vector<float> clip_16k = *voice::pipeline::resample_to_16k(clip, kDeviceRate);

    // The program's path from the release of the key: the transcription task with the warm model.
    voice::ptt::PushToTalk ptt(bench::press_services());
    bench::PressOutcome app;
    auto press = [&] {
        voice::ptt::RecordingJob job;
        job.app = &app;
        job.samples = clip;
        job.sample_rate = kDeviceRate;
        const auto start = Clock::now();
        ptt.process_recording(std::move(job));
        app.wait_for_transcript();
        return ms_since(start);
    };

    // whisper.cpp alone on the same model, loaded once: the floor for a press. The program runs
    // it with flash attention off; the library's own default (on) is shown for comparison.
    whisper_context_params as_program = whisper_context_default_params();
    as_program.use_gpu = false;
    as_program.flash_attn = false;
    whisper_context_params library_default = whisper_context_default_params();
    library_default.use_gpu = false;
    whisper_log_set(no_log, nullptr);
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), as_program);
    whisper_context* ctx_flash = whisper_init_from_file_with_params(model.c_str(), library_default);
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.language = "en";
    params.print_progress = false;
    params.n_threads = static_cast<int>(voice::pipeline::speech_threads());  // as the program
    auto library_run = [&](whisper_context* c, Figures& full, Figures& own) {
        whisper_reset_timings(c);
        const auto start = Clock::now();
        whisper_full(c, params, clip_16k.data(), static_cast<int>(clip_16k.size()));
        full.add(ms_since(start));
        g_library_log.clear();
        whisper_log_set(keep_log, nullptr);
        whisper_print_timings(c);
        whisper_log_set(no_log, nullptr);
        double total = 0;
        for (const char* part : {"mel", "sample", "encode", "decode", "batchd", "prompt"}) {
            total += reported_ms(g_library_log, part);
        }
        own.add(total);
    };

    // A new copy of the model in its place: the warm model loads it at the next press, as at a
    // run's first press, which finds the digest check recorded.
    const fs::path copy = dir / "models" / "copy.bin";
    auto put_new_copy = [&] {
        fs::copy_file(model, copy, fs::copy_options::overwrite_existing);
        fs::rename(copy, model);
        if (!voice::model::open_checked(model, sha256).ok()) {
            std::fprintf(stderr, "the model copy did not check out\n");
            std::exit(1);
        }
    };
    // The layout walk that precedes every load.
    auto layout_check = [&] {
        const auto start = Clock::now();
        auto checked = voice::model::open_checked(model, sha256);
        if (!checked.ok()) {
            std::fprintf(stderr, "%s\n", checked.error().c_str());
            std::exit(1);
        }
        return ms_since(start);
    };

    // Interleaved, so that a busy moment of the machine falls on all of them alike.
    Figures first_press, warm, cold, library_full, library_own, load_only, flash_full, flash_own,
        layout;
    for (int r = 0; r < rounds; ++r) {
        library_run(ctx, library_full, library_own);
        put_new_copy();
        layout.add(layout_check());
        first_press.add(press());  // loads the model
        warm.add(press());
        library_run(ctx, library_full, library_own);
        warm.add(press());
        library_run(ctx_flash, flash_full, flash_own);
        // What every press cost before: load, run and free.
        const auto start = Clock::now();
        if (!voice::pipeline::transcribe_with_model(model, clip_16k).ok()) {
            return 1;
        }
        cold.add(ms_since(start));

        // What the warm model saves each press: loading the model and its state, and freeing them.
        const auto load_start = Clock::now();
        whisper_context* loaded =
            whisper_init_from_file_with_params_no_state(model.c_str(), as_program);
        whisper_free_state(whisper_init_state(loaded));
        whisper_free(loaded);
        load_only.add(ms_since(load_start));
    }
    whisper_free(ctx);
    whisper_free(ctx_flash);
    fs::remove_all(dir);

    std::printf("\nspeech threads: %u (CPUs this process may use: %u)\n",
                voice::pipeline::speech_threads(), platform::usable_cpus());
    std::printf("3 s recording at %u Hz, %d rounds, min / median / max:\n", kDeviceRate, rounds);
    library_own.print("whisper.cpp's own mel, encode, decode, sampling");
    library_full.print("whisper_full on a loaded model");
    warm.print("release to transcript, model kept loaded");
    first_press.print("release to transcript, first press (loads)");
    cold.print("load + run + free at every press (before)");
    load_only.print("load + free alone (saved by the warm model)");
    layout.print("model check before a load, digest recorded");
    flash_own.print("(whisper.cpp's own work with flash attention)");
    std::printf("\nratios of medians:\n");
    std::printf("  warm press / whisper.cpp's own work      %6.2f\n",
                warm.median() / library_own.median());
    std::printf("  load-every-press / whisper.cpp's own work %6.2f\n",
                cold.median() / library_own.median());
    std::printf("  load-every-press / warm press             %6.2f\n",
                cold.median() / warm.median());
    return 0;
}
