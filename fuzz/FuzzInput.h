#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/crypto/Bytes.h"

namespace vt::fuzz {

// Splits fuzzer input into fields: fixed-size integers from the front, then texts separated by
// a byte that rarely occurs in valid input.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint64_t takeInteger() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8 && offset_ < size_; ++i) value = (value << 8) | data_[offset_++];
        return value;
    }

    bool takeBool() { return offset_ < size_ ? (data_[offset_++] & 1) != 0 : false; }

    std::string takeField(char separator = '\x1f') {
        const std::size_t start = offset_;
        while (offset_ < size_ && data_[offset_] != static_cast<std::uint8_t>(separator)) ++offset_;
        std::string field(reinterpret_cast<const char*>(data_ + start), offset_ - start);
        if (offset_ < size_) ++offset_;
        return field;
    }

    ByteView rest() const { return {data_ + offset_, size_ - offset_}; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// A property the decoders promise; a broken one is a finding.
inline void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace vt::fuzz
