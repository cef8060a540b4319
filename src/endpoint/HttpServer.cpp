#include "endpoint/HttpServer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "endpoint/CommandTable.h"
#include "endpoint/ReplyEnvelope.h"
#include "endpoint/RequestDecoding.h"
#include "endpoint/SocketPlatform.h"
#include "support/Log.h"
#include "support/ParamLookup.h"

namespace varnelle {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Each I/O thread runs a loop of its own, so a loop's executor already runs one handler at a time:
// everything of one connection or listener stays on one thread, without a strand.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// A page opens many short connections at once (one per JSONP call). With a queue of 15 a burst
// overflows it and the kernel drops handshakes, each costing the page a retransmit of a second or
// more; 511 is what nginx uses.
constexpr int kBacklog = 511;
// Descriptors kept for everything but connections: the log, the card drivers, the reader hosts.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::size_t kLoopDescriptors = 4;
// After a failed accept for want of descriptors or memory, the next try waits this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Connections closed for room at the limit whose loop has not closed them yet. Each still holds its
// descriptor, so beyond this many accepting waits for their loops (a moment) rather than running
// out of descriptors.
constexpr std::size_t kEvictionsInFlight = 16;
constexpr auto kEvictionWait = std::chrono::milliseconds(1);

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

std::string_view View(beast::string_view v) { return {v.data(), v.size()}; }

std::string Duration(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// One kind of limit's log line: written when the limit bites, then at most once per interval,
// saying how often it bit meanwhile, so a flood of bad connections cannot flood the log.
class LimitLog {
public:
    void Write(const std::string& text, std::chrono::milliseconds interval) {
        std::string line;
        {
            std::lock_guard<std::mutex> guard(lock_);
            const auto now = Clock::now();
            if (written_ && now - last_ < interval) {
                ++unlogged_;
                return;
            }
            line = text;
            if (unlogged_ > 0) line += " (" + std::to_string(unlogged_) + " more since the last line)";
            written_ = true;
            last_ = now;
            unlogged_ = 0;
        }
        WriteLog(line);
    }

private:
    std::mutex lock_;
    bool written_ = false;
    Clock::time_point last_;
    std::size_t unlogged_ = 0;
};

enum class Limit { Idle, Timeout, Header, Body, Evicted, Refused, Accept, kCount };

class Connection;

}  // namespace

struct THttpServer::Shared {
    Shared(std::string n, AsyncRequestHandler h, ServerLimits l)
        : name(std::move(n)), handler(std::move(h)), limits(l) {
        if (limits.threads <= 0) limits.threads = DefaultThreadCount();
        if (limits.idleTimeout > limits.requestTimeout) limits.idleTimeout = limits.requestTimeout;
        for (int i = 0; i < limits.threads; ++i) loops.push_back(std::make_unique<Loop>());
    }

    std::string name;
    AsyncRequestHandler handler;
    ServerLimits limits;
    std::size_t connectionLimit = 0;
    // One loop per I/O thread. A connection lives on one loop from its accept to its close, so its
    // reads, timer and write wake no other thread.
    struct Loop {
        asio::io_context context{1};
        std::atomic<int> waiting{0};  // connections of this loop not yet through their handler
    };
    std::vector<std::unique_ptr<Loop>> loops;
    std::atomic<std::size_t> nextLoop{0};
    // Keep the I/O threads running until the stop; without them they end once nothing is pending.
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;

    // The loop for the next connection: the one with the fewest connections not yet through their
    // handler, the loops taking turns among equals. A handler that blocks keeps its connection
    // counted, so new connections go to the other loops meanwhile. The first loop also accepts: it
    // loses a tie, so the first connections go elsewhere.
    int Weight(std::size_t i) const {
        return 2 * loops[i]->waiting.load(std::memory_order_relaxed) + (i == 0 ? 1 : 0);
    }
    std::size_t PickLoop() {
        const std::size_t n = loops.size();
        const std::size_t first = nextLoop.fetch_add(1, std::memory_order_relaxed) % n;
        std::size_t best = first;
        int lightest = Weight(first);
        for (std::size_t k = 1; k < n && lightest > 0; ++k) {
            const std::size_t i = (first + k) % n;
            const int w = Weight(i);
            if (w < lightest) {
                best = i;
                lightest = w;
            }
        }
        return best;
    }

