#pragma once
// The commands the page can name in "td", tested top to bottom; the first equal name runs.
#include <exception>
#include <functional>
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

// A row runs in place (run), or is a card command handed to its reader's queue (submit), whose
// outcome may be completed by after on whichever thread finishes it.
struct CommandRow {
    std::string_view name;
    void (*run)(const CommandContext& context);
    void (*submit)(ICommandHost& host, const CardCallPtr& call);
    void (*after)(CardCall& call);
};

std::span<const CommandRow> CommandTable();

// How a command ends: its reply values, or the error it raised, or dropped (a card command whose
// caller had gone before it reached the reader; nothing is replied then).
struct CommandOutcome {
    ReplyValues reply;
    std::exception_ptr error;
    bool dropped = false;
};
using CommandDone = std::function<void(CommandOutcome&& outcome)>;

// Starts the row whose name equals td byte for byte and calls done once when it has ended: at once
// for a command that runs in place (or when no row matches: nothing runs, the values stay at their
// start), later and from the reader's worker thread for a card command. callerGone tells a card
// command whose turn has come whether anyone still waits for it.
void StartCommand(std::string_view td, std::string requestText, ICommandHost& host,
                  std::function<bool()> callerGone, CommandDone done);

// Runs the row whose name equals td byte for byte and waits for it; false when none does (nothing
// runs then). An error a command raises reaches the caller.
bool RunCommand(std::string_view td, const std::string& requestText, ReplyValues& reply, ICommandHost& host);

// The enterprise-chat page that "qq" opens for numbers beginning with "400" (a build setting).
std::string_view EnterpriseChatAddress();

// The "qq" chat link for a number held in the local code page, as UTF-8.
std::string QqChatLink(std::string_view number);

}  // namespace varnelle
