#include "cards/host/HostBinding.h"

#include <optional>
#include <utility>

#include "cards/CallInterrupt.h"

namespace varnelle::host {

namespace {

// The host ended (or was ended) during a request.
class HostEnded : public CardError {
public:
    using CardError::CardError;
};

enum class Shape { kNone, kText, kInt };

// One reader's running host, started when first needed.
class HostLink {
public:
    HostLink(HostLauncher launch, std::string reader, std::optional<Message> setup, std::string setupName)
        : launch_(std::move(launch)),
          reader_(std::move(reader)),
          setup_(std::move(setup)),
          setupName_(std::move(setupName)) {}

    // Starts the host unless one runs: launched, greeted and (reader A) given its instance. When
    // the host ends during that, it is started once more; a second end fails the call.
    void Start() {
        if (host_) return;
        for (int attempt = 1;; ++attempt) {
            host_ = launch_();
            try {
                Exchange(Message(Op::kHello), "its start", Shape::kNone);
                if (setup_) Exchange(*setup_, setupName_, Shape::kNone);
                return;
            } catch (const HostEnded&) {
                if (attempt == 2) throw;
            }
        }
    }

    Message Call(const Message& request, const std::string& operation, Shape shape) {
        Start();
        return Exchange(request, operation, shape);
    }

    // Sends a request whose replies are taken later with Next; false when the host has gone, and
    // then the first Next tells how it ended.
    void Post(const Message& request) {
        Start();
        posted_ = SendMessage(host_->Stream(), request);
    }
    // The next reply of a posted request.
    Message Next(const std::string& operation, Shape shape) {
        if (!host_) throw CardError(reader_ + ": the reader host ended during " + operation);
        return Finish(posted_ ? Receive() : std::make_pair(ReceiveStatus::kEnded, Message()), operation,
                      shape);
    }

private:
    std::pair<ReceiveStatus, Message> Receive() {
        // A close whose bound runs out ends the host, and with it this wait.
        TInterruptibleCall interruptible([host = host_.get()] { host->Kill(); });
        Message reply;
        const ReceiveStatus status = ReceiveMessage(host_->Stream(), reply);
        return {status, std::move(reply)};
    }

    Message Exchange(const Message& request, const std::string& operation, Shape shape) {
        if (!SendMessage(host_->Stream(), request))
            return Finish({ReceiveStatus::kEnded, {}}, operation, shape);
        return Finish(Receive(), operation, shape);
    }

    Message Finish(std::pair<ReceiveStatus, Message> got, const std::string& operation, Shape shape) {
        auto& [status, reply] = got;
        if (status == ReceiveStatus::kOk) {
            if (reply.op == Op::kError && reply.fields.size() == 1) throw CardError(reply.fields[0]);
            if (reply.op == Op::kOk && Fits(reply, shape)) return std::move(reply);
            status = ReceiveStatus::kMalformed;
        }
        if (status == ReceiveStatus::kMalformed) {
            host_->Kill();
            host_->Ended();
            host_.reset();
            throw HostEnded(reader_ + ": the reader host gave a malformed reply during " + operation +
                            " and was ended");
        }
        const std::string how = host_->Ended();
        host_.reset();
        throw HostEnded(reader_ + ": the reader host ended (" + how + ") during " + operation);
    }

    static bool Fits(const Message& reply, Shape shape) {
        switch (shape) {
            case Shape::kNone:
                return reply.fields.empty();
            case Shape::kText:
                return reply.fields.size() == 1;
            case Shape::kInt:
                return reply.fields.size() == 1 && reply.IntAt(0).has_value();
        }
        return false;
    }

    HostLauncher launch_;
    std::string reader_;
    std::optional<Message> setup_;
    std::string setupName_;
    std::unique_ptr<IHostProcess> host_;
    bool posted_ = false;
};

class ElecHostInstance final : public IElecActiveX {
public:
    explicit ElecHostInstance(HostLauncher launch)
        : link_(std::move(launch), "reader A", Message(Op::kCreate), "creating the control") {
        link_.Start();
    }