    // Guards what follows. Once running is false nothing new is posted to the loop, so the I/O
    // threads run out of work and end.
    mutable std::mutex lock;
    bool running = false;
    std::size_t open = 0;
    std::size_t evicting = 0;  // closed for room, not yet by their loop
    std::list<std::weak_ptr<Connection>> all;
    // Connections still sending their request, oldest first: the first to go at the limit.
    std::list<std::weak_ptr<Connection>> reading;

    std::array<LimitLog, static_cast<size_t>(Limit::kCount)> limitLogs;

    std::mutex threadsLock;
    std::condition_variable threadsEnded;
    int liveThreads = 0;

    void Log(Limit kind, const std::string& text) {
        limitLogs[static_cast<size_t>(kind)].Write(text, limits.limitLogInterval);
    }
    // Takes the oldest connection still sending its request out of the reading list; empty if none.
    std::shared_ptr<Connection> TakeOldestReading();  // with lock held
};

namespace {

using Shared = THttpServer::Shared;

class Connection final : public IReplyChannel, public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Shared> server, Shared::Loop& loop, Socket socket)
        : server_(std::move(server)),
          loop_(loop),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          native_(socket_.native_handle()) {
        loop_.waiting.fetch_add(1, std::memory_order_relaxed);
    }
    ~Connection() override { Uncount(); }

    // With the server's lock held: where this connection stands in its lists.
    std::list<std::weak_ptr<Connection>>::iterator allPos;
    std::list<std::weak_ptr<Connection>>::iterator readingPos;
    bool inReading = false;
    bool registered = false;
    bool evicting = false;  // counted in the server's evicting

    // From the listener: the connection starts reading on its own loop.
    void Begin() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->Start(); });
    }

private:
    void Start() {
        if (state_ != State::Reading) return;  // closed by a stop before it began
        started_ = Clock::now();
        ArmTimer(started_ + server_->limits.idleTimeout);
        socket_.async_read_some(
            buffer_.prepare(4096),
            [self = shared_from_this()](error_code ec, std::size_t n) { self->OnFirstBytes(ec, n); });
    }

public:
    // With the server's lock held, from any thread: ends both directions at once, even while a
    // handler that blocks holds the connection's loop. The close itself follows on that loop.
    void ShutdownNow() {
        gone_.store(true, std::memory_order_release);
        socket_platform::ShutdownBoth(native_);
    }

    // From any thread: closes the connection on its own loop.
    void CloseSoon(std::optional<Limit> why = std::nullopt) {
        asio::post(socket_.get_executor(), [self = shared_from_this(), why] {
            if (why && self->state_ == State::Reading) self->LogLimit(*why);
            self->Close();
        });
    }

    void Send(HttpReply reply) override {
        RunOnLoop([self = shared_from_this(), r = std::move(reply)]() mutable { self->Write(std::move(r)); });
    }
    void Drop() override {
        RunOnLoop([self = shared_from_this()] { self->Close(); });
    }
    bool Gone() const override { return gone_.load(std::memory_order_acquire); }

