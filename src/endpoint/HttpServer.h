#pragma once
// The local HTTP endpoint: a small HTTP server on an event loop that knows only a request handler,
// and the start, request road and stop of the client's command endpoint on top of it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/CommandHost.h"
#include "endpoint/HttpRequest.h"

namespace varnelle {

// Where the answer to one request goes. The server implements it for a connection; a caller that
// wants the answer in place (HandleCommandGet's synchronous form) implements it too.
class IReplyChannel {
public:
    virtual ~IReplyChannel() = default;
    virtual void Send(HttpReply reply) = 0;  // write the reply, then close
    virtual void Drop() = 0;                 // close without a reply
    virtual bool Gone() const = 0;           // nobody can receive the reply any more
};

// The handler's side of one request: answered once, from any thread, now or later. Copies share
// one answer: the first Reply or Close counts, later ones do nothing; when the last copy goes
// without either, the connection is closed without a reply.
class HttpResponder {
public:
    HttpResponder() = default;
    explicit HttpResponder(std::shared_ptr<IReplyChannel> channel);

    void Reply(HttpReply reply) const;
    void Close() const;
    // True once the caller has gone (its connection closed), so work for it can be skipped.
    bool CallerGone() const;
    // A responder for the same request whose reply carries headers besides its own (a check
    // around the handler adds its fields so, whenever and wherever the handler answers).
    HttpResponder WithHeaders(std::vector<std::pair<std::string, std::string>> headers) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Called on an I/O thread for every GET, POST, HEAD or OPTIONS request. The views of request stay
// valid for the call only; the responder may be kept and answered later from another thread. The
// handler must not block: the I/O threads are few and serve every connection.
using AsyncRequestHandler = std::function<void(const HttpRequest& request, HttpResponder responder)>;
// A handler that answers in place. True: write the reply and close; false: close without a reply.
// A card command it runs holds its I/O thread until the command has finished.
using RequestHandler = std::function<bool(const HttpRequest& request, HttpReply& reply)>;

// What the server allows; each limit writes a log line when it bites (at most one line per kind
// every few seconds, with the number of times it bit meanwhile).
struct ServerLimits {
    int threads = 0;                    // I/O threads; 0: DefaultThreadCount()
    std::size_t maxConnections = 1024;  // open at once; lowered to fit the open-file limit
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);  // whole request
    // Nothing sent yet. Chromium drops a connection it opened ahead and left unused after 10 s, so
    // the page never meets this close.
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(15);
    std::chrono::milliseconds limitLogInterval = std::chrono::seconds(10);
};

// The number of I/O threads a server starts by default: the cores this process may use, at least 2.
int DefaultThreadCount();

// Listens on 127.0.0.1 and [::1] (IPv4 alone, with a log line, where the machine has no IPv6). A
// fixed pool of I/O threads reads requests and writes replies asynchronously; one request per
// connection, then the connection is closed. Request limits: header 8 KiB, body 1 MiB, the whole
// request within requestTimeout, and the first byte within idleTimeout; a request beyond them is
// closed without a reply and never reaches the handler. Beyond maxConnections open connections,
// the oldest one still sending its request is closed for the new one; when every connection is
// already being answered, the new one is refused. Running out of descriptors refuses connections
// for a moment (the soft open-file limit is raised to the hard one on activation). No error on a
// connection or in a handler escapes the server. Every reply carries "Cache-Control: no-store".
class THttpServer {
public:
    THttpServer(std::string instanceName, AsyncRequestHandler handler, ServerLimits limits = {});
    THttpServer(std::string instanceName, RequestHandler handler, ServerLimits limits = {});
    THttpServer(std::string instanceName, RequestHandler handler, std::chrono::milliseconds requestTimeout);
    // Deactivates with a bound of 5000 ms when still active. I/O threads that outlast it keep
    // what they use alive themselves.
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    const std::string& InstanceName() const;
    void SetDefaultPort(int port);  // 0: any free port (see BoundPort)
    // Binds, listens (backlog 511) and starts the I/O threads. Throws std::runtime_error when the
    // port is taken on either address or a socket or thread cannot be had; the server then stays
    // inactive. At most once.
    void Activate();
    bool Active() const;
    int BoundPort() const;                // after Activate
    std::string BoundAddress() const;     // after Activate: "127.0.0.1"
    bool ListensOnIpv6() const;           // after Activate: [::1] at the same port too
    int ThreadCount() const;              // the fixed number of I/O threads
    std::size_t ConnectionLimit() const;  // after Activate: maxConnections as it applies
    std::size_t OpenConnections() const;

    // Closes every live connection at once (a card command still running finds its caller gone).
    void CloseAllConnections();
    // Stops listening, closes what remains and waits up to wait for the I/O threads to end.
    // False when some have not (a handler that blocks); they end on their own later.
    bool Deactivate(std::chrono::milliseconds wait);

    struct Shared;  // shared with the I/O threads and the connections, which may outlive this object

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request road: decoding, callback and td, the request log line (secrets masked), the command,
// the reply envelope, the reply log line, then the reply. A card command completes on its reader's
// worker and the reply goes from there. Methods other than GET, POST and HEAD (any letter case),
// and anything that raises an error on the way, close the connection without a reply.
void HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpResponder responder);
// The same road answered in place (waiting for a card command). False: close without a reply.
bool HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpReply& reply);

// Creates the server named "HTTPCLAA" + port, stores it in FHttpServer and activates it. Throws
// std::runtime_error when activation fails, leaving the inactive server in FHttpServer.
void StartHttpServer(std::unique_ptr<THttpServer>& FHttpServer, int port, ICommandHost& host);

// Closes every connection, stops the server and frees it, waiting up to 5000 ms for its I/O
// threads; FHttpServer is emptied either way and no error escapes. False when threads were left
// running (only a handler that blocks does that; they hold what they use themselves).
bool StopHttpServer(std::unique_ptr<THttpServer>& FHttpServer);

}  // namespace varnelle
