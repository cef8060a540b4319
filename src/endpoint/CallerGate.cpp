/*
 * Decides from a request's Host, method, Origin and token header whether it reaches the command
 * handler, and settles it here when it does not. The settings become a policy once; Screen judges
 * each request against it and lets it pass, fills in a reply or asks for a close without one.
 * Decorate supplies the fields that let a page of an allowed origin read the handler's answer. The
 * policy stays unchanged once the gate is built, so threads read it without a lock; the port is
 * atomic and the line limiter has its own mutex.
 */
#include "endpoint/CallerGate.h"

#include <utility>

#include "endpoint/RequestDecoding.h"
#include "support/Log.h"

namespace varnelle {

namespace {

constexpr std::size_t kLoggedTargetLimit = 1024;

// Changes A to Z only, whatever the locale, so bytes of UTF-8 text pass through unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Compares every byte whatever the first difference, so the time taken says nothing of the token.
bool SameSecret(std::string_view given, std::string_view secret) {
    // An empty secret matches nothing; otherwise a request without the header would equal an unset
    // token and be served.
    if (secret.empty() || given.size() != secret.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

bool IsOptions(std::string_view method) { return Lower(method) == "options"; }

bool OriginAllowed(std::string_view origin, const TCallerPolicy& policy) {
    if (origin.empty()) return false;
    const std::string lower = Lower(origin);
    for (const std::string& allowed : policy.origins)
        if (allowed == lower) return true;
    return false;
}

TCallerVerdict Judge(const HttpRequest& request, const TCallerPolicy& policy, int port) {
    // Host is checked before anything else, so neither a preflight nor the open setting gets round
    // it.
    if (!HostIsEndpoint(request.Field("Host"), port)) return TCallerVerdict::Refuse;
    // Preflights are settled before the token check because a browser sends them without the
    // page's custom headers; demanding the token here would block each listed origin.
    if (IsOptions(request.method)) {
        // A preflight names the method it asks for; any other OPTIONS is not ours to answer.
        if (request.Field("Access-Control-Request-Method").empty()) return TCallerVerdict::Drop;
        return OriginAllowed(request.Field("Origin"), policy) ? TCallerVerdict::Preflight
                                                              : TCallerVerdict::Refuse;
    }
    if (policy.open) return TCallerVerdict::Serve;
    return SameSecret(request.Field(kCallerHeader), policy.token) ? TCallerVerdict::Serve
                                                                  : TCallerVerdict::Refuse;
}

// The target for the log: the path as sent, then every query piece raw, except that a piece whose
// decoded text holds a secret's name is shown only up to that name, followed by "***".
std::string MaskedTarget(std::string_view target) {
    const std::size_t mark = target.find('?');
    std::string out(target.substr(0, mark));
    if (mark != std::string_view::npos) {
        out += '?';
        std::string_view query = target.substr(mark + 1);
        while (true) {
            const std::size_t amp = query.find('&');
            const std::string_view piece = query.substr(0, amp);
            // Decoding first lets a name written with percent escapes be recognised too. The
            // decoded text is used only when something was masked; other pieces are logged as
            // sent.
            const std::string masked = MaskSecrets(DecodeFormPiece(piece));
            if (masked.find("=***") != std::string::npos) {
                // The 4 is the length of "=***", so whatever follows the mask in this piece is
                // dropped.
                out += masked.substr(0, masked.find("=***") + 4);
            } else {
                out += piece;
            }
            // Must come before remove_prefix: npos + 1 wraps to 0, and the loop would never end.
            if (amp == std::string_view::npos) break;
            out += '&';
            query.remove_prefix(amp + 1);
        }
    }
    // Cut after masking, so the limit counts the text as logged: 1500 bytes become the first 1024
    // and " [476 bytes left out]".
    if (out.size() > kLoggedTargetLimit) {
        const std::size_t rest = out.size() - kLoggedTargetLimit;
        out.resize(kLoggedTargetLimit);
        out += " [" + std::to_string(rest) + " bytes left out]";
    }
    return out;
}

}  // namespace

std::string OriginOf(std::string_view address) {
    const std::size_t scheme = address.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    const std::string lowerScheme = Lower(address.substr(0, scheme));
    if (lowerScheme == "file") return "file://";  // what the engine sends for a page from disk
    std::string_view rest = address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const std::size_t at = rest.rfind('@');  // user information is no part of an origin
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (rest.empty()) return {};
    std::string host = Lower(rest);
    // A default port is not written in an origin.
    if ((lowerScheme == "http" && host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) ||
        (lowerScheme == "https" && host.size() > 4 && host.compare(host.size() - 4, 4, ":443") == 0))
        host.resize(host.rfind(':'));
    return lowerScheme + "://" + host;
}

TCallerPolicy CallerPolicyFromSettings(std::string_view httpOpen, std::string_view httpOrigins,
                                       std::string_view startAddress, std::string token, int port) {
    TCallerPolicy policy;
    policy.port = port;
    policy.token = std::move(token);
    policy.open = Trim(httpOpen) == "1";
    policy.startOrigin = OriginOf(startAddress);
    // Goes in first and is also kept apart in startOrigin, because the private network leave is
    // given to it alone.
    if (!policy.startOrigin.empty()) policy.origins.push_back(policy.startOrigin);
    while (!httpOrigins.empty()) {
        const std::size_t comma = httpOrigins.find(',');
        std::string_view item = Trim(httpOrigins.substr(0, comma));
        while (!item.empty() && item.back() == '/') item.remove_suffix(1);
        const std::string origin = OriginOf(item);
        // Pages from disk are allowed only as the start page itself, never by a listed origin.
        if (!origin.empty() && origin != "file://") policy.origins.push_back(origin);
        if (comma == std::string_view::npos) break;
        httpOrigins.remove_prefix(comma + 1);
    }
    return policy;
}

bool HostIsEndpoint(std::string_view host, int port) {
    // Browsers always send Host, with the port unless it is the scheme's default; a request without
    // it, or with a loopback name alone, comes from a program on this machine, not from a page.
    if (host.empty()) return true;
    // The port is not known yet, so no Host can be confirmed as this endpoint's.
    if (port <= 0) return false;
    const std::string lower = Lower(host);
    const std::string suffix = ":" + std::to_string(port);
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
        // With port 8080, "LocalHost:8080" and "localhost" pass, while "localhost:80" does not.
        if (lower == name || lower == name + suffix) return true;
    }
    return false;
}

// Uses the port stored in the policy; the gate passes its own, which may be set later.
TCallerVerdict JudgeCaller(const HttpRequest& request, const TCallerPolicy& policy) {
    return Judge(request, policy, policy.port);
}

void FillPreflightReply(const HttpRequest& request, const TCallerPolicy& policy, HttpReply& reply) {
    // Echoed exactly as sent, and not checked here: call this only after a Preflight verdict.
    const std::string origin(request.Field("Origin"));
    reply.status = 204;
    reply.contentType.clear();
    reply.body.clear();
    reply.headers = {
        {"Access-Control-Allow-Origin", origin},
        {"Access-Control-Allow-Methods", "GET, POST, HEAD"},
        {"Access-Control-Allow-Headers", std::string(kCallerHeader) + ", Content-Type"},
        {"Access-Control-Max-Age", "600"},
        {"Vary", "Origin"},
    };
    // Chromium's Private Network Access asks a public page before it lets it reach loopback; only
    // the client's own page is given that leave.
    if (Lower(request.Field("Access-Control-Request-Private-Network")) == "true" &&
        !policy.startOrigin.empty() && Lower(origin) == policy.startOrigin)
        reply.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
}

std::string RefusalLogText(const HttpRequest& request) {
    std::string line = "HTTP 403 ";
    line += request.method;
    line += ' ';
    line += MaskedTarget(request.target);
    line += " Host: ";
    line += request.Field("Host");
    for (const char* name : {"Origin", "Referer"}) {
        const std::string_view value = request.Field(name);
        if (value.empty()) continue;
        line += ' ';
        line += name;
        line += ": ";
        line += value.substr(0, kLoggedTargetLimit);
    }
    return line;
}

// A line held back does not move last_, so a steady stream of refusals still gets a line each
// second. Calls at 0, 0.4, 0.9 and 1.1 seconds return 0, nothing, nothing and 2.
std::optional<std::uint64_t> TLineLimiter::Admit(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    if (last_ && now - *last_ < std::chrono::seconds(1)) {
        ++heldBack_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(heldBack_, 0);
}

// port_ is read from the finished policy_, which must therefore stay declared before it.
TCallerGate::TCallerGate(TCallerPolicy policy) : policy_(std::move(policy)), port_(policy_.port) {}

void TCallerGate::SetPort(int port) { port_ = port; }

std::optional<bool> TCallerGate::Screen(const HttpRequest& request, HttpReply& reply) {
    switch (Judge(request, policy_, port_.load())) {
        case TCallerVerdict::Serve:
            return std::nullopt;
        case TCallerVerdict::Preflight:
            FillPreflightReply(request, policy_, reply);
            return true;
        case TCallerVerdict::Drop:
            return false;
        case TCallerVerdict::Refuse:
            break;
    }
    // The limiter holds back the log line only; the 403 below is filled in for every refusal.
    if (const auto heldBack = limiter_.Admit(std::chrono::steady_clock::now())) {
        std::string line = RefusalLogText(request);
        if (*heldBack > 0)
            line += " (" + std::to_string(*heldBack) + " more refused since the last such line)";
        WriteLog(line);
    }
    reply.status = 403;
    reply.contentType.clear();
    reply.headers.clear();
    reply.body.clear();
    return true;
}

// Appends to the headers the reply already has. Vary tells caches that the answer depends on the
// Origin.
void TCallerGate::Decorate(const HttpRequest& request, HttpReply& reply) const {
    const std::string_view origin = request.Field("Origin");
    if (!OriginAllowed(origin, policy_)) return;
    reply.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    reply.headers.emplace_back("Vary", "Origin");
}

bool TCallerGate::Handle(const HttpRequest& request, HttpReply& reply, const RequestHandler& inner) {
    // Tests whether Screen gave an answer, not the answer itself: a false inside still ends the
    // request here, without a reply.
    if (const auto done = Screen(request, reply)) return *done;
    if (!inner(request, reply)) return false;
    Decorate(request, reply);
    return true;
}

RequestHandler GuardHandler(std::shared_ptr<TCallerGate> gate, RequestHandler inner) {
    return [gate = std::move(gate), inner = std::move(inner)](const HttpRequest& request, HttpReply& reply) {
        return gate->Handle(request, reply, inner);
    };
}

AsyncRequestHandler GuardHandler(std::shared_ptr<TCallerGate> gate, AsyncRequestHandler inner) {
    return [gate = std::move(gate), inner = std::move(inner)](const HttpRequest& request,
                                                              HttpResponder responder) {
        HttpReply reply;
        if (const auto done = gate->Screen(request, reply)) {
            if (*done) {
                responder.Reply(std::move(reply));
            } else {
                responder.Close();
            }
            return;
        }
        // Worked out before inner runs, because the reply may come later, when this request is no
        // longer at hand.
        HttpReply fields;
        gate->Decorate(request, fields);
        inner(request, fields.headers.empty() ? std::move(responder)
                                              : responder.WithHeaders(std::move(fields.headers)));
    };
}

}  // namespace varnelle