private:
    enum class State { Reading, Answering, Writing, Closed };

    template <class F>
    void RunOnLoop(F&& f) {
        if (socket_.get_executor().running_in_this_thread()) {
            f();
            return;
        }
        // Nothing is posted once the server stops: its threads may be gone, and the connection
        // has been closed by the stop.
        std::lock_guard<std::mutex> guard(server_->lock);
        if (!server_->running) return;
        asio::post(socket_.get_executor(), std::forward<F>(f));
    }

    void LogLimit(Limit why) {
        const ServerLimits& l = server_->limits;
        switch (why) {
            case Limit::Idle:
                server_->Log(
                    why, "HTTP: a connection that sent nothing for " + Duration(l.idleTimeout) + " closed");
                break;
            case Limit::Timeout:
                server_->Log(why, "HTTP: a request not received whole within " + Duration(l.requestTimeout) +
                                      " closed");
                break;
            case Limit::Header:
                server_->Log(why, "HTTP: a request whose header is over 8 KiB closed");
                break;
            case Limit::Body:
                server_->Log(why, "HTTP: a request whose body is over 1 MiB closed");
                break;
            case Limit::Evicted:
                server_->Log(why, "HTTP: " + std::to_string(server_->connectionLimit) +
                                      " connections open: the oldest one still sending its request closed");
                break;
            default:
                break;
        }
    }

    void ArmTimer(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](error_code ec) { self->OnTimer(ec); });
    }

    void OnTimer(error_code ec) {
        if (ec || state_ == State::Closed) return;
        if (timer_.expiry() > Clock::now()) return;  // re-armed after this wait had fired
        if (state_ == State::Reading) LogLimit(receivedAny_ ? Limit::Timeout : Limit::Idle);
        Close();
    }

    void OnFirstBytes(error_code ec, std::size_t n) {
        if (state_ != State::Reading) return;
        if (ec) {
            Close();
            return;
        }
        buffer_.commit(n);
        receivedAny_ = true;
        if (server_->limits.requestTimeout > server_->limits.idleTimeout) {
            ArmTimer(started_ + server_->limits.requestTimeout);
        }
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](error_code e, std::size_t) { self->OnHeader(e); });
    }

    void OnReadError(error_code ec) {
        if (state_ != State::Reading) return;
        if (ec == http::error::header_limit) LogLimit(Limit::Header);
        if (ec == http::error::body_limit) LogLimit(Limit::Body);
        Close();
    }

    void OnHeader(error_code ec) {
        if (ec) return OnReadError(ec);
        if (state_ != State::Reading) return;
        const std::string_view method = View(parser_->get().method_string());
        if (!EqualsIgnoringCase(method, "GET") && !EqualsIgnoringCase(method, "POST") &&
            !EqualsIgnoringCase(method, "HEAD") && !EqualsIgnoringCase(method, "OPTIONS")) {
            Close();
            return;
        }
        if (!parser_->is_done()) {
            http::async_read(socket_, buffer_, *parser_,
                             [self = shared_from_this()](error_code e, std::size_t) {
                                 if (e) return self->OnReadError(e);
                                 self->OnRequest();
                             });
            return;
        }
        if (EqualsIgnoringCase(method, "POST") && !parser_->content_length() && !parser_->chunked()) {
            // A POST that declares no length is read until the peer closes its side.
            rawBody_ = true;
            const auto pending = buffer_.data();
            body_.append(static_cast<const char*>(pending.data()), pending.size());
            buffer_.consume(pending.size());
            if (body_.size() > kBodyLimit) return OnReadError(http::error::body_limit);
            ReadRawBody();
            return;
        }
        OnRequest();
    }

    void ReadRawBody() {
        socket_.async_read_some(buffer_.prepare(16 * 1024),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (self->state_ != State::Reading) return;
                                    self->buffer_.commit(n);
                                    const auto got = self->buffer_.data();
                                    self->body_.append(static_cast<const char*>(got.data()), got.size());
                                    self->buffer_.consume(got.size());
                                    if (self->body_.size() > kBodyLimit)
                                        return self->OnReadError(http::error::body_limit);
                                    if (ec == asio::error::eof) return self->OnRequest();
                                    if (ec) return self->OnReadError(ec);
                                    self->ReadRawBody();
                                });
    }

    void LeaveReading() {
        std::lock_guard<std::mutex> guard(server_->lock);
        if (inReading) {
            server_->reading.erase(readingPos);
            inReading = false;
        }
    }

    void OnRequest() {
        if (state_ != State::Reading) return;
        state_ = State::Answering;
        error_code ignored;
        timer_.cancel();
        LeaveReading();

        const auto& message = parser_->get();
        HttpRequest request;
        request.method = View(message.method_string());
        request.target = View(message.target());
        request.contentType = View(message[http::field::content_type]);
        request.body = rawBody_ ? std::string_view(body_) : std::string_view(message.body());
        for (const auto& field : message)
            request.fields.emplace_back(View(field.name_string()), View(field.value()));
        try {
            server_->handler(request, HttpResponder(shared_from_this()));
        } catch (...) {
            Close();
            return;
        }
        Uncount();
        // Answered later: watch whether the caller goes meanwhile. A POST read until the peer
        // closed has told its end already.
        if (state_ == State::Answering && !rawBody_) WatchPeer();
    }

    void WatchPeer() {
        socket_.async_read_some(asio::buffer(drain_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (self->state_ != State::Answering) return;
                                    if (ec) {
                                        self->gone_.store(true, std::memory_order_release);
                                        return;
                                    }
                                    self->WatchPeer();  // bytes after the request are not looked at
                                });
    }

    void Write(HttpReply reply) {
        if (state_ != State::Answering) return;
        state_ = State::Writing;
        error_code ignored;
        socket_.cancel(ignored);  // the watch on the peer
        std::string& out = out_;
        out.reserve(256 + reply.body.size());
        out += "HTTP/1.1 ";
        out += std::to_string(reply.status);
        out += ' ';
        out += View(http::obsolete_reason(static_cast<http::status>(reply.status)));
        out += "\r\n";
        if (!reply.contentType.empty()) {
            out += "Content-Type: ";
            out += reply.contentType;
            out += "\r\n";
        }
        for (const auto& [field, value] : reply.headers) {
            out += field;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "Cache-Control: no-store\r\nContent-Length: ";
        out += std::to_string(reply.body.size());
        out += "\r\nConnection: close\r\n\r\n";
        // Written raw so that a HEAD reply carries the body as well.
        out += reply.body;
        ArmTimer(Clock::now() + server_->limits.requestTimeout);
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->state_ != State::Writing) return;
                              if (!ec) {
                                  error_code e;
                                  self->socket_.shutdown(tcp::socket::shutdown_send, e);
                              }
                              self->Close();
                          });
    }

    // Through its handler or closed: no longer weighs on its loop.
    void Uncount() {
        if (!counted_) return;
        counted_ = false;
        loop_.waiting.fetch_sub(1, std::memory_order_relaxed);
    }

    void Close() {
        if (state_ == State::Closed) return;
        state_ = State::Closed;
        Uncount();
        gone_.store(true, std::memory_order_release);
        {
            // Out of the registry before the socket closes, so that a shutdown from another thread
            // never meets a descriptor already reused.
            std::lock_guard<std::mutex> guard(server_->lock);
            if (inReading) {
                server_->reading.erase(readingPos);
                inReading = false;
            }
            if (evicting) {
                --server_->evicting;
                evicting = false;
            }
            if (registered) {
                server_->all.erase(allPos);
                registered = false;
                --server_->open;
            }
        }
        error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    std::shared_ptr<Shared> server_;  // first: what the socket and timer need outlives them
    Shared::Loop& loop_;
    Socket socket_;
    Timer timer_;
    const socket_platform::NativeSocket native_;
    State state_ = State::Reading;
    std::atomic<bool> gone_{false};
    bool counted_ = true;  // in its loop's waiting
    bool receivedAny_ = false;
    bool rawBody_ = false;
    Clock::time_point started_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string body_;
    std::string out_;
    std::array<char, 512> drain_{};
};

