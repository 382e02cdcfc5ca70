// connection.h -- one client connection of qova-router: reading the byte
// stream and cutting it into frames, the Hello handshake, writing replies,
// and the limits that keep one peer from holding the router's memory.
//
// The connection knows nothing of sessions kept across reconnects or of what
// a request means: it reports each event to its ConnectionEvents (the
// server), which decides and calls send() or close() back.  A malformed
// frame or an unexpected message closes the connection, and so does a frame
// that, once begun, does not arrive whole within kFrameTimeout.
//
// A wrong local password in the Hello is not refused at once: the server
// names the moment the refusal may go out (so that one address learns of at
// most about ten wrong guesses a second), and the connection reads nothing
// more and holds the refusal until then, without blocking anything else.
//
// Every connection the router serves runs inside TLS 1.3 (tls.h); the
// frame deadline then runs from the first byte of any TLS record, the
// handshake's included, since a record that never completes yields no
// plain byte at all.  Without a TLS context (only the fuzz target builds a
// Server so, in process) the frames travel in clear.
//
// For making room when the router is full, a connection tells how long it
// has been idle: since it opened, or since the last reply it was owed went
// out.  Frames other than requests (Subscribe, Unsubscribe) do not count.
#ifndef SIM_ROUTER_CONNECTION_H
#define SIM_ROUTER_CONNECTION_H

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "request_handler.h"
#include "tls.h"
#include "wire.h"

namespace qova::router {

class Connection;

// What a connection reports to its owner.  Every call happens on the
// io_context's thread, from inside a handler of the connection; the owner may
// call send() and close() on the connection from inside it.
class ConnectionEvents {
  public:
    // The Hello was accepted; connection->session() is now known.
    virtual void sessionOpened(const std::shared_ptr<Connection>& connection) = 0;
    // A Subscribe frame for `ref` arrived.
    virtual void subscribed(Connection& connection, const std::string& ref) = 0;
    // A well-formed Request arrived on a welcomed connection.  Its body is
    // wiped when this returns.
    virtual void requested(Connection& connection, const wire::Request& request) = 0;
    // The Hello carried a wrong local password; returns when its refusal
    // may be sent.
    virtual Clock::time_point wrongLocalPass(Connection& connection) = 0;
    // The connection has closed; nothing more will be reported for it.
    virtual void connectionClosed(Connection& connection) = 0;

  protected:
    ~ConnectionEvents() = default;
};

// "HOST:PORT", or "[HOST]:PORT" for IPv6.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);
// A short digest of a session id (12 hex digits of its SHA-256), for log
// lines: the id itself lets whoever holds it take the session's replies, so
// it never reaches the log.
std::string sessionText(const wire::SessionId& session);

// The TCP socket beneath a connection's TLS stream.  It tells its owner of
// every read that brought bytes, before TLS has made anything of them, and
// follows the TLS record boundaries of what it reads.
class WatchedSocket {
  public:
    using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    explicit WatchedSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

