#pragma once
// What the HTTP layer hands to the request handler, and what the handler gives back.
#include <cstddef>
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
    // Every header field as received, in order (names as sent; compare ignoring case).
    std::vector<std::pair<std::string_view, std::string_view>> fields;

    // The value of the first field of that name (ignoring case); empty when absent.
    std::string_view Field(std::string_view name) const {
        for (const auto& [field, value] : fields) {
            if (field.size() != name.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i) {
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
                same = lower(field[i]) == lower(name[i]);
            }
            if (same) return value;
        }
        return {};
    }
};

// The reply the layer writes with its status (200 unless set) and a content length taken from body.
struct HttpReply {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // further header fields
    std::string body;
};

}  // namespace varnelle
