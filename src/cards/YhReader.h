#pragma once
// Reader B: the sqbicr, sqbicw and fsqb commands over the reader's server, run on the reader's own
// worker thread, which alone creates, calls and frees the wrapper (FYhReader).
#include <chrono>
#include <memory>
#include <string>

#include "cards/CardWorker.h"
#include "cards/YhBinding.h"
#include "domain/CommandHost.h"

namespace varnelle {

class TYhReader final : public ICardReaderB {
public:
    explicit TYhReader(YhFactory factory, WorkerHooks hooks = {});
    ~TYhReader() override;  // Shutdown(TCardWorker::kDefaultShutdownBound) unless already done
    TYhReader(const TYhReader&) = delete;
    TYhReader& operator=(const TYhReader&) = delete;

    int ReadSqbCard(std::string& msg, std::string& otherinfo, std::string& cardmes) override;
    int WriteSqbCard(const std::string& requestText) override;
    // An error CloseReader raises reaches the caller; after Shutdown this does nothing.
    void CloseReader() override;

    // Queued to the reader's worker (at most TCardWorker::kDefaultQueueLimit waiting).
    void ReadSqbCardAsync(const CardCallPtr& call) override;
    void WriteSqbCardAsync(const CardCallPtr& call) override;
    void CloseReaderAsync(const CardCallPtr& call) override;

    // As TElecReader::Shutdown: refuse, wait up to bound, free the wrapper on the worker thread.
    bool Shutdown(std::chrono::milliseconds bound);

    struct Core;

private:
    std::shared_ptr<Core> core_;
    TCardWorker worker_;
};

}  // namespace varnelle
