#pragma once
// The one line of script that answers every request:
//   callback({"code":0,"msg":"...","otherinfo":"...","cardmes":"..."});
#include <string>
#include <string_view>

#include "domain/CommandHost.h"

namespace varnelle {

inline constexpr std::string_view kReplyContentType = "application/javascript; charset=utf-8";

// A script name: identifiers of letters, digits, "_" and "$" (not starting with a digit) joined by
// ".", at most 128 characters. Anything else could inject script into the page, so the envelope
// treats it as an empty callback.
bool IsScriptName(std::string_view callback);

// Appends utf8 as the content of a JSON string: quote, backslash and control characters escaped,
// and U+2028 and U+2029, which end a line in older script engines.
void AppendJsonStringContent(std::string& out, std::string_view utf8);

// The reply text. The three texts are held in the local code page and leave in UTF-8.
std::string ReplyEnvelope(std::string_view callback, const ReplyValues& values);

}  // namespace varnelle
