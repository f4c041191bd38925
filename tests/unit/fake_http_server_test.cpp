// The shared fake server: each fault it offers looks to a real client as it should.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace {

using testsupport::FakeHttpServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;

struct Fetched {
    CURLcode code = CURLE_OK;
    // Stays 0 when no status line arrived, since libcurl reports 0 for a response code it never
    // received.
    long status = 0;
    std::string body;
};

// Runs one blocking transfer on a handle of its own, so no option or connection carries over
// between calls. A null post leaves curl's default GET. The body received so far is returned even
// when code is an error, which the cut-off cases compare.
Fetched fetch(const std::string& url, const std::vector<std::string>& headers = {},
              const std::string* post = nullptr) {
    Fetched f;
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const auto& h : headers) {
        // The result must be assigned back: the first append to a null list creates it. With no
        // headers the list stays null, which curl takes as no custom headers.
        list = curl_slist_append(list, h.c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    // Only a bound for a fault of the server: a 3 MiB upload under wine on a busy machine has taken
    // more than 3 s.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    if (post != nullptr) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
        // The explicit size lets a body hold zero bytes. curl keeps only the pointer from
        // CURLOPT_POSTFIELDS, so the caller's string must live until the transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
    // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
    // and would otherwise be passed the closure object. Returning anything but s * n would make
    // curl abort the transfer.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) -> size_t {
            static_cast<std::string*>(out)->append(p, s * n);
            return s * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    f.code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    // curl reads the list during the transfer, so it can be freed only after curl_easy_perform.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return f;
}

TEST(FakeHttpServer, FaultsLookRealToAClient) {
    FakeResponse whole = FakeResponse::text(200, "0123456789");
    FakeResponse short_body = whole;
    // Ten bytes are sent but twenty announced, so the client sees the connection end ten bytes
    // early.
    short_body.declared_length = 20;
    FakeResponse chunked = whole;
    chunked.framing = FakeResponse::Framing::Chunked;
    chunked.piece_size = 3;
    FakeResponse unfinished = chunked;
    // The cut falls after all ten bytes of content, so only the end mark of the chunked body is
    // missing: curl delivers the full text and still reports a partial file.
    unfinished.cut_after = 10;
    FakeResponse reset = whole;
    reset.cut_after = 4;
    reset.after_cut = FakeResponse::AfterCut::Reset;
    FakeResponse no_reply;
    no_reply.reset = true;
    FakeResponse slow = whole;
    slow.piece_size = 2;
    slow.piece_delay = std::chrono::milliseconds(20);
    FakeResponse until_close = whole;
    // With no length and no chunks, the close itself marks the end of the body, so curl reports
    // success.
    until_close.framing = FakeResponse::Framing::UntilClose;

    struct Case {
        const char* path;
        FakeResponse response;
        CURLcode code;
        std::string body;
    };
    const Case cases[] = {
        {"/whole", whole, CURLE_OK, "0123456789"},
        {"/short", short_body, CURLE_PARTIAL_FILE, "0123456789"},
        {"/chunked", chunked, CURLE_OK, "0123456789"},
        {"/unfinished", unfinished, CURLE_PARTIAL_FILE, "0123456789"},
        {"/reset", reset, CURLE_RECV_ERROR, "0123"},
        {"/no-reply", no_reply, CURLE_RECV_ERROR, ""},
        {"/slow", slow, CURLE_OK, "0123456789"},
        {"/until-close", until_close, CURLE_OK, "0123456789"},
    };
    FakeHttpServer server;
    for (const auto& c : cases) {
        server.route(c.path, c.response);
    }
    for (const auto& c : cases) {
        Fetched f = fetch(server.url(c.path));
        // CURLE_RECV_ERROR in the table marks a reset case rather than the one exact code
        // expected.
        if (c.code == CURLE_RECV_ERROR) {
            // A reset reads as a receive error or an empty reply, depending on timing.
            // and data in flight may be dropped with it.
            bool reset_seen = f.code == CURLE_RECV_ERROR || f.code == CURLE_GOT_NOTHING;
#ifdef _WIN32
            // Wine closes a socket gracefully even when told to reset it: the cut reads as an end.
            reset_seen = reset_seen || (f.code == CURLE_PARTIAL_FILE && !f.body.empty());
#endif
            EXPECT_TRUE(reset_seen) << c.path << ": " << curl_easy_strerror(f.code);
            // What arrived must be a prefix of the expected text: for "0123", both "" and "01"
            // pass, while "01234" fails.
            EXPECT_EQ(c.body.compare(0, f.body.size(), f.body), 0) << c.path;
        } else {
            EXPECT_EQ(f.code, c.code) << c.path << ": " << curl_easy_strerror(f.code);
            EXPECT_EQ(f.body, c.body) << c.path;
        }
    }
    // Each case counts once, the reset ones included, so the eight fetches must give eight
    // requests.
    EXPECT_EQ(server.request_count(), std::size(cases));
}

TEST(FakeHttpServer, RecordsRequestsAndHonoursRanges) {
    const std::string content = "abcdefghij";
    // The handler holds content by reference, so content is declared first and is destroyed after
    // the server.
    FakeHttpServer server(
        [&](const FakeRequest& r) { return FakeHttpServer::range_reply(r, content); });
    struct Case {
        const char* range;
        long status;
        const char* body;
    };
    // The content has offsets 0 to 9. "4-" gives the six bytes from 4 on, "2-3" includes both ends
    // and gives two, and "10-" starts just past the end, hence 416. The suffix form "-3" is
    // answered with the whole content and 200.
    const Case cases[] = {
        {nullptr, 200, "abcdefghij"},           {"Range: bytes=4-", 206, "efghij"},
        {"Range: bytes=2-3", 206, "cd"},        {"Range: bytes=10-", 416, ""},
        {"Range: bytes=-3", 200, "abcdefghij"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers;
        if (c.range != nullptr) {
            headers.emplace_back(c.range);
        }
        Fetched f = fetch(server.url("/model.bin"), headers);
        EXPECT_EQ(f.code, CURLE_OK) << (c.range ? c.range : "no range");
        EXPECT_EQ(f.status, c.status) << (c.range ? c.range : "no range");
        EXPECT_EQ(f.body, c.body) << (c.range ? c.range : "no range");
    }
    const std::string big(3 << 20, 'x');  // large enough for curl to expect a 100 Continue
    Fetched posted = fetch(server.url("/ingest?x=1"), {"X-Test: yes"}, &big);
    EXPECT_EQ(posted.code, CURLE_OK);
    auto last = server.requests().back();
    EXPECT_EQ(last.method, "POST");
    // The query "?x=1" is not part of path().
    EXPECT_EQ(last.path(), "/ingest");
    // Sent as "X-Test" and looked up as "x-TEST": header names match without regard to case.
    EXPECT_EQ(last.header("x-TEST"), "yes");
    EXPECT_EQ(last.body.size(), big.size());
}

TEST(FakeHttpServer, StopReleasesHangingReplies) {
    FakeResponse hang;
    hang.hang = true;
    FakeHttpServer server([&](const FakeRequest&) { return hang; });
    // The fetch blocks on a reply that does not come, so it needs a thread of its own while the
    // test stops the server.
    std::thread client([&] { fetch(server.url("/")); });
    // The request must have arrived before stop(), or there would be no hanging reply to release.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    // Comes before the join: the client is still waiting for its reply, and without the stop only
    // curl's 30 s limit would end that wait.
    server.stop();
    client.join();
}

}  // namespace
