#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace vt::bench {

// A file of `size` pseudo-random bytes from the seed, written in 8 MiB slices so that making
// it costs no memory.
inline void writeRandomFile(const std::filesystem::path& path, std::int64_t size, std::uint64_t seed) {
    constexpr std::int64_t sliceSize = 8 * 1048576;
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(seed);
    std::string slice(static_cast<std::size_t>(sliceSize), '\0');
    for (std::int64_t written = 0; written < size; written += sliceSize) {
        for (std::size_t i = 0; i + 8 <= slice.size(); i += 8) {
            const auto word = random();
            std::memcpy(slice.data() + i, &word, 8);
        }
        out.write(slice.data(), static_cast<std::streamsize>(std::min<std::int64_t>(sliceSize, size - written)));
    }
}

}  // namespace vt::bench
