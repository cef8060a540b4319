#include "endpoint/HttpServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "endpoint/CommandTable.h"
#include "support/ParamLookup.h"
#include "endpoint/ReplyEnvelope.h"
#include "endpoint/RequestDecoding.h"
#include "endpoint/SocketPlatform.h"
#include "support/Log.h"

namespace varnelle {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// A page opens many short connections at once (one per JSONP call). With a queue of 15 a burst
// overflows it and the kernel drops handshakes, each costing the page a retransmit of a second or
// more; 511 is what nginx uses.
constexpr int kBacklog = 511;
// Idle connection threads kept for reuse; beyond that a thread ends after its connection.
constexpr size_t kMaxIdleWorkers = 64;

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

// A connection thread and what it keeps between connections. Apart from its job slot (guarded by
// the pool's lock) it is used by its own thread alone.
struct Worker {
    asio::io_context ioc{1};
    beast::flat_buffer buffer;
    std::string body;
    std::string out;
    std::condition_variable wake;
    socket_platform::NativeSocket job = socket_platform::kInvalidSocket;
    bool quit = false;
};

// Runs one asynchronous operation on the worker's own context until it completes.
template <class Start>
error_code Await(Worker& w, Start start) {
    bool done = false;
    error_code result;
    start([&](error_code ec, std::size_t) {
        result = ec;
        done = true;
    });
    while (!done) {
        if (w.ioc.run_one() == 0) return asio::error::operation_aborted;
    }
    return result;
}

// Servers that were still running connection threads when stopped: kept reachable on purpose.
std::mutex abandonedLock;
std::vector<THttpServer*>* abandoned = nullptr;

void Abandon(THttpServer* server) {
    std::lock_guard<std::mutex> guard(abandonedLock);
    if (abandoned == nullptr) abandoned = new std::vector<THttpServer*>;
    abandoned->push_back(server);
}

}  // namespace

struct THttpServer::Impl {
    Impl(std::string n, RequestHandler h, std::chrono::milliseconds t)
        : name(std::move(n)), handler(std::move(h)), timeout(t) {}

    std::string name;
    RequestHandler handler;
    std::chrono::milliseconds timeout;
    int port = 0;

    asio::io_context listenIoc{1};  // owns the listening socket; never run
    tcp::acceptor acceptor{listenIoc};
    bool activated = false;
    bool active = false;
    int boundPort = 0;
    std::string boundAddress;

    // The listening thread only accepts, so the short queue of pending connections is drained
    // quickly; each connection goes to an idle connection thread, or to a new one when all are
    // busy, so a slow command never holds up another connection.
    std::thread listenThread;
    std::mutex poolLock;
    std::condition_variable allEnded;
    std::vector<Worker*> idle;
    size_t live = 0;
    bool stopping = false;

    // Live connections, in the order they were accepted. A socket is closed only after it has
    // left the registry, so the shutdown of a registered one never meets a reused descriptor.
    std::mutex registryLock;
    std::vector<socket_platform::NativeSocket> connections;
    bool closing = false;

    void Activate();
    void ListenThread();
    bool StartWorker(socket_platform::NativeSocket fd);  // with poolLock held
    void WorkerMain(std::unique_ptr<Worker> w);
    void Serve(Worker& w, socket_platform::NativeSocket fd);
    bool ReadRequest(Worker& w, Socket& s, http::request_parser<http::string_body>& parser,
                     bool& rawBody);
    void ServeRequest(Worker& w, Socket& s);
    void CloseAll();
    void StopAccepting();
    bool WaitForWorkers(std::optional<std::chrono::milliseconds> wait);
};

void THttpServer::Impl::Activate() {
    if (activated) throw std::runtime_error("the HTTP server " + name + " was activated before");
    activated = true;
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) socket_platform::PrepareListeningSocket(acceptor.native_handle(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kBacklog, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor.local_endpoint(ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 ec.message());
    }
    boundPort = local.port();
    boundAddress = local.address().to_string();
    try {
        listenThread = std::thread([this] { ListenThread(); });
    } catch (const std::exception& e) {
        error_code ignored;
        acceptor.close(ignored);
        throw std::runtime_error(std::string("cannot start the listening thread: ") + e.what());
    }
    active = true;
}

