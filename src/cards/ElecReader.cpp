/*
 * Runs reader A's read, write and release commands as jobs on one worker, with the control kept in
 * a shared Core between commands. A read creates the control when there is none, opens it and
 * collects its texts; a write needs the control a former read left behind. Errors raised inside a
 * read or write are logged and become code -1. The synchronous read and write submit their
 * asynchronous forms and wait for the reply. Release and shutdown free the control through the
 * same worker.
 */
#include "cards/ElecReader.h"

#include <array>
#include <exception>
#include <string_view>

#include "cards/ReaderLog.h"
#include "support/ParamLookup.h"

namespace varnelle {

// Held by shared_ptr and captured by value in the jobs, so a job still queued or running has a
// valid Core even after the TElecReader is gone.
struct TElecReader::Core {
    ElecFactory factory;
    std::unique_ptr<IElecActiveX> FElecReader;  // touched on the worker thread only

    // An empty factory and one that returns null end in the same error. The instance is returned,
    // not stored, so FElecReader is set only after success.
    std::unique_ptr<IElecActiveX> Create() {
        std::unique_ptr<IElecActiveX> instance = factory ? factory() : nullptr;
        if (!instance) throw CardError("reader A: the control could not be created");
        return instance;
    }

    int Read(std::string& msg, std::string& otherinfo);
    int Write(const std::string& requestText);
};

namespace {
// WriteCard's fourteen texts, in the order the control takes them.
// clang-format off
constexpr std::array<std::string_view, 14> kWriteFields = {
    "ef1",    "ef2",      "ef31",   "ef32", "ef41", "ef42", "ef5",
    "certPwd", "limitPwd", "extPwd", "key1", "key2", "key3", "key4"};
// clang-format on

constexpr std::string_view kRefused = "reader A is closed";
constexpr ReaderTexts kTexts{kRefused, "reader A is busy",
                             "reader A: the caller has gone; the command is not run"};
// Releasing or closing after the shutdown: the shutdown itself frees the instance.
constexpr ReaderTexts kQuietTexts{"", kTexts.busy, kTexts.dropped};
}  // namespace

// Returns 0 with both texts filled, else -1. A refused opening is no exception: r = 5 puts the
// failure text followed by 5 in msg and logs no error line.
int TElecReader::Core::Read(std::string& msg, std::string& otherinfo) {
    int result = -1;
    msg.clear();
    otherinfo.clear();
    WriteLog(LogText("读卡"));
    try {
        if (!FElecReader) FElecReader = Create();
        int r = FElecReader->OpenReader(0);
        // Only one fresh instance is tried; a second -1 falls through to the failure branch below.
        if (r == -1) {
            // The control asks for a fresh instance; the old one goes first, and a failed
            // creation leaves none.
            FElecReader.reset();
            FElecReader = Create();
            r = FElecReader->OpenReader(0);
        }
        if (r != 0) {
            msg = LogText("读卡失败:") + std::to_string(r);
            return result;
        }
        msg = "0|";
        // An empty text keeps its place, so there are always six separators: a, nothing, c begins
        // as "<ReadFiles>a||c".
        std::string files = "<ReadFiles>";
        for (int i = 1; i <= 7; ++i) {
            if (i > 1) files += '|';
            files += FElecReader->ReadFileText(i);
        }
        files += "</ReadFiles>";
        msg = std::move(files);
        // The first parameter text serves twice: p1, p2, p3 give otherinfo "p1" and the block
        // "<ReadFileParameter>p1|p2|p3</ReadFileParameter>".
        otherinfo = FElecReader->ReadParamText(1);
        std::string params = "<ReadFileParameter>" + otherinfo;
        for (int i = 2; i <= 3; ++i) {
            params += '|';
            params += FElecReader->ReadParamText(i);
        }
        params += "</ReadFileParameter>";
        msg += params;
        result = 0;
    } catch (...) {
        LogCaughtError(std::current_exception());
        result = -1;
    }
    return result;
}

int TElecReader::Core::Write(const std::string& requestText) {
    int result = -1;
    WriteLog(LogText("写卡"));
    try {
        // A write never creates or opens the reader: that is a read's job.
        if (!FElecReader) throw CardError("reader A is not open: no card has been read");
        std::array<std::string, 14> fields;
        // Position carries the meaning here: fields[7] is filled from "certPwd". The name list and
        // the array must keep the same length and order.
        for (size_t i = 0; i < kWriteFields.size(); ++i) {
            fields[i] = GetParamValue(requestText, kWriteFields[i]);
        }
        result = FElecReader->WriteCard(fields, 0);  // int16_t widens with its sign
    } catch (...) {
        LogCaughtError(std::current_exception());
        result = -1;
    }
    return result;
}

TElecReader::TElecReader(ElecFactory factory, WorkerHooks hooks)
    : core_(std::make_shared<Core>()), worker_(std::move(hooks)) {
    core_->factory = std::move(factory);
}

TElecReader::~TElecReader() { Shutdown(TCardWorker::kDefaultShutdownBound); }

// Blocks until the call is finished, so it must not run on the reader's worker: the job it waits
// for could not start there.
int TElecReader::ReadCyCard(std::string& msg, std::string& otherinfo) {
    const CardCallPtr call = WaitForCardCall({}, [this](const CardCallPtr& c) { ReadCyCardAsync(c); });
    msg = std::move(call->reply.msg);
    otherinfo = std::move(call->reply.otherinfo);
    return call->reply.code;
}

int TElecReader::WriteCyCard(const std::string& requestText) {
    return WaitForCardCall(requestText, [this](const CardCallPtr& c) { WriteCyCardAsync(c); })->reply.code;
}

// After this the next read creates a new instance, and a write fails until that has happened.
void TElecReader::Release() {
    // Refused after Shutdown: the instance is freed by the shutdown itself.
    worker_.Run([core = core_] { core->FElecReader.reset(); });
}

void TElecReader::ReadCyCardAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "读卡", kTexts, [core = core_](CardCall& c) {
        c.reply.code = core->Read(c.reply.msg, c.reply.otherinfo);
    });
}

void TElecReader::WriteCyCardAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "写卡", kTexts,
                      [core = core_](CardCall& c) { c.reply.code = core->Write(c.requestText); });
}

// With no entry line and an empty refusal text, a closed reader finishes the call without logging
// and leaves its code alone; a full queue still logs and sets -1.
void TElecReader::ReleaseAsync(const CardCallPtr& call) {
    SubmitCardCommand(worker_, call, "", kQuietTexts,
                      [core = core_](CardCall&) { core->FElecReader.reset(); });
}

// The closure owns its Core, so the late freeing after an expired bound does not depend on this
// object.
bool TElecReader::Shutdown(std::chrono::milliseconds bound) {
    return worker_.Shutdown(bound, [core = core_] { core->FElecReader.reset(); });
}

}  // namespace varnelle