    // Called after every read that brought bytes; must outlive the socket.
    void watch(std::function<void()> onBytes, bool records) {
        on_bytes_ = std::move(onBytes);
        records_ = records;
    }
    // A TLS record has begun and is not whole yet.
    bool midRecord() const { return records_ && cutter_.midRecord(); }

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](
                                             boost::system::error_code ec, std::size_t n) mutable {
            if (n > 0) observe(buffers, n);
            h(ec, n);
        });
    }
    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        socket_.async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    template <typename Buffers>
    void observe(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b(*it);
            const std::size_t used = std::min(n, b.size());
            if (records_) cutter_.feed(static_cast<const unsigned char*>(b.data()), used);
            n -= used;
        }
        if (on_bytes_) on_bytes_();
    }

    boost::asio::ip::tcp::socket socket_;
    std::function<void()> on_bytes_;
    bool records_ = false;
    tls::RecordCutter cutter_;
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // A peer that leaves this much of our output unread is dropped rather
    // than buffered without end.
    static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
    // How long a frame may take to arrive once its first byte has.
    static constexpr auto kFrameTimeout = std::chrono::seconds(5);

    // `localPass`, when set, is what every Hello must carry.  `tls`, when
    // not null, is the context of the TLS the peer must speak.  `localPass`,
    // `tls` and `events` must outlive the connection.
    Connection(boost::asio::ip::tcp::socket socket, std::uint64_t id,
               const std::optional<std::string>& localPass, boost::asio::ssl::context* tls,
               ConnectionEvents& events);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Logs the opening, arms the Hello time-out and starts reading.  The
    // connection must be owned by a shared_ptr.
    void start();

    // Queues one whole frame.  Closes the connection instead when more than
    // kMaxQueuedBytes would wait unwritten.  Does nothing once closed.
    void send(std::string frame);

    // Closes at once and reports connectionClosed; pending reads, writes and
    // timers end as cancelled.  Safe to call twice.
    void close(const std::string& reason);

    // Neither closed nor closing after a flush: frames may still be sent.
    bool usable() const { return !closed_ && !closing_; }
    bool welcomed() const { return welcomed_; }
    // The peer has sent all it will (perhaps closed for good); the
    // connection stays to send what it is still owed.
    bool peerDone() const { return peer_done_; }
    // The session id of the Hello; meaningful once welcomed.
    const wire::SessionId& session() const { return session_; }
    // The application name of the Hello; the account store's audit trail
    // records it.
    const std::string& appName() const { return app_name_; }
    // The flood-control window of this connection's requests.
    FloodWindow& flood() { return flood_; }
    // The peer's address without the port; wrong local passwords are
    // counted per address.
    const std::string& peerHost() const { return peer_host_; }
    // The peer's port (0 when unknown), and the key its address is counted
    // under by the guessing throttle and the fair queue (guess_throttle.h).
    std::uint16_t peerPort() const { return peer_port_; }
    const std::string& clientKey() const { return client_key_; }

    // A request is in flight: a reply is owed until settle() is called once
    // for it.
    void owe() { ++owed_; }
    void settle();
    // No reply owed; since when.
    bool idle() const { return owed_ == 0; }
    Clock::time_point idleSince() const { return idle_since_; }
    std::uint64_t id() const { return id_; }
    std::string name() const { return "conn " + std::to_string(id_); }

  private:
    static constexpr std::size_t kReadChunk = 4096;

    using TlsStream = boost::asio::ssl::stream<WatchedSocket>;

    // Calls f with the stream the frames travel on.
    template <typename F>
    void withStream(F&& f) {
        if (tls_) {
            f(*tls_);
        } else {
            f(*plain_);
        }
    }
    WatchedSocket& transport() { return tls_ ? tls_->next_layer() : *plain_; }
    boost::asio::ip::tcp::socket::lowest_layer_type& socket() { return transport().lowest_layer(); }
    void bytesArrived();
    void onHandshake(boost::system::error_code ec);
    void readMore();
    void onRead(boost::system::error_code ec, std::size_t n);
    void consumeInbox();
    void handleFrame(const wire::Frame& frame);
    void handleHello(const wire::Frame& frame);
    void refuse(wire::WelcomeStatus status, const std::string& text, const std::string& reason);
    void refuseAt(Clock::time_point when, const std::string& reason);
    void watchFrame(bool newFrame);
    void closeAfterFlush(std::string reason);
    void writeNext();
    void onWritten(boost::system::error_code ec);

    std::unique_ptr<TlsStream> tls_;        // with a TLS context
    std::unique_ptr<WatchedSocket> plain_;  // without one
    // The Hello time-out, then the held-back refusal of a wrong local
    // password, then the flush time-out of closeAfterFlush.
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer frame_timer_;  // kFrameTimeout of a frame begun
    bool frame_begun_ = false;
    std::uint64_t id_;
    const std::optional<std::string>& local_pass_;
    ConnectionEvents& events_;
    std::string peer_;
    std::string peer_host_;
    std::uint16_t peer_port_ = 0;
    std::string client_key_;
    std::array<char, kReadChunk> chunk_{};
    std::string inbox_;  // bytes received and not yet cut into frames
    std::deque<std::string> outbox_;
    std::size_t queued_ = 0;  // bytes in outbox_
    bool writing_ = false;
    bool welcomed_ = false;
    bool closing_ = false;  // closeAfterFlush: the last writes are going out; nothing more is read
    bool closed_ = false;
    bool peer_done_ = false;  // the peer sent all it will; close once nothing is owed
    std::string close_reason_;
    wire::SessionId session_{};
    std::string app_name_;
    FloodWindow flood_;
    std::size_t owed_ = 0;  // replies owed: requests answered neither yet nor by a close
    Clock::time_point idle_since_ = Clock::now();
};

}  // namespace qova::router

#endif  // SIM_ROUTER_CONNECTION_H
