#pragma once
// One connection: reads a request header first so that the guards run before its body, routes
// it, writes the reply, and waits for the next request while kept alive. Internal to the module.
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "loopback/core.h"
#include "loopback/reply.h"
#include "loopback/room.h"
#include "loopback/routes.h"

namespace loopback {

// A connection that cannot be served is told so, without waiting: what it has sent so far is
// taken (so that closing does not reset it), and the 503 goes out if the socket takes it now.
void answer_unavailable(boost::asio::ip::tcp::socket& socket, std::string_view why);

class Session : public std::enable_shared_from_this<Session> {
  public:
    using Strand = IoStrand;
    using tcp = boost::asio::ip::tcp;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    Session(tcp::socket socket, Strand strand, std::shared_ptr<LoopbackServer::Core> core);
    ~Session();

    // What the client sent along with its connect, without waiting: one that has sent its
    // request's header is served before any room is made from it, one that has sent part of it
    // ranks as a request arriving. Before start (on the accepting thread), and again when it
    // starts.
    void take_early_bytes();
    // Refused before it starts: told so, and closed.
    void refuse(std::string_view why);
    void start();
    // Shutdown: a connection between requests closes now; one in a request closes after it.
    void stop();

    Stage stage() const { return stage_.load(std::memory_order_relaxed); }
    // Since when an idle connection has been so.
    int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
    // The instant by which the awaited read or write must be done; 0 while a handler works.
    int64_t deadline() const { return deadline_.load(std::memory_order_relaxed); }

    // Ends the connection if its deadline has passed (the sweep found it so); a request that
    // had begun to arrive is told so with a 408.
    void close_if_late();
    // Taken for closing to make room; true only for the first caller.
    bool claim_for_closing() { return !claimed_.exchange(true); }
    bool claimed() const { return claimed_.load(); }

    // Closes the connection unless its request has meanwhile reached its handler, or the
    // client has sent its request's first bytes (or more of its header): it sent them before it
    // could learn of the close, and would see its request go unanswered. Bytes the system already
    // handed over are found by abandoning the read in progress: it then ends with them, or with
    // nothing, and the close happens there.
    void close_for_room();

  private:
    // Every completion handler runs behind this barrier: an exception answers the request in
    // hand with a 500, or ends the connection when no reply can be sent.
    template <class F>
    void guarded(F&& fn);

    // The time for a request, header and body, runs from its first byte (or the accept).
    void begin_request(int64_t now);
    int64_t request_due() const;
    // After a reply on a kept-alive connection: idle until the next request's first byte.
    void await_request();
    // kept_alive: the request's time starts with its first byte; a new connection's started
    // with the accept.
    void await_first_bytes(bool kept_alive);
    void read_header();
    void on_header(boost::beast::error_code ec, size_t n);
    // The route that serves the request; none when it is answered 404 or 405 (sent here).
    const Route* route_for(const Request& req);
    // The checks before a body is read: its media type and declared length.
    void begin_body(const Request& req);
    void send_continue(unsigned version);
    // The body piece by piece: each piece moves the request's deadline by its share of the
    // minimum rate.
    void read_body();
    void on_body(boost::beast::error_code ec);
    void refuse(BodyRefusal refusal);
    void run_handler(std::string body);
    void send(Reply reply);
    // A refusal that ends the connection (the request's time is up, its header too large): the
    // read in progress is abandoned, the status sent, and the connection then lingers.
    void end_with(boost::beast::http::status status);
    // Sending is done; what the client still sends is dropped until it closes, or for a moment.
    // Such a connection is the first to be closed to make room.
    void linger();
    void drain();
    // After a read abandoned to make room: true when it ended with nothing, and the connection
    // is closed; else it got bytes of a request in time and is served.
    bool closed_by_eviction(boost::beast::error_code ec);
    std::string_view unread() const {
        return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
    }
    void close();
    void set_deadline(int64_t now, std::chrono::milliseconds within);

    // Declared first, so destroyed last: the strand and the socket belong to the core's I/O
    // context, and the last session may end on a pool thread after the server shut down. Of
    // the core a session uses its limits, the routes' state, the large-body strand and forget.
    std::shared_ptr<LoopbackServer::Core> core_;
    Strand strand_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    const Route* route_ = nullptr;
    bool head_ = false;
    bool keep_alive_ = true;
    bool waiting_for_request_ = false;
    bool request_in_hand_ = false;
    bool replied_ = false;
    bool closed_ = false;
    bool reading_body_ = false;      // the header let through, its body arriving
    bool continue_pending_ = false;  // a 100 Continue being written
    bool ending_ = false;            // a refusal that ends the connection sent or being sent
    bool lingering_ = false;         // that refusal sent: dropping what still comes
    bool evicting_ = false;          // the read in progress abandoned to make room
    int64_t request_start_ = 0;
    size_t received_ = 0;  // bytes of the request in hand so far
    std::atomic<Stage> stage_{Stage::Idle};
    std::atomic<int64_t> idle_since_{0};
    std::atomic<int64_t> deadline_{0};
    std::atomic<bool> claimed_{false};
};

}  // namespace loopback
