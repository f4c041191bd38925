/*
 * Posts one JSON body with libcurl and sorts the result into a reply, a network error or an
 * abandoned exchange. post() checks the URL and token, builds the headers, works out the time left
 * and runs the exchange on one reused handle, while the callbacks fill a Transfer on its stack.
 * The client's mutex is held for the whole exchange, so posts run one at a time and set_deadline
 * waits for a running one. Cancelling works through an atomic flag that the progress callback
 * polls.
 */
#include "log_upload/ingest_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace log_upload {
namespace {

constexpr size_t kErrorBodyCap = 64 * 1024;

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
    // A function-local static runs the set-up once, even when several threads create clients
    // together.
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)rc;
}

std::string lower_ascii(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

bool is_loopback_host(std::string host) {
    host = lower_ascii(std::move(host));
    // An IPv6 host may come with or without its brackets, so both spellings are listed.
    if (host == "localhost" || host == "[::1]" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8 in dotted form.
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t dot = host.find('.', i);
        if (dot == std::string::npos) {
            dot = host.size();
        }
        std::string_view part(host.data() + i, dot - i);
        unsigned v = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
        // from_chars stops at the first non-digit, so p must reach the part's end: "1x" would
        // otherwise pass as 1.
        if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255) {
            return false;
        }
        ++parts;
        i = dot + 1;
    }
    return parts == 4;
}

// What the callbacks gather during one exchange. The block_ members belong to the header block
// being read and are copied to status and retry_after once a final block ends. cancelled must be
// set before the exchange starts, as on_progress reads through it.
struct Transfer {
    uint16_t block_status = 0;
    std::optional<std::string> block_retry_after;
    bool headers_done = false;
    uint16_t status = 0;
    std::optional<std::string> retry_after;
    std::string body;
    bool stopped_reading = false;
    const std::atomic<bool>* cancelled = nullptr;
};

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) {
        v.remove_prefix(1);
    }
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    return v;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A reply can hold several header blocks, such as a 100 before the final one. Each status
        // line starts afresh, so nothing carries over from an earlier block.
        t->block_status = 0;
        t->block_retry_after.reset();
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            unsigned code = 0;
            // For "HTTP/1.1 429 Too Many Requests" the space is at 8 and the three characters
            // after it give 429. Without digits the code stays 0, which never counts as final.
            auto digits = line.substr(sp + 1, 3);
            std::from_chars(digits.data(), digits.data() + digits.size(), code);
            t->block_status = static_cast<uint16_t>(code);
        }
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a block. A 1xx block is interim, so it does not set headers_done.
        if (t->block_status >= 200) {
            t->headers_done = true;
            t->status = t->block_status;
            t->retry_after = t->block_retry_after;
        }
    } else {
        auto colon = line.find(':');
        // Header names are compared without regard to case, and the first Retry-After in a block
        // wins.
        if (colon != std::string_view::npos && !t->block_retry_after &&
            lower_ascii(std::string(line.substr(0, colon))) == "retry-after") {
            t->block_retry_after = std::string(trim_ows(line.substr(colon + 1)));
        }
    }
    return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The status line decides; only a 400's body is kept, for the log.
    if (!t->headers_done || t->status != 400) {
        // Returning 0 makes curl end with CURLE_WRITE_ERROR; the flag lets post() tell this
        // deliberate stop from a real failure.
        t->stopped_reading = true;
        return 0;
    }
    size_t len = size * n;
    // Cannot wrap below zero, since at most room bytes are ever appended. With 65,000 bytes held
    // and 1,000 arriving, room is 536: those are kept and reading stops.
    size_t room = kErrorBodyCap - t->body.size();
    t->body.append(data, std::min(len, room));
    if (len > room) {
        t->stopped_reading = true;
        return 0;
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Any value but 0 makes curl abort the transfer.
    return t->cancelled->load() ? 1 : 0;
}

IngestOutcome network_error(std::string text) {
    IngestOutcome out;
    out.kind = IngestOutcome::Kind::network_error;
    out.error = std::move(text);
    return out;
}

using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// The URL is parsed before anything is sent: text without a scheme is refused, not guessed. The
// token goes only where it cannot be read on the way.
support::Result<UrlPtr> checked_endpoint(const std::string& url, const std::string& token) {
    UrlPtr parsed(curl_url());
    if (!parsed) {
        return support::err("out of memory");
    }
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        return support::err(std::string("invalid upload endpoint URL: ") + curl_url_strerror(rc));
    }
    char* raw = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0);
    std::unique_ptr<char, CurlStrDeleter> scheme(raw);
    raw = nullptr;
    curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0);
    std::unique_ptr<char, CurlStrDeleter> host(raw);
    std::string scheme_text = scheme ? lower_ascii(scheme.get()) : "";
    if (scheme_text != "http" && scheme_text != "https") {
        return support::err("unsupported upload endpoint scheme: " + scheme_text);
    }
    // A URL whose host could not be read counts as not loopback and is refused.
    if (scheme_text == "http" && !(host && is_loopback_host(host.get()))) {
        return support::err("refusing to send the device token over plain http");
    }
    // A carriage return or line feed in the token would end the Authorization line and start
    // another header.
    if (std::any_of(token.begin(), token.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        return support::err("device token holds control characters");
    }
    return parsed;
}