// One listening socket and its accept loop.
class Listener final : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<Shared> server, asio::io_context& loop)
        : server_(std::move(server)),
          executor_(loop.get_executor()),
          acceptor_(executor_),
          pause_(executor_) {}

    Acceptor& acceptor() { return acceptor_; }

    void Accept() {
        const std::size_t loop = server_->PickLoop();
        acceptor_.async_accept(server_->loops[loop]->context.get_executor(),
                               [self = shared_from_this(), loop](error_code ec, Socket socket) {
                                   self->OnAccept(ec, std::move(socket), loop);
                               });
    }

    void CloseSoon() {
        asio::post(executor_, [self = shared_from_this()] {
            error_code ignored;
            self->stopped_ = true;
            self->pause_.cancel();
            self->acceptor_.close(ignored);
        });
    }

private:
    void OnAccept(error_code ec, Socket socket, std::size_t loop) {
        if (stopped_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        if (ec) {
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory || ec.value() == ENFILE) {
                // Out of descriptors: the oldest connection still sending its request makes room,
                // and accepting waits a moment.
                server_->Log(Limit::Accept, "HTTP: cannot accept connections for a moment: " + ec.message());
                std::shared_ptr<Connection> victim;
                {
                    std::lock_guard<std::mutex> guard(server_->lock);
                    victim = server_->TakeOldestReading();
                }
                if (victim) victim->CloseSoon();
                pause_.expires_after(kAcceptPause);
                pause_.async_wait([self = shared_from_this()](error_code e) {
                    if (!e && !self->stopped_) self->Accept();
                });
                return;
            }
            Accept();  // a connection that failed on its way in
            return;
        }
        socket_platform::PrepareConnectionSocket(socket.native_handle());
        Admit(std::move(socket), *server_->loops[loop]);
        AcceptWhenRoom();
    }

    void AcceptWhenRoom() {
        bool wait = false;
        {
            std::lock_guard<std::mutex> guard(server_->lock);
            wait = server_->evicting >= kEvictionsInFlight;
        }
        if (!wait) {
            Accept();
            return;
        }
        pause_.expires_after(kEvictionWait);
        pause_.async_wait([self = shared_from_this()](error_code e) {
            if (!e && !self->stopped_) self->AcceptWhenRoom();
        });
    }

    void Admit(Socket socket, Shared::Loop& loop) {
        auto connection = std::make_shared<Connection>(server_, loop, std::move(socket));
        std::shared_ptr<Connection> victim;
        bool refused = false;
        {
            std::lock_guard<std::mutex> guard(server_->lock);
            if (!server_->running) return;
            if (server_->open >= server_->connectionLimit) {
                victim = server_->TakeOldestReading();
                refused = !victim;
                if (victim) {
                    victim->evicting = true;
                    ++server_->evicting;
                }
            }
            if (!refused) {
                ++server_->open;
                connection->allPos = server_->all.insert(server_->all.end(), connection);
                connection->registered = true;
                connection->readingPos = server_->reading.insert(server_->reading.end(), connection);
                connection->inReading = true;
            }
        }
        if (victim) victim->CloseSoon(Limit::Evicted);
        if (refused) {
            server_->Log(Limit::Refused,
                         "HTTP: " + std::to_string(server_->connectionLimit) +
                             " connections open, all being answered: a new connection refused");
            return;  // the socket closes with the connection object
        }
        connection->Begin();
    }

    std::shared_ptr<Shared> server_;
    Executor executor_;
    Acceptor acceptor_;
    Timer pause_;
    bool stopped_ = false;
};

}  // namespace

