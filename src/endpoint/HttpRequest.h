#pragma once
// What the HTTP layer hands to the request handler, and what the handler gives back.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelle {

// One request as received; the views stay valid for the handler's call.
struct HttpRequest {
    std::string_view method;       // as sent: "GET", "post", ...
    std::string_view target;       // path and query
    std::string_view contentType;  // the whole Content-Type value, empty when absent
    std::string_view body;         // byte for byte as received
};

// The reply the layer writes with status 200 and a content length taken from body.
struct HttpReply {
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // further header fields
    std::string body;
};

}  // namespace varnelle
