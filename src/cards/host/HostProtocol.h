#pragma once
// The framed protocol between the client and a reader host. A frame is a 4-byte little-endian
// length and that many bytes: one byte of kind, then fields, each a 4-byte little-endian length
// and its bytes. Texts travel as the bytes the binding gave (the local code page), never
// re-encoded; an integer is a field of its 4 bytes, little-endian.
//
// Requests carry an operation; each has one reply (kReadCard: one per call it makes), whose kind is
// kOk (then the results) or kError (then one field: the error's message). The host serves one
// request at a time.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::host {

enum class Op : uint8_t {
    kOk = 0,  // reply
    kError,   // reply
    kHello,   // first request of a started host: answered once it is ready
    kCreate,  // reader A: creates the instance (replacing any)
    kOpenReader,
    kReadFileText,   // field: index 1..7
    kReadParamText,  // field: index 1..3
    kWriteCard,      // fields: fourteen texts, the integer
    kReadCard,       // ReadFileText1..7 then ReadParamText1..3: one reply each, none after a failure
    kInitReader,     // reader B from here
    kCloseReader,
    kReadFilesText,
    kReadParameterText,
    kWriteCardInfo,
};

// The largest frame either side accepts; a larger one ends the exchange as malformed.
inline constexpr uint32_t kMaxFrame = 64u << 20;

struct Message {
    Op op = Op::kOk;
    std::vector<std::string> fields;

    Message() = default;
    explicit Message(Op o) : op(o) {}
    Message& Text(std::string_view text) {
        fields.emplace_back(text);
        return *this;
    }
    Message& Int(int32_t value);
    // Field i as an integer; nullopt when it is absent or not 4 bytes.
    std::optional<int32_t> IntAt(size_t i) const;
};

// The frame of a message, length included.
std::string EncodeFrame(const Message& message);
// A frame's payload (without its length); nullopt when it is malformed.
std::optional<Message> DecodePayload(std::string_view payload);

// One end of the byte stream between the two processes.
class IByteStream {
public:
    virtual ~IByteStream() = default;
    // False when the other end has gone.
    virtual bool WriteAll(const char* data, size_t size) = 0;
    // False at the end of the stream or on an error before size bytes came.
    virtual bool ReadAll(char* data, size_t size) = 0;
};

bool SendMessage(IByteStream& stream, const Message& message);

enum class ReceiveStatus { kOk, kEnded, kMalformed };
ReceiveStatus ReceiveMessage(IByteStream& stream, Message& message);

#ifndef _WIN32
// A stream over a file descriptor (a socket: writes never raise SIGPIPE). Owns fd when own is set.
class FdStream final : public IByteStream {
public:
    FdStream(int readFd, int writeFd, bool own);
    ~FdStream() override;
    FdStream(const FdStream&) = delete;
    FdStream& operator=(const FdStream&) = delete;
    bool WriteAll(const char* data, size_t size) override;
    bool ReadAll(char* data, size_t size) override;
    // Ends the sending direction: the other end reads the end of the stream.
    void ShutdownWrite();

private:
    bool Fill();
    // Long enough to cover the other process's wake-up on a busy machine; it costs at most this
    // much processor time per reply, and a slow driver call far more in waiting.
    static constexpr std::chrono::microseconds kSpin{300};

    int readFd_;
    int writeFd_;
    bool own_;
    bool socket_ = false;
    std::array<char, 64 * 1024> buffer_{};
    size_t begin_ = 0, end_ = 0;
};
#else
// A stream over two pipe handles (HANDLEs; the same handle for both directions of a named pipe).
// Owns them when own is set.
class HandleStream final : public IByteStream {
public:
    HandleStream(void* readHandle, void* writeHandle, bool own);
    ~HandleStream() override;
    HandleStream(const HandleStream&) = delete;
    HandleStream& operator=(const HandleStream&) = delete;
    bool WriteAll(const char* data, size_t size) override;
    bool ReadAll(char* data, size_t size) override;
    // Closes the sending direction (an anonymous pipe's write end): the other end reads the end
    // of the stream.
    void ShutdownWrite();

private:
    void* read_;
    void* write_;
    bool own_;
    std::array<char, 64 * 1024> buffer_{};
    size_t begin_ = 0, end_ = 0;
};
#endif

}  // namespace varnelle::host
