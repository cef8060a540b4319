// The reader host's frames, and what the client's binding makes of a host that answers wrongly.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <thread>

#include "cards/host/HostBinding.h"
#include "cards/host/HostProtocol.h"

namespace varnelle::host {
namespace {

// Writes the value least significant byte first, so U32(258) gives 02 01 00 00. The tests build
// lengths by hand this way because some of them must not match the bytes that follow.
std::string U32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

TEST(HostProtocol, PayloadsDecodeOrAreRefused) {
    struct Row {
        const char* name;
        std::string payload;
        bool ok;
        size_t fields;
    };
    // The accepted second row is a kind byte of 0, length 3 with a NUL inside the text, then
    // length 0 for the empty field. The refused rows each break one rule: the cut length has fewer
    // than its four bytes, and the last row promises 10 bytes but carries 3.
    const Row rows[] = {
        {"kind alone", std::string(1, static_cast<char>(Op::kCloseReader)), true, 0},
        {"two fields, one empty", std::string(1, '\0') + U32(3) + std::string("a\0b", 3) + U32(0), true, 2},
        {"empty", "", false, 0},
        {"unknown kind", std::string(1, static_cast<char>(99)), false, 0},
        {"length cut short", std::string(1, '\0') + "\x01\x00", false, 0},
        {"field longer than the payload", std::string(1, '\0') + U32(10) + "abc", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto m = DecodePayload(row.payload);
        // A fatal check, because the field count below reads through m and needs a value there.
        ASSERT_EQ(m.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(m->fields.size(), row.fields);
        }
    }
    // Texts are bytes: a NUL, ill-formed UTF-8 and GBK come back as they went.
    const std::string text("\x00\xff\xd6\xd0|", 5);
    const Message sent = Message(Op::kOk).Text(text).Int(-2);
    const std::string frame = EncodeFrame(sent);
    // Skips the four length bytes, since DecodePayload takes the payload alone. The view points
    // into frame, so frame has to outlive the call.
    const auto back = DecodePayload(std::string_view(frame).substr(4));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->fields.at(0), text);
    EXPECT_EQ(back->IntAt(1), -2);
    // Field 0 holds text that is not a number, so IntAt gives no value rather than 0.
    EXPECT_FALSE(back->IntAt(0).has_value());
}

// A host on a thread that greets, then answers the first request with the given bytes and ends.
class ScriptedHost final : public IHostProcess {
public:
    explicit ScriptedHost(std::string answer) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw CardError("no socket pair");
        client_ = std::make_unique<FdStream>(fds[0], fds[0], true);
        // The descriptor and the answer are captured by value because the thread goes on after the
        // constructor's locals are gone.
        thread_ = std::thread([fd = fds[1], answer = std::move(answer)] {
            FdStream stream(fd, fd, true);
            Message request;
            if (ReceiveMessage(stream, request) != ReceiveStatus::kOk) return;
            SendMessage(stream, Message(Op::kOk));  // the greeting
            if (ReceiveMessage(stream, request) != ReceiveStatus::kOk) return;
            // Sent raw, not through SendMessage, so a row can give a broken length or half a
            // frame. An empty answer sends nothing.
            stream.WriteAll(answer.data(), answer.size());
        });
    }
    // Ends the client's writing first, so a thread still waiting for a request sees the end of the
    // stream and returns. Otherwise the join could wait for ever.
    ~ScriptedHost() override {
        client_->ShutdownWrite();
        if (thread_.joinable()) thread_.join();
    }
    ScriptedHost(const ScriptedHost&) = delete;
    ScriptedHost& operator=(const ScriptedHost&) = delete;
    IByteStream& Stream() override { return *client_; }
    void Kill() override {}
    // Joins before it reports, so the host has really ended. The fixed text is what the expected
    // errors show in parentheses.
    std::string Ended() override {
        if (thread_.joinable()) thread_.join();
        return "exit code 0";
    }

private:
    std::unique_ptr<FdStream> client_;
    std::thread thread_;
};

TEST(HostBinding, AWrongAnswerFailsTheCallWithItsReason) {
    struct Row {
        const char* name;
        std::string answer;
        std::string error;
    };
    // Three rows reach the same malformed reply error by different ways: a valid frame without the
    // expected field, a length one above the limit with no payload behind it, and a one-byte
    // payload of unknown kind. A stream that stops early, as after 3 of 100 promised bytes, is
    // reported as the host's end instead.
    const Row rows[] = {
        {"an error reply", EncodeFrame(Message(Op::kError).Text("reader B: no card")), "reader B: no card"},
        {"a reply of the wrong shape", EncodeFrame(Message(Op::kOk)),
         "reader B: the reader host gave a malformed reply during InitReader and was ended"},
        {"a frame too large", U32(kMaxFrame + 1),
         "reader B: the reader host gave a malformed reply during InitReader and was ended"},
        {"an undecodable frame", U32(1) + std::string(1, static_cast<char>(99)),
         "reader B: the reader host gave a malformed reply during InitReader and was ended"},
        {"half a frame, then the end", U32(100) + "abc",
         "reader B: the reader host ended (exit code 0) during InitReader"},
        {"nothing, then the end", "", "reader B: the reader host ended (exit code 0) during InitReader"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own host, as a host answers one request and then ends.
        auto wrapper = MakeYhHostFactory([&] { return std::make_unique<ScriptedHost>(row.answer); })();
        try {
            wrapper->InitReader("QZT");
            // Without this a call that wrongly succeeds would pass the row unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const CardError& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
}

}  // namespace
}  // namespace varnelle::host
