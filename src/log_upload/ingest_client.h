#pragma once
// The HTTP client of the uploader: one POST of a batch to the ingest endpoint with the device
// token, bounded by a whole-request time-out and, for the exit flush, a deadline that cancels it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/clock.h"
#include "support/result.h"

namespace log_upload {

struct IngestReply {
    uint16_t status = 0;
    std::optional<uint64_t> retry_after;  // seconds, when the header is a plain number
    std::string body;                     // read for 400 only, at most 64 KiB
};

struct IngestOutcome {
    enum class Kind { reply, network_error, abandoned };
    Kind kind = Kind::network_error;
    IngestReply reply;
    std::string error;  // network_error: the client's text
};

// "120" and "+120" count; anything else (white space, a date, a sign, too large) does not.
std::optional<uint64_t> parse_retry_after(std::string_view value);

class IngestClient {
  public:
    // Fails with "upload http client" when libcurl cannot be set up.
    static support::Result<std::unique_ptr<IngestClient>> create(
        std::chrono::milliseconds request_timeout);
    ~IngestClient();
    IngestClient(const IngestClient&) = delete;
    IngestClient& operator=(const IngestClient&) = delete;

    // POSTs body as JSON. The token goes only to https, or to http on a loopback host.
    IngestOutcome post(const std::string& url, const std::string& token, const std::string& body);

    // From now on a request still under way at this instant is abandoned, not failed.
    void set_deadline(support::SteadyTime deadline);
    // Abandons the request under way and every later one; callable from any thread.
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    // A request was abandoned at the deadline or by cancel().
    bool abandoned_any() const { return abandoned_.load(); }

  private:
    // How long the next request may take; bound by the deadline when that comes first.
    struct Budget {
        std::chrono::milliseconds timeout;
        bool deadline_bound;
    };

    IngestClient(void* easy, std::chrono::milliseconds request_timeout);
    // None when the deadline has passed.
    std::optional<Budget> time_budget() const;
    IngestOutcome abandon();

    void* easy_;  // CURL*, reused so the connection stays open between batches
    std::chrono::milliseconds request_timeout_;
    std::optional<support::SteadyTime> deadline_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> abandoned_{false};
    std::mutex m_;  // one request at a time
};

}  // namespace log_upload
