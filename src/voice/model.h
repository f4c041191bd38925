#pragma once
// The speech model ggml-base.en.bin in the data folder: downloaded on first use, and checked
// against its digest before it is first loaded in a run.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "shell/app_handle.h"
#include "support/result.h"
#include "voice/state.h"

namespace voice::model {

// The published model; all three come from the same file.
inline constexpr const char* kModelUrl =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin";
inline constexpr uint64_t kModelBytes = 147'964'211;
inline constexpr const char* kModelSha256 =
    "a03779c86df3323075f5e796cb2ce5029f00ec8869eee3fdfb897afe36c6d002";

// A download that moves no byte for this long is given up; the next one resumes it.
inline constexpr std::chrono::seconds kStallTimeout{60};

// A model file that did not match the digest, which is then deleted; the next press downloads it.
inline constexpr const char* kDamagedModelText =
    "speech model was damaged; hold to talk again to download it";

// <data folder>/models/ggml-base.en.bin; creates nothing.
std::filesystem::path model_path();
// The partial download beside it: ggml-base.en.bin.part.
std::filesystem::path partial_path();

// 64 lower-case hex digits, or the file system's error text.
support::Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// 64 characters long and equal ignoring the case of letters.
bool digest_matches(std::string_view actual, std::string_view expected);

// Where the model comes from and how it is checked.
struct ModelSource {
    std::string url;
    std::string sha256;
    // A body beyond this is abandoned, so a hostile server cannot fill the disk.
    uint64_t max_body_bytes = 0;
    // Only the loopback test seam is fetched over plain http.
    bool plain_http = false;
    // No byte for this long (also while connecting or waiting for the reply) ends the download.
    std::chrono::seconds stall_timeout = kStallTimeout;
};

// The published model, or the loopback test seams DRAVEX_QWISP_TEST_MODEL_URL and
// DRAVEX_QWISP_TEST_MODEL_SHA256 (the digest only together with the URL).
ModelSource model_source();

// Which file is on disk: another value means another file, or the same one changed.
using FileIdentity = platform::FileStamp;

// The identity of the file the path names now (links followed), or the file system's text.
support::Result<FileIdentity> file_identity(const std::filesystem::path& path);

// Walks the layout of the model file of this size as whisper.cpp will read it (header, mel
// filters, vocabulary, tensor headers) without reading the weights, and refuses any count or size
// outside what Whisper models have: whisper.cpp believes them all, into a crash or gigabytes of
// memory. Reads at offsets only.
support::Status check_layout(int fd, uint64_t size);

// A model file open for reading whose bytes matched the expected digest.
struct CheckedModel {
    platform::UniqueFd fd;
    FileIdentity identity;
};

// Opens the file and checks its layout (check_layout) and its digest: a full read, unless the
// record beside it (the path with ".checked" appended) shows that this very file, by identity
// (change time included, which no tool sets back), matched the same digest before. A file that
// fails either is deleted with its record and gives kDamagedModelText; other failures give the
// file system's text.
support::Result<CheckedModel> open_checked(const std::filesystem::path& path,
                                           std::string_view sha256);

// A checked model that the speech library still would not load is damaged all the same: deleted
// (unless the name now stands for another file) with its record, and logged.
void discard_refused(const std::filesystem::path& path, const FileIdentity& identity,
                     std::string_view library_error);

// The model file is present and genuine; a damaged one is deleted on the way.
bool model_checked();

// Makes sure the model file is present and genuine, downloading it when needed; blocks.
support::Result<std::filesystem::path> ensure_model(shell::AppHandle& app);
support::Result<std::filesystem::path> ensure_model(shell::AppHandle& app,
                                                    state::VoiceStateStore& voice,
                                                    const ModelSource& source);

// Shows 100 % in the voice state and on the page.
void report_model_ready(shell::AppHandle& app, state::VoiceStateStore& voice);

// Progress of one download: the voice state in steps of ten, an event with every chunk.
class DownloadProgress {
  public:
    // total 0: the server announced no length, and nothing is shown until the end. A resumed
    // download starts with the bytes already in the partial file.
    DownloadProgress(shell::AppHandle& app, state::VoiceStateStore& voice, uint64_t total,
                     uint64_t already = 0);
    void on_chunk(uint64_t bytes);
    uint64_t written() const { return written_; }

  private:
    shell::AppHandle& app_;
    state::VoiceStateStore& voice_;
    uint64_t total_;
    uint64_t written_;
};

}  // namespace voice::model