// None when memory runs out.
HeaderList request_headers(const std::string& token) {
    HeaderList headers;
    for (const std::string& h : {std::string("Content-Type: application/json"),
                                 std::string("Expect:"), "Authorization: Bearer " + token}) {
        curl_slist* next = curl_slist_append(headers.get(), h.c_str());
        // On failure curl leaves the old list alone, and headers still owns and frees it.
        if (next == nullptr) {
            return nullptr;
        }
        (void)headers.release();
        // Appending to a list that is not empty returns the same head, so ownership is released
        // first; reset would otherwise free the list it is given.
        headers.reset(next);
    }
    return headers;
}

// Borrowed pointers: the owners must stay alive until perform returns, as curl does not copy the
// body.
struct Request {
    CURLU* url;
    curl_slist* headers;
    const std::string* body;
    std::chrono::milliseconds timeout;
};

// One exchange on the reused handle, which is left holding no pointer into the request.
CURLcode perform(CURL* h, const Request& req, Transfer& t, char* errbuf) {
    // Clears the options of the previous exchange but keeps open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_CURLU, req.url);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a reply with its 3xx status; the token is not sent on to another
    // address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);  // it would print the Authorization header
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    // The explicit size keeps curl from measuring the body with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, req.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this on_progress would not run and a cancel would
    // go unnoticed during the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    // The URL and header list are freed when post() returns and the error buffer is on its stack,
    // while the handle lives on.
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    return rc;
}

IngestOutcome reply_of(Transfer& t) {
    IngestOutcome out;
    out.kind = IngestOutcome::Kind::reply;
    out.reply.status = t.status;
    if (t.retry_after) {
        out.reply.retry_after = parse_retry_after(*t.retry_after);
    }
    out.reply.body = std::move(t.body);
    return out;
}

}  // namespace

// Takes whole seconds in digits with at most one leading plus: "+120" gives 120. Empty text, the
// date form, "-5" and a number beyond 64 bits give none.
std::optional<uint64_t> parse_retry_after(std::string_view value) {
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size()) {
        return std::nullopt;
    }
    return v;
}

support::Result<std::unique_ptr<IngestClient>> IngestClient::create(
    std::chrono::milliseconds request_timeout) {
    global_init();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        return support::err("upload http client");
    }
    return std::unique_ptr<IngestClient>(new IngestClient(easy, request_timeout));
}

IngestClient::IngestClient(void* easy, std::chrono::milliseconds request_timeout)
    : easy_(easy), request_timeout_(request_timeout) {}

IngestClient::~IngestClient() {
    curl_easy_cleanup(static_cast<CURL*>(easy_));
}

void IngestClient::set_deadline(support::SteadyTime deadline) {
    // Waits for a post under way, so a new deadline takes effect from the next post.
    std::lock_guard g(m_);
    deadline_ = deadline;
}

IngestOutcome IngestClient::abandon() {
    // The flag outlasts this call; nothing here clears it.
    abandoned_.store(true);
    IngestOutcome out;
    out.kind = IngestOutcome::Kind::abandoned;
    return out;
}

IngestOutcome IngestClient::post(const std::string& url, const std::string& token,
                                 const std::string& body) {
    std::lock_guard g(m_);
    // Checked after the lock is taken, so a post that waited behind another sees a cancel made
    // meanwhile.
    if (cancelled_.load()) {
        return abandon();
    }
    auto endpoint = checked_endpoint(url, token);
    if (!endpoint.ok()) {
        return network_error(endpoint.error());
    }
    auto headers = request_headers(token);
    if (!headers) {
        return network_error("out of memory");
    }
    // Taken just before sending, so time spent waiting for the lock counts against the deadline.
    const std::optional<Budget> budget = time_budget();
    if (!budget) {
        return abandon();
    }

    Transfer t;
    t.cancelled = &cancelled_;
    char errbuf[CURL_ERROR_SIZE] = {};
    const CURLcode rc =
        perform(static_cast<CURL*>(easy_),
                Request{endpoint->get(), headers.get(), &body, budget->timeout}, t, errbuf);

    // A deliberate stop is still a reply: for a 200 with a body, on_body ends the transfer and the
    // outcome is status 200 with an empty body. Testing this first also lets a reply that arrived
    // win over a late cancel.
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped_reading)) {
        return reply_of(t);
    }
    // A timeout counts as abandoned when the deadline set the limit. Running into the ordinary
    // request timeout falls through to the cases below.
    if (cancelled_.load() || (rc == CURLE_OPERATION_TIMEDOUT && budget->deadline_bound)) {
        return abandon();
    }
    if (t.headers_done) {
        // The status line decided; a body that could not be read counts as empty.
        t.body.clear();
        return reply_of(t);
    }
    // curl's buffer holds the more specific message but may be empty; then the general text for
    // the code is used.
    return network_error(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
}

// The smaller of the request timeout and the time left. With a 30 s timeout, 5 s left gives 5 s
// and deadline_bound true, while 60 s left gives 30 s and false.
std::optional<IngestClient::Budget> IngestClient::time_budget() const {
    Budget budget{request_timeout_, false};
    if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        // The cast drops fractions, so 0.4 ms left counts as none. A zero must not reach curl,
        // which takes a timeout of 0 as no limit.
        if (left <= std::chrono::milliseconds(0)) {
            return std::nullopt;
        }
        if (left < budget.timeout) {
            budget = {left, true};
        }
    }
    return budget;
}

}  // namespace log_upload