std::shared_ptr<Connection> THttpServer::Shared::TakeOldestReading() {
    while (!reading.empty()) {
        std::shared_ptr<Connection> oldest = reading.front().lock();
        reading.pop_front();
        if (oldest) {
            oldest->inReading = false;
            return oldest;
        }
    }
    return nullptr;
}

struct HttpResponder::State {
    explicit State(std::shared_ptr<IReplyChannel> c) : channel(std::move(c)) {}
    ~State() {
        if (!answered.exchange(true)) {
            try {
                channel->Drop();
            } catch (...) {
                // Nobody to tell; the connection ends with the server at the latest.
            }
        }
    }
    std::shared_ptr<IReplyChannel> channel;
    std::atomic<bool> answered{false};
};

HttpResponder::HttpResponder(std::shared_ptr<IReplyChannel> channel)
    : state_(std::make_shared<State>(std::move(channel))) {}

void HttpResponder::Reply(HttpReply reply) const {
    if (!state_ || state_->answered.exchange(true)) return;
    state_->channel->Send(std::move(reply));
}

void HttpResponder::Close() const {
    if (!state_ || state_->answered.exchange(true)) return;
    state_->channel->Drop();
}

bool HttpResponder::CallerGone() const { return !state_ || state_->channel->Gone(); }

