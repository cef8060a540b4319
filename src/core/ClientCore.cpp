#include "core/ClientCore.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cards/CardDrivers.h"
#include "cards/ElecReader.h"
#include "cards/YhReader.h"
#include "endpoint/CallerGate.h"
#include "endpoint/HttpServer.h"
#include "support/Config.h"
#include "support/LinkOpener.h"
#include "support/RandomToken.h"

namespace varnelle {

// Shared by the core and the endpoint's request handler: I/O threads that outlast the close's
// bound keep the handler alive themselves, and the handler keeps the host and the readers alive
// for as long as those threads may still use them.
struct TClientCore::Host final : ICommandHost {
    explicit Host(Options o) : options(std::move(o)) {}

    ICardReaderA& ElecReader() override {
        std::lock_guard<std::mutex> lock(readersLock);
        if (!elec) {
            elec = std::make_shared<TElecReader>(options.ElecReaderFactory ? options.ElecReaderFactory
                                                                           : MakeElecDriverFactory());
            // A command that reaches a closed client is refused as after the close.
            if (closed) elec->Shutdown(std::chrono::milliseconds(0));
        }
        return *elec;
    }

    ICardReaderB& YhReader() override {
        std::lock_guard<std::mutex> lock(readersLock);
        if (!yh) {
            yh = std::make_shared<TYhReader>(options.YhReaderFactory ? options.YhReaderFactory
                                                                     : MakeYhDriverFactory());
            if (closed) yh->Shutdown(std::chrono::milliseconds(0));
        }
        return *yh;
    }

    void RequestReceiptPrint(const Receipt& receipt) override {
        if (options.RequestReceiptPrint) options.RequestReceiptPrint(receipt);
    }

    void SaveUserNo(const std::string& value) override { varnelle::SaveUserNo(value); }

    void OpenLink(const std::string& link) override {
        if (options.OpenLink) {
            options.OpenLink(link);
        } else {
            varnelle::OpenLink(link);
        }
    }

    // Each reader gets the bound for its command in progress, both at once, so two hung readers
    // cost the bound once. The readers are let go only when no I/O thread of the endpoint can
    // still hold them (the endpoint stopped in full); otherwise the host keeps them, and whoever
    // keeps the host.
    bool ShutdownReaders(bool connectionsEnded) {
        std::shared_ptr<TElecReader> a;
        std::shared_ptr<TYhReader> b;
        {
            std::lock_guard<std::mutex> lock(readersLock);
            closed = true;
            a = elec;
            b = yh;
        }
        bool bEnded = true;
        std::thread other;
        if (b) {
            try {
                other = std::thread([&] { bEnded = b->Shutdown(options.ReaderShutdownBound); });
            } catch (const std::system_error&) {
                bEnded = b->Shutdown(options.ReaderShutdownBound);  // no thread to spare: one after the other
            }
        }
        const bool aEnded = !a || a->Shutdown(options.ReaderShutdownBound);
        if (other.joinable()) other.join();
        const bool ended = aEnded && bEnded;
        if (connectionsEnded) {
            std::lock_guard<std::mutex> lock(readersLock);
            elec.reset();
            yh.reset();
        }
        return ended;
    }

    const Options options;
    std::mutex readersLock;
    bool closed = false;
    std::shared_ptr<TElecReader> elec;
    std::shared_ptr<TYhReader> yh;
};

struct TClientCore::Server {
    // Made at start, never written anywhere: the browser marks its page's requests with it.
    const std::string callerToken = NewRandomToken();
    std::unique_ptr<THttpServer> FHttpServer;
    bool closed = false;
    bool leftThreadsRunning = false;
};

TClientCore::TClientCore() : TClientCore(Options{}) {}

TClientCore::TClientCore(Options options)
    : host_(std::make_shared<Host>(std::move(options))), server_(std::make_unique<Server>()) {}

TClientCore::~TClientCore() { Close(); }

void TClientCore::StartHttpServer(int port) {
    if (server_->FHttpServer || server_->closed) throw std::logic_error("the endpoint was started already");
    // Only the start page's own requests (or, with HTTPOPEN=1, every caller on loopback) reach the
    // commands; the start page's origin comes from CLIURL, which the start address begins with.
    auto gate = std::make_shared<TCallerGate>(
        CallerPolicyFromSettings(ReadConfigString("HTTPOPEN", ""), ReadConfigString("HTTPORIGINS", ""),
                                 ReadConfigString("CLIURL", ""), server_->callerToken, port));
    // Asynchronous: a card command is answered from its reader's worker, so no I/O thread waits
    // for a card.
    ServerLimits limits;
    limits.requestTimeout = host_->options.RequestTimeout;
    auto server = std::make_unique<THttpServer>(
        "HTTPCLAA" + std::to_string(port),
        GuardHandler(gate,
                     AsyncRequestHandler([host = host_](const HttpRequest& request, HttpResponder responder) {
                         HandleCommandGet(request, *host, std::move(responder));
                     })),
        limits);
    server->SetDefaultPort(port);
    server->Activate();  // throws; the inactive server is freed here
    gate->SetPort(server->BoundPort());
    server_->FHttpServer = std::move(server);
}

const std::string& TClientCore::CallerToken() const { return server_->callerToken; }

bool TClientCore::ServerActive() const { return server_->FHttpServer && server_->FHttpServer->Active(); }

int TClientCore::BoundPort() const { return server_->FHttpServer ? server_->FHttpServer->BoundPort() : 0; }

std::string TClientCore::BoundAddress() const {
    return server_->FHttpServer ? server_->FHttpServer->BoundAddress() : std::string();
}

ICommandHost& TClientCore::CommandHost() { return *host_; }

bool TClientCore::Close() {
    if (server_->closed) return !server_->leftThreadsRunning;
    server_->closed = true;
    bool connectionsEnded = true;
    if (server_->FHttpServer) connectionsEnded = varnelle::StopHttpServer(server_->FHttpServer);
    const bool readersEnded = host_->ShutdownReaders(connectionsEnded);
    server_->leftThreadsRunning = !(connectionsEnded && readersEnded);
    return !server_->leftThreadsRunning;
}

bool TClientCore::LeftThreadsRunning() const { return server_->leftThreadsRunning; }

}  // namespace varnelle

namespace varnelle {

void EndProcessLeavingThreads(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace varnelle
