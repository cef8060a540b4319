#pragma once
// Who may drive the endpoint. The client's own browser marks every request of its page with a
// header holding a random token made at start; any other caller (a page in another browser, a
// foreign site shown in ours, a name that DNS turns into 127.0.0.1) is refused before the request
// road runs. Pure decisions on the request and a policy, and a wrapper around the request handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/HttpRequest.h"
#include "endpoint/HttpServer.h"

namespace varnelle {

// The header the client's browser adds to its page's requests; a page cannot read it.
inline constexpr std::string_view kCallerHeader = "X-Varnelle-Caller";

struct TCallerPolicy {
    int port = 0;       // the endpoint's port: the only Host accepted is loopback at it
    std::string token;  // the start's token; empty: no request can carry it
    bool open = false;  // HTTPOPEN=1: every caller with a good Host is served, token or not
    // Origins whose pages may call with a preflight ("scheme://host[:port]", lower case): the start
    // address's first, then those of HTTPORIGINS.
    std::vector<std::string> origins;
    std::string startOrigin;  // the start address's origin alone (Private Network Access)
};

// The origin of an address, "scheme://host[:port]" in lower case without a default port;
// "file://" for a file:// address (what the engine sends as such a page's Origin); empty when it
// has none (about:blank, no "://").
std::string OriginOf(std::string_view address);

// The policy from the settings: HTTPOPEN ("1" opens), HTTPORIGINS (comma-separated origins,
// blanks around them ignored, a trailing "/" dropped), the start address and the token.
TCallerPolicy CallerPolicyFromSettings(std::string_view httpOpen, std::string_view httpOrigins,
                                       std::string_view startAddress, std::string token, int port);

enum class TCallerVerdict {
    Serve,      // run the request road
    Preflight,  // a CORS preflight from an allowed origin: answered by the gate
    Refuse,     // 403, empty body, a log line; no command runs
    Drop,       // a plain OPTIONS: no reply, no log line, as for any other method
};

TCallerVerdict JudgeCaller(const HttpRequest& request, const TCallerPolicy& policy);

// True when the request's Host is 127.0.0.1, localhost or [::1] at the policy's port (or without
// a port), or when there is no Host at all: every browser sends one, so a name that DNS turned
// into 127.0.0.1 is always seen here.
bool HostIsEndpoint(std::string_view host, int port);

// The answer to an allowed preflight (status 204, the CORS fields; the Private Network field only
// for the start address's origin when it is asked for).
void FillPreflightReply(const HttpRequest& request, const TCallerPolicy& policy, HttpReply& reply);

// The log line of a refusal: method, target with secrets masked (cut at 1 KiB), Host and, when
// present, Origin and Referer. Never the caller header's value.
std::string RefusalLogText(const HttpRequest& request);

// At most one line a second; the lines held back are counted and the next line says how many.
class TLineLimiter {
public:
    // The count held back since the last line when a line may be written now, nothing otherwise.
    std::optional<std::uint64_t> Admit(std::chrono::steady_clock::time_point now);

private:
    std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t heldBack_ = 0;
};

// The gate around the request handler: refused callers get 403 with an empty body and a
// (rate-limited) log line, allowed preflights their answer, plain OPTIONS nothing; everything
// else reaches inner, and a reply to an allowed origin carries Access-Control-Allow-Origin.
class TCallerGate {
public:
    explicit TCallerGate(TCallerPolicy policy);
    // The port once it is known (a server started on port 0 learns it only when bound).
    void SetPort(int port);

    // The gate's part, for a handler of any shape: nothing when the request goes on to the request
    // road; otherwise whether to send reply (true: the 403 or the preflight's answer, already in
    // reply and logged) or to close without a reply (false).
    std::optional<bool> Screen(const HttpRequest& request, HttpReply& reply);
    // On the road's reply: lets a page of an allowed origin read it.
    void Decorate(const HttpRequest& request, HttpReply& reply) const;
    // Screen, then inner and Decorate.
    bool Handle(const HttpRequest& request, HttpReply& reply, const RequestHandler& inner);

private:
    TCallerPolicy policy_;
    std::atomic<int> port_;
    TLineLimiter limiter_;
};

// inner behind the gate; the gate is shared with the caller, which may still set its port.
RequestHandler GuardHandler(std::shared_ptr<TCallerGate> gate, RequestHandler inner);
// The same for a handler that answers later: the gate's fields go with whatever reply inner gives.
AsyncRequestHandler GuardHandler(std::shared_ptr<TCallerGate> gate, AsyncRequestHandler inner);

}  // namespace varnelle
