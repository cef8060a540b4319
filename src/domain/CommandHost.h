#pragma once
// The types the subsystems share, and what the command table reaches of the rest of the program.
// The main window implements the host; tests implement it with fakes, so the table runs without a window.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace varnelle {

// The reply values of one request: code 0 and three empty texts at the start.
struct ReplyValues {
    int code = 0;
    std::string msg;        // local code page; sent in UTF-8
    std::string otherinfo;  // local code page
    std::string cardmes;    // local code page
};

// The nine texts of one print command, in the order they are read.
struct Receipt {
    std::string Title, JFXM, TelNo, PayMoney, TelName, RestMoney, BillMemo, Adress, typ;
    // When the command arrived, "YYYY-MM-DD hh:nn:ss" (set by the print hand-over); empty: not known.
    std::string Arrived;
};

// One card command on its way through its reader's queue. The reader sets reply as the
// synchronous call would (or error, for an error the command lets escape) and calls Finish once:
// after the command ran, or at once when it was refused, found the reader busy, or was dropped
// because its caller had gone. Finish may be called from any thread.
class CardCall {
public:
    using Done = std::function<void(CardCall&)>;
    CardCall(std::string text, std::function<bool()> callerGone, Done done)
        : requestText(std::move(text)), callerGone_(std::move(callerGone)), done_(std::move(done)) {}
    CardCall(const CardCall&) = delete;
    CardCall& operator=(const CardCall&) = delete;

    const std::string requestText;
    ReplyValues reply;
    std::exception_ptr error;
    bool busy = false;     // not run: the reader's queue was full (code -1)
    bool dropped = false;  // not run: the caller had gone before it reached the reader

    bool CallerGone() const { return callerGone_ && callerGone_(); }
    void Finish() {
        if (Done done = std::exchange(done_, nullptr)) done(*this);
    }

private:
    std::function<bool()> callerGone_;
    Done done_;
};
using CardCallPtr = std::shared_ptr<CardCall>;

// Runs a card command's synchronous form right here and finishes the call: what a reader without a
// queue of its own (a test's fake) does.
template <class Command>
void RunCardCallHere(CardCall& call, Command command) {
    try {
        command();
    } catch (...) {
        call.error = std::current_exception();
    }
    call.Finish();
}

// Reader A as the commands see it (cyicr, cyicw, fcy). The asynchronous forms return at once and
// finish the call later; by default they run the synchronous form in place.
class ICardReaderA {
public:
    virtual ~ICardReaderA() = default;
    virtual int ReadCyCard(std::string& msg, std::string& otherinfo) = 0;
    virtual int WriteCyCard(const std::string& requestText) = 0;
    virtual void Release() = 0;  // "fcy": frees the instance when there is one

    virtual void ReadCyCardAsync(const CardCallPtr& call) {
        RunCardCallHere(*call,
                        [&] { call->reply.code = ReadCyCard(call->reply.msg, call->reply.otherinfo); });
    }
    virtual void WriteCyCardAsync(const CardCallPtr& call) {
        RunCardCallHere(*call, [&] { call->reply.code = WriteCyCard(call->requestText); });
    }
    virtual void ReleaseAsync(const CardCallPtr& call) {
        RunCardCallHere(*call, [&] { Release(); });
    }
};

// Reader B as the commands see it (sqbicr, sqbicw, fsqb).
class ICardReaderB {
public:
    virtual ~ICardReaderB() = default;
    virtual int ReadSqbCard(std::string& msg, std::string& otherinfo, std::string& cardmes) = 0;
    virtual int WriteSqbCard(const std::string& requestText) = 0;
    // "fsqb": CloseReader when the wrapper exists. An error it raises escapes to the request road.
    virtual void CloseReader() = 0;

    virtual void ReadSqbCardAsync(const CardCallPtr& call) {
        RunCardCallHere(*call, [&] {
            call->reply.code = ReadSqbCard(call->reply.msg, call->reply.otherinfo, call->reply.cardmes);
        });
    }
    virtual void WriteSqbCardAsync(const CardCallPtr& call) {
        RunCardCallHere(*call, [&] { call->reply.code = WriteSqbCard(call->requestText); });
    }
    virtual void CloseReaderAsync(const CardCallPtr& call) {
        RunCardCallHere(*call, [&] { CloseReader(); });
    }
};

class ICommandHost {
public:
    virtual ~ICommandHost() = default;
    virtual ICardReaderA& ElecReader() = 0;
    virtual ICardReaderB& YhReader() = 0;
    // Hands a copy of the texts to the window thread and returns at once.
    virtual void RequestReceiptPrint(const Receipt& receipt) = 0;
    // Stores USERNO; an empty value writes nothing. Throws on a write failure.
    virtual void SaveUserNo(const std::string& value) = 0;
    // Opens a link with the desktop's opener; does not wait and ignores the result.
    virtual void OpenLink(const std::string& link) = 0;
};

}  // namespace varnelle
