/*
 * Serves read, write and close commands for one card reader by queueing them on a single worker
 * thread. The async methods wrap a Core call in a lambda and submit it; the blocking ones wait on
 * that same path and unpack the reply. Core keeps the wrapper between commands: a read creates it
 * when absent, a write needs one already there, and shutdown frees it. The lambdas share ownership
 * of Core, so it stays alive while a queued command still holds it.
 */
#include "cards/YhReader.h"

#include <exception>
#include <string_view>

#include "cards/ReaderLog.h"
#include "support/ParamLookup.h"

namespace varnelle {

struct TYhReader::Core {
    YhFactory factory;
    std::unique_ptr<IYhCardReader> FYhReader;  // touched on the worker thread only

    int Read(std::string& msg, std::string& otherinfo, std::string& cardmes);
    int Write(const std::string& requestText);
};

namespace {
bool Contains(const std::string& text, std::string_view marker) {
    return text.find(marker) != std::string::npos;
}

constexpr std::string_view kRefused = "reader B is closed";
constexpr ReaderTexts kTexts{kRefused, "reader B is busy",
                             "reader B: the caller has gone; the command is not run"};
// Releasing or closing after the shutdown: the shutdown itself frees the instance.
constexpr ReaderTexts kQuietTexts{"", kTexts.busy, kTexts.dropped};
}  // namespace

int TYhReader::Core::Read(std::string& msg, std::string& otherinfo, std::string& cardmes) {
    int result = -1;
    msg.clear();
    otherinfo.clear();
    WriteLog(LogText("sqb读卡"));
    try {
        if (!FYhReader) {
            WriteLog("CoInitialize");
            FYhReader = factory ? factory() : nullptr;
            if (!FYhReader) throw CardError("reader B: the wrapper could not be created");
        }
        // A read does not close the reader at its end, so a kept wrapper may still be open; hence
        // the close before each init.
        FYhReader->CloseReader();  // a new wrapper connects here
        const std::string init = FYhReader->InitReader("QZT");
        if (!Contains(init, "0|")) {
            msg = LogText("初始化失败:") + init;
            return result;
        }
        const std::string files = FYhReader->ReadFilesText();
        if (Contains(files, "-1|")) {
            msg = LogText("读卡失败:") + files;
            return result;
        }
        msg = "<ReadFiles>" + files + "</ReadFiles>";
        std::string params = FYhReader->ReadParameterText();
        if (Contains(params, "-1|")) {
            // Replaces the files text already put in msg, so the caller gets the failure alone.
            msg = LogText("读卡失败:") + params;
            return result;
        }
        msg += "<ReadFileParameter>" + params + "</ReadFileParameter>";
        // The marker includes the leading 0|, so params "0|123|x" gives otherinfo "123".
        otherinfo = ExtractDelimited("<ReadFileParameter>0|", msg, '|');
        // Set only after both texts have passed, so a failed read leaves cardmes as it came in.
        // msg already holds its own copy.
        cardmes = std::move(params);
        result = 0;
    } catch (...) {
        LogCaughtError(std::current_exception());
        result = -1;
    }
    return result;
}

int TYhReader::Core::Write(const std::string& requestText) {
    int result = -1;
    WriteLog(LogText("写卡"));
    try {
        // A write never creates the wrapper or initialises the reader: that is a read's job.
        if (!FYhReader) throw CardError("reader B is not open: no card has been read");
        const std::string status = FYhReader->WriteCardInfo(GetParamValue(requestText, "cardinfo"));
        if (status == "0") result = 0;
        // Runs whatever status the write returned, but not when WriteCardInfo throws. A throw from
        // this close turns a result of 0 back into -1.
        FYhReader->CloseReader();
    } catch (...) {
        LogCaughtError(std::current_exception());
        result = -1;
    }
    return result;
}

TYhReader::TYhReader(YhFactory factory, WorkerHooks hooks)
    : core_(std::make_shared<Core>()), worker_(std::move(hooks)) {
    core_->factory = std::move(factory);
}

TYhReader::~TYhReader() { Shutdown(TCardWorker::kDefaultShutdownBound); }

int TYhReader::ReadSqbCard(std::string& msg, std::string& otherinfo, std::string& cardmes) {
    const CardCallPtr call = WaitForCardCall({}, [this, &cardmes](const CardCallPtr& c) {
        // The caller's text goes in first because the reply is moved back below in any case; Read
        // leaves it alone on failure, so the caller keeps its old value.
        c->reply.cardmes = cardmes;
        ReadSqbCardAsync(c);
    });
    msg = std::move(call->reply.msg);
    otherinfo = std::move(call->reply.otherinfo);
    cardmes = std::move(call->reply.cardmes);
    return call->reply.code;
}

int TYhReader::WriteSqbCard(const std::string& requestText) {
    return WaitForCardCall(requestText, [this](const CardCallPtr& c) { WriteSqbCardAsync(c); })->reply.code;
}

void TYhReader::CloseReader() {
    const CardCallPtr call = WaitForCardCall({}, [this](const CardCallPtr& c) { CloseReaderAsync(c); });
    if (call->error) std::rethrow_exception(call->error);
}

void TYhReader::ReadSqbCardAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "sqb读卡", kTexts, [core = core_](CardCall& c) {
        c.reply.code = core->Read(c.reply.msg, c.reply.otherinfo, c.reply.cardmes);
    });
}

void TYhReader::WriteSqbCardAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "写卡", kTexts,
                      [core = core_](CardCall& c) { c.reply.code = core->Write(c.requestText); });
}

void TYhReader::CloseReaderAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "", kQuietTexts, [core = core_](CardCall&) {
        if (core->FYhReader) core->FYhReader->CloseReader();
    });
}

bool TYhReader::Shutdown(std::chrono::milliseconds bound) {
    // The reset is handed to the worker because FYhReader belongs to that thread.
    return worker_.Shutdown(bound, [core = core_] { core->FYhReader.reset(); });
}

}  // namespace varnelle