namespace {
// Passes the answer on to another responder, with header fields added to a reply.
class AddingHeaders final : public IReplyChannel {
public:
    AddingHeaders(HttpResponder inner, std::vector<std::pair<std::string, std::string>> headers)
        : inner_(std::move(inner)), headers_(std::move(headers)) {}
    void Send(HttpReply reply) override {
        reply.headers.insert(reply.headers.end(), headers_.begin(), headers_.end());
        inner_.Reply(std::move(reply));
    }
    void Drop() override { inner_.Close(); }
    bool Gone() const override { return inner_.CallerGone(); }

private:
    HttpResponder inner_;
    std::vector<std::pair<std::string, std::string>> headers_;
};
}  // namespace

HttpResponder HttpResponder::WithHeaders(std::vector<std::pair<std::string, std::string>> headers) const {
    return HttpResponder(std::make_shared<AddingHeaders>(*this, std::move(headers)));
}

int DefaultThreadCount() { return std::max(2, socket_platform::UsableCores()); }

struct THttpServer::Impl {
    std::shared_ptr<Shared> shared;
    int port = 0;
    bool activated = false;
    bool active = false;
    int boundPort = 0;
    bool ipv6 = false;
    std::vector<std::shared_ptr<Listener>> listeners;
    std::vector<std::thread> threads;

    void Activate();
    void Listen();
    bool Deactivate(std::chrono::milliseconds wait);
};

