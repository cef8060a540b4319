#pragma once
// The client without a window: the two card readers (each created on first use), the local HTTP
// endpoint and the command host between them, and the bounded close. The window, the probe and
// the benchmarks each create one; what only a window can do (the print step, the desktop's link
// opener) is handed in.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cards/ElecBinding.h"
#include "cards/YhBinding.h"
#include "domain/CommandHost.h"

namespace varnelle {

// What the core is given by its owner.
struct ClientCoreOptions {
    // Called on an endpoint I/O thread with the print command's texts: hands them on and returns
    // at once. Empty: the command is answered and its texts go nowhere.
    std::function<void(const Receipt&)> RequestReceiptPrint;
    // Opens a chat link (local code page). Empty: the desktop's opener.
    std::function<void(const std::string&)> OpenLink;
    // How each reader's instance is created. Empty: the installed driver or component.
    ElecFactory ElecReaderFactory;
    YhFactory YhReaderFactory;
    // A connection that has not delivered a whole request within this is closed.
    std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};
    // How long the close waits for each reader's command in progress.
    std::chrono::milliseconds ReaderShutdownBound{std::chrono::milliseconds(3000)};
};

class TClientCore {
public:
    using Options = ClientCoreOptions;

    TClientCore();
    explicit TClientCore(Options options);
    // Closes when Close has not run.
    ~TClientCore();
    TClientCore(const TClientCore&) = delete;
    TClientCore& operator=(const TClientCore&) = delete;

    // Starts the endpoint on port (0: any free port), named "HTTPCLAA" + port. Throws
    // std::runtime_error when it cannot listen (another instance holds the port); nothing is
    // then left running. At most once.
    void StartHttpServer(int port);
    // Only requests that carry CallerToken() in the caller header (the window's browser adds it to
    // its start page's requests) and name the endpoint in their Host reach the commands; with
    // HTTPOPEN=1 in the settings every caller on loopback does, as long as its Host is right.
    bool ServerActive() const;
    // The random token of this start, for the window's browser; never written anywhere.
    const std::string& CallerToken() const;
    int BoundPort() const;             // once started
    std::string BoundAddress() const;  // once started

    // The commands' view of the client, as the endpoint calls it.
    ICommandHost& CommandHost();

    // The bounded close: the endpoint stops first (every connection closed, no new command
    // starts), then each reader gets its bound to finish the command in progress and frees its
    // instance on its own thread. True when every thread ended within the bounds. A thread that
    // did not (a driver call that hangs) keeps what it uses alive itself: nothing it touches is
    // freed under it, and the process may end without joining it. Only the first call acts.
    bool Close();
    // True once a close has given up on a thread.
    bool LeftThreadsRunning() const;

    struct Host;

private:
    std::shared_ptr<Host> host_;
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace varnelle

namespace varnelle {

// The end of a process whose close left a thread running (inside a driver call that has not
// returned): the C streams are flushed, then the process ends without running static
// destructors, so the log, the code page and the executable folder stay intact under that thread
// until the system ends it with the process. The core's own objects need none of this: what the
// thread uses it owns. Everything of ours is on disk already (every
// log line and settings write is complete when its call returns), so nothing is lost.
[[noreturn]] void EndProcessLeavingThreads(int status);

}  // namespace varnelle
