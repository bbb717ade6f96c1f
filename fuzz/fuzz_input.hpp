// Reads a fuzz input front to back, so seeds can be written by hand: each
// choice is a byte, and an exhausted input reads as zeros.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace revozavoz::fuzz {

class input {
public:
    input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    // Numbers where the rules change, and any other.
    std::int32_t number() {
        switch (byte() % 8) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 30;
        case 3: return -1;
        case 4: return INT32_MAX;
        case 5: return INT32_MIN;
        case 6: return byte();
        default: {
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i) value = value << 8 | byte();
            return static_cast<std::int32_t>(value);
        }
        }
    }

    // A name of 0 to 71 bytes (any bytes: the first NUL ends it for the
    // library), or none for a null pointer.
    std::optional<std::string> name() {
        const std::uint8_t length = byte();
        if (length == 0xff) return std::nullopt;
        std::string bytes;
        for (int i = 0; i < length % 72 && !empty(); ++i) bytes.push_back(static_cast<char>(byte()));
        return bytes;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace revozavoz::fuzz
