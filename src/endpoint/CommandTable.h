#pragma once
// The commands the page can name in "td", tested top to bottom; the first equal name runs.
#include <span>
#include <string>
#include <string_view>

#include "domain/CommandHost.h"

namespace varnelle {

// What one command works on: the request's text and the reply values it may set.
struct CommandContext {
    const std::string& requestText;
    ReplyValues& reply;
    ICommandHost& host;
};

struct CommandRow {
    std::string_view name;
    void (*run)(const CommandContext& context);
};

std::span<const CommandRow> CommandTable();

// Runs the row whose name equals td byte for byte; false when none does (nothing runs then).
// An error a command raises reaches the caller.
bool RunCommand(std::string_view td, const std::string& requestText, ReplyValues& reply,
                ICommandHost& host);

// The enterprise-chat page that "qq" opens for numbers beginning with "400" (a build setting).
std::string_view EnterpriseChatAddress();

// The "qq" chat link for a number held in the local code page, as UTF-8.
std::string QqChatLink(std::string_view number);

}  // namespace varnelle
