#pragma once
// From the bytes of a request to the text every command reads. Pure functions, no sockets.
#include <cstddef>
#include <string>
#include <string_view>

#include "endpoint/HttpRequest.h"

namespace varnelle {

// One piece of a query or form body: every "+" to a space, then every "%" with two hex digits to
// that byte. A decoded zero byte is dropped; a "%" without two hex digits stays as it is.
std::string DecodeFormPiece(std::string_view piece);

// The parameter list as text: every decoded piece followed by CR LF. The pieces come from the
// query (the text after the first "?"), or, when the whole content type lower-cased equals
// "application/x-www-form-urlencoded", from the body followed by the query.
std::string ParameterListText(std::string_view target, std::string_view contentType, std::string_view body);

// RequestText: the parameter list (or the raw body when there is none), converted from UTF-8 to
// the local code page (empty as a whole when not well-formed), every CR LF replaced by "&".
std::string BuildRequestText(const HttpRequest& request);

// The request text as the log may show it: the values of the password and key parameters
// written as "***". Masks every place a command's lookup could find such a value.
std::string MaskSecrets(std::string_view requestText);

// A free text that may quote request addresses (a browser console message): after every secret's
// name and "=", everything up to the next "&", blank, quote, "<", ">", ")" or the end is "***".
std::string MaskSecretsInText(std::string_view text);

// The longest request text the log shows; the rest is left out with a note of its size.
inline constexpr std::size_t kLoggedRequestLimit = 8192;

// The request line of the log for this request and its RequestText: the secrets masked over the
// whole value that was sent (up to the end of its parameter, an encoded "&" or CR LF inside it
// included), then cut at kLoggedRequestLimit bytes.
std::string RequestLogText(const HttpRequest& request, std::string_view requestText);

}  // namespace varnelle
