#pragma once
// Splits one fuzzer input into fields without copying more than it must. Every field is copied
// into a heap block of exactly its size, so a read past its end is an ASan report, not a silent
// read of the next field.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle::fuzz {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // The bytes up to the next separator (0xFF), or all that is left.
    std::string_view Next() {
        const std::size_t at = rest_.find('\xFF');
        const std::string_view field = rest_.substr(0, at);
        rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
        return field;
    }
    char NextChar() {
        if (rest_.empty()) return '&';
        const char c = rest_.front();
        rest_.remove_prefix(1);
        return c;
    }
    std::string_view Rest() const { return rest_; }

private:
    std::string_view rest_;
};

// An exactly sized copy that lives as long as the object.
class Exact {
public:
    explicit Exact(std::string_view bytes)
        : block_(static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()))), size_(bytes.size()) {
        if (size_ > 0) std::copy(bytes.begin(), bytes.end(), block_);
    }
    ~Exact() { std::free(block_); }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    std::string_view view() const { return {block_, size_}; }

private:
    char* block_;
    std::size_t size_;
};

}  // namespace varnelle::fuzz