void THttpServer::Impl::ListenThread() {
    const socket_platform::NativeSocket listening = acceptor.native_handle();
    while (true) {
        socket_platform::AcceptFailure failure = socket_platform::AcceptFailure::None;
        const socket_platform::NativeSocket fd =
            socket_platform::AcceptConnection(listening, failure);
        if (failure == socket_platform::AcceptFailure::Stopped) break;
        if (failure != socket_platform::AcceptFailure::None) {
            // Out of descriptors or memory: give the connections in progress time to end.
            if (failure == socket_platform::AcceptFailure::RetryLater) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::lock_guard<std::mutex> guard(poolLock);
            if (stopping) break;
            continue;
        }
        std::lock_guard<std::mutex> guard(poolLock);
        if (stopping) {
            socket_platform::CloseSocket(fd);
            break;
        }
        if (!idle.empty()) {
            // Notified under the lock: once it is released the thread may serve, end and be gone.
            Worker* w = idle.back();
            idle.pop_back();
            w->job = fd;
            w->wake.notify_one();
        } else if (!StartWorker(fd)) {
            socket_platform::CloseSocket(fd);
        }
    }
}

bool THttpServer::Impl::StartWorker(socket_platform::NativeSocket fd) {
    try {
        auto w = std::make_unique<Worker>();
        w->job = fd;
        std::thread([this, owned = std::move(w)]() mutable { WorkerMain(std::move(owned)); })
            .detach();
    } catch (...) {
        return false;
    }
    ++live;
    return true;
}

void THttpServer::Impl::WorkerMain(std::unique_ptr<Worker> w) {
    while (true) {
        socket_platform::NativeSocket fd = socket_platform::kInvalidSocket;
        {
            std::unique_lock<std::mutex> guard(poolLock);
            w->wake.wait(guard,
                         [&] { return w->job != socket_platform::kInvalidSocket || w->quit; });
            if (w->job == socket_platform::kInvalidSocket) break;
            fd = w->job;
            w->job = socket_platform::kInvalidSocket;
        }
        Serve(*w, fd);
        std::lock_guard<std::mutex> guard(poolLock);
        if (stopping || idle.size() >= kMaxIdleWorkers) break;
        idle.push_back(w.get());
    }
    w.reset();
    std::lock_guard<std::mutex> guard(poolLock);
    if (--live == 0) allEnded.notify_all();
}

void THttpServer::Impl::Serve(Worker& w, socket_platform::NativeSocket fd) {
    error_code ec;
    Socket s(w.ioc);
    s.assign(tcp::v4(), fd, ec);
    if (ec) {
        socket_platform::CloseSocket(fd);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(registryLock);
        if (closing) {
            s.close(ec);
            return;
        }
        connections.push_back(fd);
    }
    try {
        ServeRequest(w, s);
    } catch (...) {
        // Whatever went wrong, the connection is closed below and nothing else happens.
    }
    // Handlers still queued (a cancelled timer, a cancelled read) run now, while their objects live.
    w.ioc.run();
    w.ioc.restart();
    {
        std::lock_guard<std::mutex> guard(registryLock);
        std::erase(connections, fd);
    }
    s.close(ec);
}

bool THttpServer::Impl::ReadRequest(Worker& w, Socket& s,
                                    http::request_parser<http::string_body>& parser,
                                    bool& rawBody) {
    rawBody = false;
    if (Await(w, [&](auto h) { http::async_read_header(s, w.buffer, parser, std::move(h)); }))
        return false;
    const std::string_view method = View(parser.get().method_string());
    if (!EqualsIgnoringCase(method, "GET") && !EqualsIgnoringCase(method, "POST") &&
        !EqualsIgnoringCase(method, "HEAD"))
        return false;
    if (!parser.is_done()) {
        return !Await(w, [&](auto h) { http::async_read(s, w.buffer, parser, std::move(h)); });
    }
    if (EqualsIgnoringCase(method, "POST") && !parser.content_length() && !parser.chunked()) {
        // A POST that declares no length is read until the peer closes its side.
        rawBody = true;
        w.body.clear();
        const auto pending = w.buffer.data();
        w.body.append(static_cast<const char*>(pending.data()), pending.size());
        w.buffer.consume(pending.size());
        char chunk[16 * 1024];
        while (w.body.size() <= kBodyLimit) {
            std::size_t got = 0;
            const error_code ec = Await(w, [&](auto h) {
                s.async_read_some(asio::buffer(chunk),
                                  [&got, h = std::move(h)](error_code e, std::size_t n) mutable {
                                      got = n;
                                      h(e, n);
                                  });
            });
            w.body.append(chunk, got);
            if (ec == asio::error::eof) return w.body.size() <= kBodyLimit;
            if (ec) return false;
        }
        return false;
    }
    return true;
}

