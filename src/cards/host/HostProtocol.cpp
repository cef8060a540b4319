/*
 * Encodes messages as length-prefixed frames, decodes them again, and moves the bytes over a
 * socket, file descriptors or Windows handles. SendMessage builds a whole frame and hands it to
 * the stream's WriteAll; ReceiveMessage reads the four length bytes, then that many payload bytes,
 * and decodes them. Both streams read through a buffer whose unread part lies between begin_ and
 * end_ and is kept from one read to the next, so the frames of one stream must be read in order
 * through the same object.
 */
#include "cards/host/HostProtocol.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#else
#include <windows.h>
// The protocol's SendMessage, not the window function's macro.
#undef SendMessage

#include <algorithm>
#include <cstring>
#endif

namespace varnelle::host {

namespace {
// Lowest byte first whatever the machine's own order: 258 is written as 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* p) {
    uint32_t v = 0;
    // Without the step through unsigned char, a byte of 0x80 or more would be sign-extended and
    // set the higher bits too.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Copies size bytes out of the read buffer's [begin, end), refilling it through fill (which sets
// begin and end) whenever it runs empty. False when fill fails first.
template <typename Buffer, typename Fill>
bool ReadBuffered(const Buffer& buffer, size_t& begin, size_t& end, char* data, size_t size, Fill fill) {
    // When a 13-byte frame arrives in one fill, the length takes 4 bytes and the payload's 9 come
    // from the buffer with no further system call.
    while (size > 0) {
        if (begin == end && !fill()) return false;
        const size_t n = std::min(size, end - begin);
        std::memcpy(data, buffer.data() + begin, n);
        begin += n;
        data += n;
        size -= n;
    }
    return true;
}
}  // namespace

Message& Message::Int(int32_t value) {
    std::string bytes;
    PutU32(bytes, static_cast<uint32_t>(value));
    fields.push_back(std::move(bytes));
    return *this;
}

// The size is the only sign of a number, so a text of four bytes passes as well. A negative value
// survives the trip: -1 travels as FF FF FF FF.
std::optional<int32_t> Message::IntAt(size_t i) const {
    if (i >= fields.size() || fields[i].size() != 4) return std::nullopt;
    return static_cast<int32_t>(GetU32(fields[i].data()));
}

// A message with one Int field has a payload of 1 + 4 + 4 = 9 bytes and a frame of 13; the leading
// length says 9, not counting itself.
std::string EncodeFrame(const Message& message) {
    std::string payload(1, static_cast<char>(message.op));
    for (const std::string& f : message.fields) {
        PutU32(payload, static_cast<uint32_t>(f.size()));
        payload += f;
    }
    std::string frame;
    frame.reserve(payload.size() + 4);
    PutU32(frame, static_cast<uint32_t>(payload.size()));
    return frame + payload;
}

std::optional<Message> DecodePayload(std::string_view payload) {
    // An op valued above kWriteCardInfo is refused, so a new one must not be numbered past it
    // unless this bound moves too.
    if (payload.empty() || static_cast<uint8_t>(payload[0]) > static_cast<uint8_t>(Op::kWriteCardInfo)) {
        return std::nullopt;
    }
    Message m(static_cast<Op>(payload[0]));
    size_t at = 1;
    while (at < payload.size()) {
        if (payload.size() - at < 4) return std::nullopt;
        const uint32_t size = GetU32(payload.data() + at);
        at += 4;
        // Compared with what remains, because at + size could wrap where size_t has 32 bits.
        if (payload.size() - at < size) return std::nullopt;
        m.fields.emplace_back(payload.substr(at, size));
        at += size;
    }
    return m;
}

bool SendMessage(IByteStream& stream, const Message& message) {
    const std::string frame = EncodeFrame(message);
    // Over the limit nothing is written, and the caller sees the same false as for a failed write.
    return frame.size() - 4 <= kMaxFrame && stream.WriteAll(frame.data(), frame.size());
}

ReceiveStatus ReceiveMessage(IByteStream& stream, Message& message) {
    char length[4];
    if (!stream.ReadAll(length, 4)) return ReceiveStatus::kEnded;
    const uint32_t size = GetU32(length);
    // Checked before the allocation, so a corrupt length cannot ask for gigabytes. Zero is
    // malformed because a payload holds at least its op.
    if (size == 0 || size > kMaxFrame) return ReceiveStatus::kMalformed;
    std::string payload(size, '\0');
    if (!stream.ReadAll(payload.data(), size)) return ReceiveStatus::kEnded;
    std::optional<Message> decoded = DecodePayload(payload);
    if (!decoded) return ReceiveStatus::kMalformed;
    // The caller's message changes only on kOk.
    message = std::move(*decoded);
    return ReceiveStatus::kOk;
}

#ifndef _WIN32
FdStream::FdStream(int readFd, int writeFd, bool own) : readFd_(readFd), writeFd_(writeFd), own_(own) {
    struct stat st {};
    socket_ = ::fstat(writeFd_, &st) == 0 && S_ISSOCK(st.st_mode);
}

FdStream::~FdStream() {
    if (!own_) return;
    ::close(readFd_);
    // One descriptor may serve both directions; a second close could hit a number another thread
    // has just been given.
    if (writeFd_ != readFd_) ::close(writeFd_);
}

bool FdStream::WriteAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n =
            socket_ ? ::send(writeFd_, data, size, MSG_NOSIGNAL) : ::write(writeFd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FdStream::ReadAll(char* data, size_t size) {
    return ReadBuffered(buffer_, begin_, end_, data, size, [this] { return Fill(); });
}

bool FdStream::Fill() {
    // ReadBuffered calls this only when the buffer is used up, so no unread byte is lost, and
    // after a failure it counts as empty.
    begin_ = end_ = 0;
    // The other side usually answers within microseconds: a short spin spares the two wake-ups of
    // a blocking read, which would cost more than the call itself.
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        const ssize_t n = socket_ ? ::recv(readFd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT)
                                  : ::read(readFd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            end_ = static_cast<size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (std::chrono::steady_clock::now() >= until) break;
        // On a busy machine the other side may wait for this very processor.
        std::this_thread::yield();
    }
    // The spin has run out, so this read sleeps until data, the end of the stream or an error.
    for (;;) {
        const ssize_t n = ::read(readFd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        end_ = static_cast<size_t>(n);
        return true;
    }
}

void FdStream::ShutdownWrite() { ::shutdown(writeFd_, SHUT_WR); }
#else
HandleStream::HandleStream(void* readHandle, void* writeHandle, bool own)
    : read_(readHandle), write_(writeHandle), own_(own) {}

HandleStream::~HandleStream() {
    if (!own_) return;
    if (read_ != nullptr) CloseHandle(read_);
    if (write_ != nullptr && write_ != read_) CloseHandle(write_);
}

bool HandleStream::WriteAll(const char* data, size_t size) {
    while (size > 0) {
        DWORD n = 0;
        // The cap keeps the count within a DWORD; 3 MiB takes at least three writes.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
        if (write_ == nullptr || !WriteFile(write_, data, chunk, &n, nullptr) || n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

bool HandleStream::ReadAll(char* data, size_t size) {
    return ReadBuffered(buffer_, begin_, end_, data, size, [this] {
        begin_ = end_ = 0;
        DWORD n = 0;
        if (!ReadFile(read_, buffer_.data(), static_cast<DWORD>(buffer_.size()), &n, nullptr) || n == 0) {
            return false;
        }
        end_ = n;
        return true;
    });
}

// Closing the handle is how a pipe's reader learns of the end. Clearing it makes later writes fail
// and keeps the destructor from closing it twice; a handle shared with reading is left open.
void HandleStream::ShutdownWrite() {
    if (write_ == nullptr || write_ == read_) return;
    CloseHandle(write_);
    write_ = nullptr;
}
#endif

}  // namespace varnelle::host
