/*
 * Runs HTTP calls on one libcurl multi handle, driven by a single transfer thread. perform_async
 * wraps a request in a Transfer, queues it under the mutex and wakes the thread; run starts it,
 * libcurl feeds the reply to on_header and on_data, and finish hands the outcome to the caller's
 * completion. perform does the same and waits on a future. The queue and the stop flag are shared
 * under the mutex, while the set of open calls belongs to the transfer thread. Once the stop flag
 * is set, open and later calls end with an error.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "support/barrier.h"
#include "support/thread.h"

namespace support {

namespace {

const char* const kTarget = "app_lib::http_client";

// The longest wait curl_multi_poll takes (it has no "for ever"): a day.
constexpr int kSleepMs = 24 * 60 * 60 * 1000;

// One call from queue to completion. libcurl keeps pointers to its error buffer, header list and
// body and to the object itself, so it must stay at one address and outlive the handle's stay in
// the multi handle.
struct Transfer {
    HttpRequest request;
    std::function<void(HttpResponse)> done;
    HttpResponse response;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool aborted_by_reader = false;
    bool callback_failed = false;  // one of our callbacks threw: the transfer ends in error

    ~Transfer() {
        if (header_list != nullptr) {
            curl_slist_free_all(header_list);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }
};

// libcurl passes one whole header line at a time, line end included. The full length is returned
// even for ignored lines, since any other count makes libcurl fail the transfer.
size_t read_header_line(Transfer* t, char* data, size_t size, size_t count) {
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new status line: drop what an interim (1xx) reply left.
        t->response.headers.clear();
        return line.size();
    }
    // The blank line ends a header block. The status is recorded only here and only from 200 up,
    // so neither an interim 100 reply nor a connection lost among the headers leaves one.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code <= 65535) {
            t->response.status = static_cast<uint16_t>(code);
        }
        return line.size();
    }
    auto colon = line.find(':');
    // A line without a colon is ignored. "ETag:  x \r\n" is stored as the name "ETag" and the
    // value "x".
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' ||
                                  value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return line.size();
}

size_t read_body_data(Transfer* t, char* data, size_t size, size_t count) {
    std::string_view chunk(data, size * count);
    // With a reader set, response.body stays empty. The flag lets finish tell a stop asked for by
    // the reader from a real write failure.
    if (t->request.on_body) {
        if (!t->request.on_body(chunk)) {
            t->aborted_by_reader = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return chunk.size();
    }
    t->response.body.append(chunk);
    return chunk.size();
}

// libcurl calls these from C: an exception must not cross it. It fails the transfer instead.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t taken = 0;
    if (!run_guarded(kTarget, "reading a reply header",
                     [&] { taken = read_header_line(t, data, size, count); })) {
        t->callback_failed = true;
        // A header line is never empty, so 0 differs from its length and ends the transfer.
        return 0;
    }
    return taken;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t taken = 0;
    if (!run_guarded(kTarget, "reading a reply body",
                     [&] { taken = read_body_data(t, data, size, count); })) {
        t->callback_failed = true;
        // For an empty chunk 0 would count as success, so a failure needs this distinct value.
        return CURL_WRITEFUNC_ERROR;
    }
    return taken;
}

std::once_flag g_curl_init_once;
// Kept so that each later create reports the same failure, as the initialisation runs once per
// process.
CURLcode g_curl_init_result = CURLE_OK;

}  // namespace

// State shared by the client and the transfer thread. Each holds a shared_ptr, so it survives a
// client destroyed on the transfer thread until the loop has ended.
struct HttpClient::Impl {
    HttpClientSettings settings;
    CURLM* multi = nullptr;
    std::mutex m;
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;
    std::set<Transfer*> active;  // touched by the transfer thread only
    std::atomic<uint64_t> wakeups{0};
    Thread worker;

    ~Impl() {
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
    }

    void stop() {
        {
            std::lock_guard g(m);
            stopping = true;
        }
        // The wake-up must follow the flag: a thread woken earlier could find stopping still false
        // and go back to sleep.
        curl_multi_wakeup(multi);
        // There is nothing to join when create failed to start the thread.
        if (!worker.joinable()) {
            return;
        }
        // The last owner may be a completion callback on the transfer thread itself. Released
        // then: that thread holds nothing but its shared_ptr to this Impl.
        if (worker.is_current()) {
            worker.release();
        } else {
            worker.join();
        }
    }

    static void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        HttpResponse& r = t->response;
        if (code != CURLE_OK) {
            // Our own reasons come before libcurl's text, which would only report a failed write.
            // Status, headers and body received before the failure are kept in the response.
            r.failure =
                code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Timeout : HttpFailure::Other;
            r.error = t->aborted_by_reader   ? std::string("reading the reply was stopped")
                      : t->callback_failed   ? std::string("reading the reply failed")
                      : t->errbuf[0] != '\0' ? std::string(t->errbuf)
                                             : std::string(curl_easy_strerror(code));
        }
        // The transfer and its handle are freed before the completion runs, so a completion that
        // starts another call or drops the client finds this one fully gone.
        auto done = std::move(t->done);
        HttpResponse response = std::move(t->response);
        t.reset();
        if (done) {
            // The caller's completion runs on the transfer thread: its exception ends there.
            run_guarded(kTarget, "an HTTP completion", [&] { done(std::move(response)); });
        }
    }

    bool start(Transfer& t) {
        CURL* e = t.easy;
        const HttpRequest& q = t.request;
        // curl_slist_append copies the text, so the temporary string may go at once.
        for (const auto& [name, value] : q.headers) {
            t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
        }
        // libcurl would otherwise add "Expect: 100-continue" to large bodies.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        // The call's own timeout wins over the client's. libcurl takes 0 to mean no limit.
        auto timeout = q.timeout.value_or(settings.timeout);
        // The chain stops at the first refused option, and the caller then ends the call with an
        // error. NOSIGNAL matters because libcurl runs off the main thread, where its signal-based
        // timeouts would not be thread-safe.
        bool ok =
            curl_easy_setopt(e, CURLOPT_URL, q.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) ==
                CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE,
                             static_cast<long>(settings.keepalive_idle.count())) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK;
        if (ok && q.method == "GET") {
            ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        } else if (ok && q.method == "HEAD") {
            // Naming HEAD as a custom method instead would leave libcurl waiting for a body that
            // never comes.
            ok = curl_easy_setopt(e, CURLOPT_NOBODY, 1L) == CURLE_OK;
        } else if (ok) {
            // libcurl does not copy this body; it is read from the Transfer while sending. The
            // explicit size lets it contain zero bytes.
            ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(q.body.size())) == CURLE_OK &&
                 curl_easy_setopt(e, CURLOPT_POSTFIELDS, q.body.data()) == CURLE_OK;
            if (ok && q.method != "POST") {
                // Other methods go out as a POST with its name replaced, so PUT and DELETE carry
                // the body too, even an empty one.
                ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, q.method.c_str()) == CURLE_OK;
            }
        }
        return ok && curl_multi_add_handle(multi, e) == CURLM_OK;
    }

    void run() {
        std::vector<std::unique_ptr<Transfer>> fresh;
        for (;;) {
            {
                // The lock covers only the hand-over. Calls start and completions run without it,
                // so a completion may call perform_async without deadlock.
                std::lock_guard g(m);
                if (stopping) {
                    break;
                }
                while (!incoming.empty()) {
                    fresh.push_back(std::move(incoming.front()));
                    incoming.pop_front();
                }
            }
            for (auto& t : fresh) {
                bool started = false;
                run_guarded(kTarget, "starting an HTTP call", [&] {
                    if (start(*t)) {
                        active.insert(t.get());  // owned by the multi handle until done
                        started = true;
                    }
                });
                if (started) {
                    // From here the multi handle's private pointer and the active set lead to the
                    // transfer; a unique_ptr takes it back when the call is done or abandoned.
                    t.release();
                } else {
                    // start may have added the handle before the insertion into active threw, so
                    // it is taken out before the transfer is freed.
                    if (t->easy != nullptr) {
                        curl_multi_remove_handle(multi, t->easy);
                    }
                    finish(std::move(t), CURLE_FAILED_INIT);
                }
            }
            fresh.clear();
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) {
                    continue;
                }
                Transfer* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                // The message is invalid once its handle is removed, so the result and the private
                // pointer are read first.
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(multi, msg->easy_handle);
                active.erase(raw);
                finish(std::unique_ptr<Transfer>(raw), code);
            }
            // libcurl shortens the wait to its own next deadline; with no call open it has none,
            // and only a new call or the stop (curl_multi_wakeup) ends the sleep.
            curl_multi_poll(multi, nullptr, 0, kSleepMs, nullptr);
            wakeups.fetch_add(1, std::memory_order_relaxed);
        }
        abandon_all();
    }

    // On shutdown: every call still open ends with an error, so no caller waits forever.
    void abandon_all() {
        // Swapped out first, so a second run of this function cannot end the same transfer twice.
        std::set<Transfer*> open;
        open.swap(active);
        for (Transfer* raw : open) {
            curl_multi_remove_handle(multi, raw->easy);
            snprintf(raw->errbuf, sizeof raw->errbuf, "http client shut down");
            finish(std::unique_ptr<Transfer>(raw), CURLE_ABORTED_BY_CALLBACK);
        }
        std::deque<std::unique_ptr<Transfer>> left;
        {
            // stopping was set under this mutex before, so nothing can join the queue after the
            // swap. The completions run outside the lock.
            std::lock_guard g(m);
            left.swap(incoming);
        }
        for (auto& t : left) {
            snprintf(t->errbuf, sizeof t->errbuf, "http client shut down");
            finish(std::move(t), CURLE_ABORTED_BY_CALLBACK);
        }
    }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(settings), impl_(std::make_shared<Impl>()) {
    impl_->settings = settings;
}

HttpClient::~HttpClient() {
    // Without a multi handle create failed before it started a thread. Otherwise this waits until
    // the open calls have ended, unless it runs on the transfer thread.
    if (impl_->multi != nullptr) {
        impl_->stop();
    }
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientSettings settings) {
    std::call_once(g_curl_init_once,
                   [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_ALL); });
    if (g_curl_init_result != CURLE_OK) {
        return err(std::string("http client: ") + curl_easy_strerror(g_curl_init_result));
    }
    std::shared_ptr<HttpClient> client(new HttpClient(settings));
    client->impl_->multi = curl_multi_init();
    if (client->impl_->multi == nullptr) {
        return err("http client: cannot create the transfer handle");
    }
    // The thread holds the Impl and not the client; holding the client would keep it alive, and
    // the destructor that stops the thread would never run.
    auto worker = start_thread("http-client", [impl = client->impl_] {
        // Should the loop itself fail, every open call still ends with an error.
        if (!run_guarded(kTarget, "the HTTP transfer loop", [&] { impl->run(); })) {
            {
                std::lock_guard g(impl->m);
                impl->stopping = true;  // later calls fail at once instead of waiting
            }
            run_guarded(kTarget, "ending open HTTP calls", [&] { impl->abandon_all(); });
        }
    });
    if (!worker) {
        return err("http client: " + worker.error());
    }
    client->impl_->worker = std::move(*worker);
    return client;
}

// done runs once per call: on the calling thread when no handle can be made or the client has
// stopped, otherwise on the transfer thread.
void HttpClient::perform_async(HttpRequest request, std::function<void(HttpResponse)> done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
        snprintf(t->errbuf, sizeof t->errbuf, "http client: cannot create a transfer");
        Impl::finish(std::move(t), CURLE_FAILED_INIT);
        return;
    }
    {
        std::lock_guard g(impl_->m);
        if (!impl_->stopping) {
            impl_->incoming.push_back(std::move(t));
        }
    }
    // Still owning the transfer means that it was not queued because the client is stopping.
    if (t) {
        snprintf(t->errbuf, sizeof t->errbuf, "http client shut down");
        Impl::finish(std::move(t), CURLE_ABORTED_BY_CALLBACK);
        return;
    }
    // Without this the new call could wait until the current poll times out, up to a day with
    // nothing else open.
    curl_multi_wakeup(impl_->multi);
}

uint64_t HttpClient::wakeups() const {
    return impl_->wakeups.load(std::memory_order_relaxed);
}

HttpResponse HttpClient::perform(HttpRequest request) {
    std::promise<HttpResponse> promise;
    auto future = promise.get_future();
    // The completion refers to this frame's promise, which lives until get returns. Called from a
    // completion, perform would deadlock, as the transfer thread would wait for itself.
    perform_async(std::move(request),
                  [&promise](HttpResponse r) { promise.set_value(std::move(r)); });
    return future.get();
}

}  // namespace support
