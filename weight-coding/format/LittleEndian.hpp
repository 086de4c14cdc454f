// Little-endian loads and stores of fixed-width unsigned integers at byte positions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::little_endian {

template <class T>
T load(const std::uint8_t* bytes) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
    return value;
}

template <class T>
void store(std::uint8_t* bytes, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace corvane::little_endian
