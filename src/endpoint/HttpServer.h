#pragma once
// The local HTTP endpoint: a small threaded HTTP server that knows only a request handler, and the
// start, request road and stop of the client's command endpoint on top of it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "domain/CommandHost.h"
#include "endpoint/HttpRequest.h"

namespace varnelle {

// Called on the connection's thread for every GET, POST or HEAD request. True: write the reply
// (status 200) and close. False: close the connection without a reply.
using RequestHandler = std::function<bool(const HttpRequest& request, HttpReply& reply)>;

// Listens on 127.0.0.1 only. Every accepted connection is served on a thread of its own (threads
// are reused, and a new one is started whenever all are busy, so a slow handler never holds up
// another connection); one request per connection, then the connection is closed.
// Request limits: header 8 KiB, body 1 MiB, and the whole request within requestTimeout;
// a request beyond them is closed without a reply and never reaches the handler.
class THttpServer {
public:
    THttpServer(std::string instanceName, RequestHandler handler,
                std::chrono::milliseconds requestTimeout = std::chrono::seconds(30));
    // Waits for every connection thread when the server is still active.
    ~THttpServer();
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    const std::string& InstanceName() const;
    void SetDefaultPort(int port);  // 0: any free port (see BoundPort)
    // Binds, listens (backlog 15) and starts accepting. Throws std::runtime_error when the port is
    // taken or the socket cannot be opened; the server then stays inactive. At most once.
    void Activate();
    bool Active() const;
    int BoundPort() const;             // after Activate
    std::string BoundAddress() const;  // after Activate

    // Closes every live connection at once (a handler still running finds its connection gone).
    void CloseAllConnections();
    // Stops listening, closes what remains and waits up to wait for the connection threads.
    // False when some have not ended: the server must then not be freed.
    bool Deactivate(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request road: decoding, callback and td, the request log line (secrets masked), the command,
// the reply envelope, the reply log line. False when anything raised an error on the way.
bool HandleCommandGet(const HttpRequest& request, ICommandHost& host, HttpReply& reply);

// Creates the server named "HTTPCLAA" + port, stores it in FHttpServer and activates it. Throws
// std::runtime_error when activation fails, leaving the inactive server in FHttpServer.
void StartHttpServer(std::unique_ptr<THttpServer>& FHttpServer, int port, ICommandHost& host);

// Closes every connection, stops the server and frees it once its connection threads have ended
// (up to 5000 ms). A server whose threads are still running then is left allocated on purpose,
// since they still use it; FHttpServer is emptied either way and no error escapes. False when
// threads were left running (the caller's objects may still be in use by them).
bool StopHttpServer(std::unique_ptr<THttpServer>& FHttpServer);

}  // namespace varnelle