void THttpServer::Impl::ServeRequest(Worker& w, Socket& s) {
    w.buffer.clear();
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    asio::steady_timer deadline(w.ioc);
    deadline.expires_after(timeout);
    deadline.async_wait([&s](error_code ec) {
        if (ec) return;
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.cancel(ignored);
    });
    bool rawBody = false;
    const bool received = ReadRequest(w, s, parser, rawBody);
    deadline.cancel();
    if (!received) return;

    const auto& message = parser.get();
    HttpRequest request;
    request.method = View(message.method_string());
    request.target = View(message.target());
    request.contentType = View(message[http::field::content_type]);
    request.body = rawBody ? std::string_view(w.body) : std::string_view(message.body());
    for (const auto& field : message) request.fields.emplace_back(View(field.name_string()), View(field.value()));

    HttpReply reply;
    bool answer = false;
    try {
        answer = handler(request, reply);
    } catch (...) {
        answer = false;
    }
    if (!answer) return;

    std::string& out = w.out;
    out.clear();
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
    out += "Content-Length: ";
    out += std::to_string(reply.body.size());
    out += "\r\nConnection: close\r\n\r\n";
    // Written raw so that a HEAD reply carries the body as well.
    out += reply.body;

    deadline.expires_after(timeout);
    deadline.async_wait([&s](error_code ec) {
        if (ec) return;
        error_code ignored;
        s.cancel(ignored);
    });
    const error_code ec =
        Await(w, [&](auto h) { asio::async_write(s, asio::buffer(out), std::move(h)); });
    deadline.cancel();
    if (!ec) {
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }
}

void THttpServer::Impl::CloseAll() {
    std::lock_guard<std::mutex> guard(registryLock);
    closing = true;
    for (socket_platform::NativeSocket fd : connections) {
        try {
            socket_platform::ShutdownBoth(fd);
        } catch (...) {
            // One connection that cannot be closed does not keep the others open.
        }
    }
}

void THttpServer::Impl::StopAccepting() {
    {
        std::lock_guard<std::mutex> guard(poolLock);
        if (stopping) return;
        stopping = true;
        for (Worker* w : idle) {
            w->quit = true;
            w->wake.notify_one();
        }
        idle.clear();
    }
    socket_platform::StopAccepting(acceptor.native_handle());
    if (listenThread.joinable()) listenThread.join();
}

bool THttpServer::Impl::WaitForWorkers(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock<std::mutex> guard(poolLock);
    if (!wait) {
        allEnded.wait(guard, [this] { return live == 0; });
        return true;
    }
    return allEnded.wait_for(guard, *wait, [this] { return live == 0; });
}

THttpServer::THttpServer(std::string instanceName, RequestHandler handler,
                         std::chrono::milliseconds requestTimeout)
    : impl_(std::make_unique<Impl>(std::move(instanceName), std::move(handler), requestTimeout)) {}

THttpServer::~THttpServer() {
    if (!impl_->active) return;
    impl_->StopAccepting();
    impl_->CloseAll();
    impl_->WaitForWorkers(std::nullopt);
}

const std::string& THttpServer::InstanceName() const { return impl_->name; }
void THttpServer::SetDefaultPort(int port) { impl_->port = port; }
void THttpServer::Activate() { impl_->Activate(); }
bool THttpServer::Active() const { return impl_->active; }
int THttpServer::BoundPort() const { return impl_->boundPort; }
std::string THttpServer::BoundAddress() const { return impl_->boundAddress; }
void THttpServer::CloseAllConnections() { impl_->CloseAll(); }

bool THttpServer::Deactivate(std::chrono::milliseconds wait) {
    if (!impl_->active) return true;
    impl_->StopAccepting();
    impl_->CloseAll();
    const bool ended = impl_->WaitForWorkers(wait);
    if (ended) {
        impl_->active = false;
        error_code ignored;
        impl_->acceptor.close(ignored);
    }
    return ended;
}

bool HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpReply& reply) {
    try {
        const std::string requestText = BuildRequestText(request);
        ReplyValues values;
        const std::string callback = GetParamValue(requestText, "callback");
        const std::string td = GetParamValue(requestText, "td");
        WriteLog(RequestLogText(request, requestText));
        RunCommand(td, requestText, values, host);
        std::string envelope = ReplyEnvelope(callback, values);
        WriteLog(envelope);
        reply.contentType = kReplyContentType;
        reply.headers = {{"X-Content-Type-Options", "nosniff"}};
        reply.body = std::move(envelope);
        return true;
    } catch (...) {
        return false;
    }
}

void StartHttpServer(std::unique_ptr<THttpServer>& FHttpServer, int port, ICommandHost& host) {
    auto server = std::make_unique<THttpServer>(
        "HTTPCLAA" + std::to_string(port),
        [&host](const HttpRequest& request, HttpReply& reply) {
            return HandleCommandGet(request, host, reply);
        });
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
    if (ended) {
        FHttpServer.reset();
    } else {
        Abandon(FHttpServer.release());
    }
    return ended;
}

}  // namespace varnelle
