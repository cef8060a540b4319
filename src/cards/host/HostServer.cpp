/*
 * Turns requests read from a stream into calls on a reader binding, and the results, or whatever
 * was thrown, into replies. Loop takes one message at a time, answers kHello itself and hands the
 * rest to the callback that ServeElec or ServeYh passes in. The callback makes the call inside
 * Handle, runs the outcome through Fit and sends it, so throwing is how a request is refused
 * without ending the host. What the callback returns says only whether the reply could be sent:
 * false ends the loop.
 */
#include "cards/host/HostServer.h"

#include <array>
#include <exception>
#include <functional>
#include <memory>

namespace varnelle::host {

namespace {
// The reply that handle gives, or an error reply with the message of what it threw.
Message Handle(const std::function<Message()>& handle) {
    try {
        return handle();
    } catch (const std::exception& e) {
        // Text copies the message into the reply's own field, so the reply outlives the exception.
        return Message(Op::kError).Text(e.what());
    } catch (...) {
        return Message(Op::kError).Text("unknown error");
    }
}

// A reply too large for a frame becomes an error, so the call fails with a reason instead of
// ending the host.
Message Fit(Message reply) {
    // Counts the payload as EncodeFrame's format has it: one byte of kind, then 4 bytes of length
    // before each field. A reply of one text therefore fits up to 67108864 - 1 - 4 = 67108859
    // bytes.
    size_t size = 1;
    for (const std::string& f : reply.fields) size += 4 + f.size();
    if (size <= kMaxFrame) return reply;
    return Message(Op::kError)
        .Text("reader host: the driver returned a text larger than " + std::to_string(kMaxFrame >> 20) +
              " MiB");
}

// Must run inside Handle: a field that is absent or not 4 bytes throws, and the client gets an
// error reply while the stream goes on.
int32_t IntField(const Message& m, size_t i) {
    const std::optional<int32_t> v = m.IntAt(i);
    if (!v) throw CardError("reader host: malformed request");
    return *v;
}

// Returns the host's result: 0 when the client has gone, whether that shows in reading or in
// sending, and 1 only for a malformed frame, after which the next frame's start can't be relied
// on.
template <typename Serve>
int Loop(IByteStream& stream, Serve&& serve) {
    for (;;) {
        Message request;
        const ReceiveStatus status = ReceiveMessage(stream, request);
        if (status == ReceiveStatus::kEnded) return 0;
        if (status == ReceiveStatus::kMalformed) return 1;
        // Answered without touching the binding, so a greeting succeeds even when no instance
        // exists yet.
        if (request.op == Op::kHello) {
            if (!SendMessage(stream, Message(Op::kOk))) return 0;
            continue;
        }
        if (!serve(request)) return 0;
    }
}
}  // namespace

int ServeElec(IByteStream& stream, const ElecFactory& factory) {
    std::unique_ptr<IElecActiveX> instance;
    // Throws rather than returning null, so an operation sent before kCreate, or after a failed
    // one, becomes an error reply.
    const auto need = [&]() -> IElecActiveX& {
        if (!instance) throw CardError("reader A: the reader host holds no instance");
        return *instance;
    };
    const auto handle = [&](const Message& request) -> Message {
        switch (request.op) {
            case Op::kCreate:
                instance.reset();  // the old instance goes first, as in the client
                instance = factory();
                // A factory that throws or gives null leaves instance empty, since the old one is
                // already freed; later operations then fail in need until a kCreate succeeds.
                if (!instance) throw CardError("reader A: the control could not be created");
                return Message(Op::kOk);
            case Op::kOpenReader:
                return Message(Op::kOk).Int(need().OpenReader(IntField(request, 0)));
            case Op::kReadFileText:
                return Message(Op::kOk).Text(need().ReadFileText(IntField(request, 0)));
            case Op::kReadParamText:
                return Message(Op::kOk).Text(need().ReadParamText(IntField(request, 0)));
            case Op::kWriteCard: {
                // Fourteen texts at 0 to 13 and the integer at 14. The count is checked first
                // because the copy below indexes the fields directly.
                if (request.fields.size() != 15) throw CardError("reader host: malformed request");
                std::array<std::string, 14> fields;
                for (size_t i = 0; i < fields.size(); ++i) fields[i] = request.fields[i];
                return Message(Op::kOk).Int(need().WriteCard(fields, IntField(request, 14)));
            }
            default:
                throw CardError("reader host: no such operation for reader A");
        }
    };
    const int result = Loop(stream, [&](const Message& request) {
        if (request.op != Op::kReadCard) {
            return SendMessage(stream, Fit(Handle([&] { return handle(request); })));
        }
        // Steps 1 to 7 read the file texts and 8 to 10 the parameter texts, so step 8 is
        // ReadParamText(1) and step 10 is ReadParamText(3). Each reply is sent before the next
        // read starts.
        for (int step = 1; step <= 10; ++step) {
            const Message reply = Fit(Handle([&] {
                IElecActiveX& control = need();
                return Message(Op::kOk).Text(step <= 7 ? control.ReadFileText(step)
                                                       : control.ReadParamText(step - 7));
            }));
            if (!SendMessage(stream, reply)) return false;
            // Covers a text that Fit refused as well as a failed read. The error is the last reply
            // of this request, yet the callback still returns true, so the host stays up for the
            // next one.
            if (reply.op == Op::kError) break;
        }
        return true;
    });
    // Frees the control on the serving thread before returning; the Windows host leaves its COM
    // apartment only after that.
    instance.reset();
    return result;
}

int ServeYh(IByteStream& stream, const YhFactory& factory) {
    std::unique_ptr<IYhCardReader> wrapper = factory();
    const auto need = [&]() -> IYhCardReader& {
        // A null wrapper doesn't end the host: each operation that needs it answers with this
        // error instead.
        if (!wrapper) throw CardError("reader B: the wrapper could not be created");
        return *wrapper;
    };
    const auto text = [](const Message& m) -> const std::string& {
        if (m.fields.size() != 1) throw CardError("reader host: malformed request");
        return m.fields[0];
    };
    const auto handle = [&](const Message& request) -> Message {
        switch (request.op) {
            case Op::kInitReader:
                return Message(Op::kOk).Text(need().InitReader(text(request)));
            case Op::kCloseReader:
                return Message(Op::kOk).Text(need().CloseReader());
            case Op::kReadFilesText:
                return Message(Op::kOk).Text(need().ReadFilesText());
            case Op::kReadParameterText:
                return Message(Op::kOk).Text(need().ReadParameterText());
            case Op::kWriteCardInfo:
                return Message(Op::kOk).Text(need().WriteCardInfo(text(request)));
            default:
                throw CardError("reader host: no such operation for reader B");
        }
    };
    const int result = Loop(stream, [&](const Message& request) {
        return SendMessage(stream, Fit(Handle([&] { return handle(request); })));
    });
    wrapper.reset();
    return result;
}

}  // namespace varnelle::host
