#pragma once
// Reader A: the cyicr, cyicw and fcy commands over the reader's control, run on the reader's own
// worker thread, which alone creates, calls, re-creates and frees the instance (FElecReader).
#include <chrono>
#include <memory>
#include <string>

#include "cards/CardWorker.h"
#include "cards/ElecBinding.h"
#include "domain/CommandHost.h"

namespace varnelle {

class TElecReader final : public ICardReaderA {
public:
    explicit TElecReader(ElecFactory factory, WorkerHooks hooks = {});
    ~TElecReader() override;  // Shutdown(TCardWorker::kDefaultShutdownBound) unless already done
    TElecReader(const TElecReader&) = delete;
    TElecReader& operator=(const TElecReader&) = delete;

    int ReadCyCard(std::string& msg, std::string& otherinfo) override;
    int WriteCyCard(const std::string& requestText) override;
    void Release() override;

    // Queued to the reader's worker (at most TCardWorker::kDefaultQueueLimit waiting).
    void ReadCyCardAsync(const CardCallPtr& call) override;
    void WriteCyCardAsync(const CardCallPtr& call) override;
    void ReleaseAsync(const CardCallPtr& call) override;

    // The window's close: later commands are refused (code -1 and a "  - " log line); the command
    // in progress gets up to bound to finish, then the instance is freed on the worker thread.
    // False when the bound ran out; the instance is then freed only once the hung call returns.
    bool Shutdown(std::chrono::milliseconds bound);

    struct Core;

private:
    std::shared_ptr<Core> core_;
    TCardWorker worker_;
};

}  // namespace varnelle