namespace {

// Opens, binds and listens; the error of the step that failed.
error_code OpenListening(Acceptor& acceptor, const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket_platform::PrepareListeningSocket(acceptor.native_handle(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// The port is someone else's: the one failure of the IPv6 side that ends the start.
bool PortTaken(error_code ec) {
    return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

}  // namespace

void THttpServer::Impl::Listen() {
    // With port 0 the IPv6 side must take the port the IPv4 side was given; a port free on one and
    // taken on the other is tried again with another.
    for (int attempt = 0;; ++attempt) {
        auto v4 = std::make_shared<Listener>(shared, shared->loops[0]->context);
        error_code ec = OpenListening(v4->acceptor(), tcp::endpoint(asio::ip::address_v4::loopback(),
                                                                    static_cast<unsigned short>(port)));
        tcp::endpoint local;
        if (!ec) local = v4->acceptor().local_endpoint(ec);
        if (ec) {
            throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                     ec.message());
        }
        auto v6 = std::make_shared<Listener>(shared, shared->loops[0]->context);
        ec = OpenListening(v6->acceptor(), tcp::endpoint(asio::ip::address_v6::loopback(), local.port()));
        if (ec && PortTaken(ec)) {
            error_code ignored;
            v4->acceptor().close(ignored);
            if (port == 0 && attempt < 20) continue;
            throw std::runtime_error("cannot listen on [::1]:" + std::to_string(local.port()) + ": " +
                                     ec.message());
        }
        boundPort = local.port();
        listeners.push_back(v4);
        if (ec) {
            WriteLog("HTTP: IPv6 is not available on this machine (" + ec.message() +
                     "); listening on 127.0.0.1 only");
        } else {
            ipv6 = true;
            listeners.push_back(v6);
        }
        return;
    }
}

void THttpServer::Impl::Activate() {
    if (activated) throw std::runtime_error("the HTTP server " + shared->name + " was activated before");
    activated = true;
    const std::size_t files = socket_platform::RaiseOpenFileLimit();
    shared->connectionLimit = shared->limits.maxConnections;
    if (files != 0) {
        // Each loop holds a few descriptors of its own (its poller, its wake-up and its timers).
        const std::size_t reserved = kReservedDescriptors + kLoopDescriptors * shared->loops.size();
        const std::size_t room = files > 2 * reserved ? files - reserved : files / 2;
        shared->connectionLimit = std::min(shared->connectionLimit, room);
    }
    shared->connectionLimit = std::max<std::size_t>(shared->connectionLimit, 1);
    Listen();
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->running = true;
    }
    for (auto& loop : shared->loops) shared->work.push_back(asio::make_work_guard(loop->context));
    for (auto& listener : listeners) listener->Accept();
    try {
        for (int i = 0; i < shared->limits.threads; ++i) {
            {
                std::lock_guard<std::mutex> guard(shared->threadsLock);
                ++shared->liveThreads;
            }
            try {
                threads.emplace_back([s = shared, i] {
                    for (;;) {
                        try {
                            s->loops[static_cast<std::size_t>(i)]->context.run();
                            break;
                        } catch (...) {
                            // A handler that raised: the loop goes on serving the rest.
                        }
                    }
                    std::lock_guard<std::mutex> guard(s->threadsLock);
                    --s->liveThreads;
                    s->threadsEnded.notify_all();
                });
            } catch (...) {
                std::lock_guard<std::mutex> guard(shared->threadsLock);
                --shared->liveThreads;
                throw;
            }
        }
    } catch (const std::exception& e) {
        active = true;
        Deactivate(std::chrono::seconds(5));
        throw std::runtime_error(std::string("cannot start the HTTP server's threads: ") + e.what());
    }
    active = true;
}

bool THttpServer::Impl::Deactivate(std::chrono::milliseconds wait) {
    if (!active) return true;
    active = false;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->running = false;
        for (auto& weak : shared->all) {
            if (auto c = weak.lock()) {
                c->ShutdownNow();
                open.push_back(std::move(c));
            }
        }
    }
    for (auto& listener : listeners) listener->CloseSoon();
    for (auto& c : open) c->CloseSoon();
    open.clear();
    listeners.clear();
    // Each thread now runs what the closes left, then ends for want of work.
    shared->work.clear();
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(shared->threadsLock);
        ended = shared->threadsEnded.wait_for(guard, wait, [this] { return shared->liveThreads == 0; });
    }
    for (auto& t : threads) {
        if (ended) {
            t.join();
        } else {
            t.detach();  // it holds what it uses
        }
    }
    threads.clear();
    return ended;
}

THttpServer::THttpServer(std::string instanceName, AsyncRequestHandler handler, ServerLimits limits)
    : impl_(std::make_unique<Impl>()) {
    impl_->shared = std::make_shared<Shared>(std::move(instanceName), std::move(handler), limits);
}

THttpServer::THttpServer(std::string instanceName, RequestHandler handler, ServerLimits limits)
    : THttpServer(
          std::move(instanceName),
          AsyncRequestHandler([h = std::move(handler)](const HttpRequest& request, HttpResponder responder) {
              HttpReply reply;
              if (h(request, reply)) {
                  responder.Reply(std::move(reply));
              } else {
                  responder.Close();
              }
          }),
          limits) {}

THttpServer::THttpServer(std::string instanceName, RequestHandler handler,
                         std::chrono::milliseconds requestTimeout)
    : THttpServer(std::move(instanceName), std::move(handler), [requestTimeout] {
          ServerLimits limits;
          limits.requestTimeout = requestTimeout;
          return limits;
      }()) {}

THttpServer::~THttpServer() { impl_->Deactivate(std::chrono::milliseconds(5000)); }

const std::string& THttpServer::InstanceName() const { return impl_->shared->name; }
void THttpServer::SetDefaultPort(int port) { impl_->port = port; }
void THttpServer::Activate() { impl_->Activate(); }
bool THttpServer::Active() const { return impl_->active; }
int THttpServer::BoundPort() const { return impl_->boundPort; }
std::string THttpServer::BoundAddress() const { return "127.0.0.1"; }
bool THttpServer::ListensOnIpv6() const { return impl_->ipv6; }
int THttpServer::ThreadCount() const { return impl_->shared->limits.threads; }
std::size_t THttpServer::ConnectionLimit() const { return impl_->shared->connectionLimit; }