    int16_t OpenReader(int32_t arg) override {
        Drain();
        return static_cast<int16_t>(
            *link_.Call(Message(Op::kOpenReader).Int(arg), "OpenReader", Shape::kInt).IntAt(0));
    }
    // The ten reads of a card are asked for together when the first one is: the host makes the
    // calls in the adapter's order (ReadFileText1..7, ReadParamText1..3), stopping after the first
    // that fails, and sends each reply as it completes; each is taken here when the adapter asks
    // for that call, so a failure or a crash is still reported by the call it belongs to. One
    // request instead of ten keeps a card read through the host close to an in-process one.
    std::string ReadFileText(int index) override { return Read(index); }
    std::string ReadParamText(int index) override { return Read(7 + index); }
    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) override {
        Drain();
        Message request(Op::kWriteCard);
        for (const std::string& f : fields) request.Text(f);
        request.Int(last);
        return static_cast<int16_t>(*link_.Call(request, "WriteCard", Shape::kInt).IntAt(0));
    }

private:
    static std::string Name(int step) {
        return step <= 7 ? "ReadFileText" + std::to_string(step) : "ReadParamText" + std::to_string(step - 7);
    }

    // Step 1..10 of the card's reads.
    std::string Read(int step) {
        Drain(step);
        if (pending_ == 0) {
            if (step == 1) {
                link_.Post(Message(Op::kReadCard));
                pending_ = kReadSteps;
                next_ = 1;
            } else {
                const Message request = step <= 7 ? Message(Op::kReadFileText).Int(step)
                                                  : Message(Op::kReadParamText).Int(step - 7);
                return std::move(link_.Call(request, Name(step), Shape::kText).fields[0]);
            }
        }
        --pending_;
        ++next_;
        try {
            return std::move(link_.Next(Name(step), Shape::kText).fields[0]);
        } catch (...) {
            pending_ = 0;  // the host sends nothing after a failure, and a host that ended is gone
            throw;
        }
    }

    // Replies of the card's reads that the adapter will not take (it asks out of order) are taken
    // and dropped before any other request.
    void Drain(int step = 0) {
        if (pending_ != 0 && step == next_) return;
        while (pending_ != 0) {
            --pending_;
            try {
                link_.Next(Name(next_++), Shape::kText);
            } catch (...) {
                pending_ = 0;
                throw;
            }
        }
    }

    static constexpr int kReadSteps = 10;
    HostLink link_;
    int pending_ = 0;  // replies of a kReadCard still to come
    int next_ = 1;     // the step the next of them belongs to
};

class YhHostWrapper final : public IYhCardReader {
public:
    explicit YhHostWrapper(HostLauncher launch) : link_(std::move(launch), "reader B", std::nullopt, {}) {}

    std::string InitReader(const std::string& arg) override {
        return Text(Message(Op::kInitReader).Text(arg), "InitReader");
    }
    std::string CloseReader() override { return Text(Message(Op::kCloseReader), "CloseReader"); }
    std::string ReadFilesText() override { return Text(Message(Op::kReadFilesText), "ReadFilesText"); }
    std::string ReadParameterText() override {
        return Text(Message(Op::kReadParameterText), "ReadParameterText");
    }
    std::string WriteCardInfo(const std::string& info) override {
        return Text(Message(Op::kWriteCardInfo).Text(info), "WriteCardInfo");
    }

private:
    std::string Text(const Message& request, const char* operation) {
        return std::move(link_.Call(request, operation, Shape::kText).fields[0]);
    }
    HostLink link_;
};

}  // namespace

ElecFactory MakeElecHostFactory(HostLauncher launch) {
    return [launch]() -> std::unique_ptr<IElecActiveX> { return std::make_unique<ElecHostInstance>(launch); };
}

YhFactory MakeYhHostFactory(HostLauncher launch) {
    return [launch]() -> std::unique_ptr<IYhCardReader> { return std::make_unique<YhHostWrapper>(launch); };
}

}  // namespace varnelle::host
