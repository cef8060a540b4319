/*
 * Maps a command name from the page to the code that carries it out, and reports the result as
 * reply values or an error. Some rows run at once on the calling thread; the card rows hand a
 * shared call object to a reader and end through the function stored in it. StartCommand serves
 * callers that must not block, while RunCommand builds on it and sleeps until the outcome arrives.
 * The table is constant, so lookups need no lock.
 */
#include "endpoint/CommandTable.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/CodePage.h"
#include "support/ParamLookup.h"

#ifndef VARNELLE_ENTERPRISE_CHAT_URL
#error "VARNELLE_ENTERPRISE_CHAT_URL must be set by the build"
#endif

namespace varnelle {

namespace {

std::string Param(const CommandContext& c, std::string_view name) {
    return GetParamValue(c.requestText, name);
}

// These six wrappers only pass the call on. The result comes back through the function
// StartCommand puts into it, so they have nothing to return.
void ReadCy(ICommandHost& host, const CardCallPtr& call) { host.ElecReader().ReadCyCardAsync(call); }
void WriteCy(ICommandHost& host, const CardCallPtr& call) { host.ElecReader().WriteCyCardAsync(call); }
void ReadSqb(ICommandHost& host, const CardCallPtr& call) { host.YhReader().ReadSqbCardAsync(call); }
void WriteSqb(ICommandHost& host, const CardCallPtr& call) { host.YhReader().WriteSqbCardAsync(call); }
void ReleaseCy(ICommandHost& host, const CardCallPtr& call) { host.ElecReader().ReleaseAsync(call); }
void CloseSqb(ICommandHost& host, const CardCallPtr& call) { host.YhReader().CloseReaderAsync(call); }

// "fcy" answers that the instance is gone, unless the reader was too busy to take the command.
void ReleasedCy(CardCall& call) {
    if (!call.busy) call.reply.msg = Utf8ToLocal("卸载成功");
}

void Print(const CommandContext& c) {
    Receipt r;
    r.Title = Param(c, "Title");
    r.JFXM = Param(c, "JFXM");
    r.TelNo = Param(c, "TelNo");
    r.PayMoney = Param(c, "PayMoney");
    r.TelName = Param(c, "TelName");
    r.RestMoney = Param(c, "RestMoney");
    r.BillMemo = Param(c, "BillMemo");
    r.Adress = Param(c, "Adress");
    r.typ = Param(c, "typ");
    c.host.RequestReceiptPrint(r);
}

void SetUserNo(const CommandContext& c) { c.host.SaveUserNo(Param(c, "usr")); }

// The reply carries the number back even when it is empty and no link is opened. The prefix test
// looks at the start only: "4001" opens the enterprise page, "1400" a personal chat.
void OpenChat(const CommandContext& c) {
    c.reply.otherinfo = Param(c, "usr");
    const std::string& number = c.reply.otherinfo;
    if (number.empty()) return;
    if (number.starts_with("400")) {
        c.host.OpenLink(std::string(EnterpriseChatAddress()));
    } else {
        c.host.OpenLink(QqChatLink(number));
    }
}

// Each row fills exactly one of run and submit. StartCommand tests only run and then calls submit
// unchecked, so a row with neither would call a null pointer. The after step is reached only
// through submit.
constexpr std::array<CommandRow, 9> kCommands = {{
    {"cyicr", nullptr, ReadCy, nullptr},
    {"cyicw", nullptr, WriteCy, nullptr},
    {"sqbicr", nullptr, ReadSqb, nullptr},
    {"sqbicw", nullptr, WriteSqb, nullptr},
    {"print", Print, nullptr, nullptr},
    {"fcy", nullptr, ReleaseCy, ReleasedCy},
    {"fsqb", nullptr, CloseSqb, nullptr},
    {"setusno", SetUserNo, nullptr, nullptr},
    {"qq", OpenChat, nullptr, nullptr},
}};

const CommandRow* FindRow(std::string_view td) {
    for (const CommandRow& row : kCommands) {
        if (row.name == td) return &row;
    }
    return nullptr;
}

}  // namespace

std::span<const CommandRow> CommandTable() { return kCommands; }

void StartCommand(std::string_view td, std::string requestText, ICommandHost& host,
                  std::function<bool()> callerGone, CommandDone done) {
    const CommandRow* row = FindRow(td);
    // An unknown name shares the path of the in-place commands: it ends with untouched reply
    // values and no error.
    if (row == nullptr || row->run != nullptr) {
        CommandOutcome outcome;
        try {
            if (row != nullptr) row->run(CommandContext{requestText, outcome.reply, host});
        } catch (...) {
            outcome.error = std::current_exception();
        }
        // Called outside the try block, so an exception from done itself cannot lead to a second
        // call of it.
        done(std::move(outcome));
        return;
    }
    auto call = std::make_shared<CardCall>(std::move(requestText), std::move(callerGone),
                                           [after = row->after, done = std::move(done)](CardCall& c) {
                                               // The after step may rewrite the reply, so it is
                                               // kept away from calls that failed or were dropped.
                                               if (after != nullptr && !c.error && !c.dropped) after(c);
                                               done(CommandOutcome{std::move(c.reply), c.error, c.dropped});
                                           });
    try {
        row->submit(host, call);
    } catch (...) {
        // The reader could not be reached at all (no host reader): the road's error outcome.
        call->error = std::current_exception();
        call->Finish();
    }
}

bool RunCommand(std::string_view td, const std::string& requestText, ReplyValues& reply, ICommandHost& host) {
    const CommandRow* row = FindRow(td);
    if (row == nullptr) return false;
    if (row->run != nullptr) {
        // Works directly on the caller's reply, so values set before an exception stay in it. A
        // card command replaces the reply only on success.
        row->run(CommandContext{requestText, reply, host});
        return true;
    }
    std::mutex lock;
    std::condition_variable finished;
    std::optional<CommandOutcome> result;
    StartCommand(td, requestText, host, {}, [&](CommandOutcome&& outcome) {
        std::lock_guard<std::mutex> guard(lock);
        result = std::move(outcome);
        // Notifying under the lock keeps the waiting thread from returning and destroying these
        // local objects while they are still in use here.
        finished.notify_all();
    });
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers an outcome that arrived before the wait began.
    finished.wait(guard, [&] { return result.has_value(); });
    if (result->error) std::rethrow_exception(result->error);
    reply = std::move(result->reply);
    return true;
}

std::string_view EnterpriseChatAddress() { return VARNELLE_ENTERPRISE_CHAT_URL; }

std::string QqChatLink(std::string_view number) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string link = "tencent://message/?uin=";
    for (char ch : number) {
        // Without the unsigned type, bytes from 0x80 up could be negative and index outside kHex.
        // A space, 0x20, becomes "%20": 2 from the high half, 0 from the low.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
            link += ch;
        } else {
            link += '%';
            link += kHex[b >> 4];
            link += kHex[b & 0x0F];
        }
    }
    // Like every text of the client the link is held in the local code page.
    link += "&Site=" + Utf8ToLocal("咨询") + "&Menu=yes";
    return link;
}

}  // namespace varnelle
