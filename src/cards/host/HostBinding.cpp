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

private:
    Message Exchange(const Message& request, const std::string& operation, Shape shape) {
        Message reply;
        ReceiveStatus status = ReceiveStatus::kEnded;
        {
            // A close whose bound runs out ends the host, and with it this wait.
            TInterruptibleCall interruptible([host = host_.get()] { host->Kill(); });
            if (SendMessage(host_->Stream(), request)) status = ReceiveMessage(host_->Stream(), reply);
        }
        if (status == ReceiveStatus::kOk) {
            if (reply.op == Op::kError && reply.fields.size() == 1) throw CardError(reply.fields[0]);
            if (reply.op == Op::kOk && Fits(reply, shape)) return reply;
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
            case Shape::kNone: return reply.fields.empty();
            case Shape::kText: return reply.fields.size() == 1;
            case Shape::kInt: return reply.fields.size() == 1 && reply.IntAt(0).has_value();
        }
        return false;
    }

    HostLauncher launch_;
    std::string reader_;
    std::optional<Message> setup_;
    std::string setupName_;
    std::unique_ptr<IHostProcess> host_;
};

class ElecHostInstance final : public IElecActiveX {
public:
    explicit ElecHostInstance(HostLauncher launch)
        : link_(std::move(launch), "reader A", Message(Op::kCreate), "creating the control") {
        link_.Start();
    }

    int16_t OpenReader(int32_t arg) override {
        return static_cast<int16_t>(*link_.Call(Message(Op::kOpenReader).Int(arg), "OpenReader", Shape::kInt).IntAt(0));
    }
    std::string ReadFileText(int index) override {
        return Text(Message(Op::kReadFileText).Int(index), "ReadFileText" + std::to_string(index));
    }
    std::string ReadParamText(int index) override {
        return Text(Message(Op::kReadParamText).Int(index), "ReadParamText" + std::to_string(index));
    }
    int16_t WriteCard(const std::array<std::string, 14>& fields, int32_t last) override {
        Message request(Op::kWriteCard);
        for (const std::string& f : fields) request.Text(f);
        request.Int(last);
        return static_cast<int16_t>(*link_.Call(request, "WriteCard", Shape::kInt).IntAt(0));
    }

private:
    std::string Text(const Message& request, const std::string& operation) {
        return std::move(link_.Call(request, operation, Shape::kText).fields[0]);
    }
    HostLink link_;
};

class YhHostWrapper final : public IYhCardReader {
public:
    explicit YhHostWrapper(HostLauncher launch) : link_(std::move(launch), "reader B", std::nullopt, {}) {}

    std::string InitReader(const std::string& arg) override {
        return Text(Message(Op::kInitReader).Text(arg), "InitReader");
    }
    std::string CloseReader() override { return Text(Message(Op::kCloseReader), "CloseReader"); }
    std::string ReadFilesText() override { return Text(Message(Op::kReadFilesText), "ReadFilesText"); }
    std::string ReadParameterText() override { return Text(Message(Op::kReadParameterText), "ReadParameterText"); }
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