std::size_t THttpServer::OpenConnections() const {
    std::lock_guard<std::mutex> guard(impl_->shared->lock);
    return impl_->shared->open;
}

void THttpServer::CloseAllConnections() {
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> guard(impl_->shared->lock);
        if (!impl_->shared->running) return;
        for (auto& weak : impl_->shared->all) {
            if (auto c = weak.lock()) {
                c->ShutdownNow();
                open.push_back(std::move(c));
            }
        }
    }
    for (auto& c : open) c->CloseSoon();
}

bool THttpServer::Deactivate(std::chrono::milliseconds wait) { return impl_->Deactivate(wait); }

void HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpResponder responder) {
    if (!EqualsIgnoringCase(request.method, "GET") && !EqualsIgnoringCase(request.method, "POST") &&
        !EqualsIgnoringCase(request.method, "HEAD")) {
        responder.Close();
        return;
    }
    try {
        std::string requestText = BuildRequestText(request);
        std::string callback = GetParamValue(requestText, "callback");
        const std::string td = GetParamValue(requestText, "td");
        WriteLog(RequestLogText(request, requestText));
        StartCommand(
            td, std::move(requestText), host, [responder] { return responder.CallerGone(); },
            [responder, callback = std::move(callback)](CommandOutcome&& outcome) {
                if (outcome.error || outcome.dropped) {
                    responder.Close();
                    return;
                }
                try {
                    std::string envelope = ReplyEnvelope(callback, outcome.reply);
                    WriteLog(envelope);
                    HttpReply reply;
                    reply.contentType = kReplyContentType;
                    reply.headers = {{"X-Content-Type-Options", "nosniff"}};
                    reply.body = std::move(envelope);
                    responder.Reply(std::move(reply));
                } catch (...) {
                    responder.Close();
                }
            });
    } catch (...) {
        responder.Close();
    }
}

namespace {
// The answer of one request, kept for a caller that waits for it in place.
class WaitingChannel final : public IReplyChannel {
public:
    void Send(HttpReply reply) override { Settle(std::move(reply)); }
    void Drop() override { Settle(std::nullopt); }
    bool Gone() const override { return false; }
    std::optional<HttpReply> Wait() { return answer_.get_future().get(); }

private:
    void Settle(std::optional<HttpReply> answer) {
        try {
            answer_.set_value(std::move(answer));
        } catch (const std::future_error&) {
            // Answered before: the first answer counts.
        }
    }
    std::promise<std::optional<HttpReply>> answer_;
};
}  // namespace

bool HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpReply& reply) {
    auto channel = std::make_shared<WaitingChannel>();
    HandleCommandGet(request, host, HttpResponder(channel));
    std::optional<HttpReply> answer = channel->Wait();
    if (!answer) return false;
    reply = std::move(*answer);
    return true;
}

void StartHttpServer(std::unique_ptr<THttpServer>& FHttpServer, int port, ICommandHost& host) {
    auto server = std::make_unique<THttpServer>(
        "HTTPCLAA" + std::to_string(port),
        AsyncRequestHandler([&host](const HttpRequest& request, HttpResponder responder) {
            HandleCommandGet(request, host, std::move(responder));
        }));
    server->SetDefaultPort(port);
    FHttpServer = std::move(server);
    FHttpServer->Activate();
}

bool StopHttpServer(std::unique_ptr<THttpServer>& FHttpServer) {
    if (!FHttpServer) return true;
    bool ended = false;
    try {
        FHttpServer->CloseAllConnections();
        ended = FHttpServer->Deactivate(std::chrono::milliseconds(5000));
    } catch (...) {
        ended = false;
    }
    // Whatever still runs holds what it uses itself: the server can go either way.
    FHttpServer.reset();
    return ended;
}

}  // namespace varnelle
