// Byte counts as text: parsing "4 GiB", "4_GiB", "4g", "4GB", "512" and formatting "1.5 KiB".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::ByteSize {

// Underscores and blanks are ignored. Single-letter units and KiB/MiB/GiB/TiB are powers of 1,024,
// KB/MB/GB/TB powers of 1,000, "B" or no unit plain bytes; units are case-insensitive. Throws
// StorageCoreError (invalidArgument) for an empty text, a text without a decimal unsigned 64-bit
// number in front, an unknown unit, or a result beyond 64 bits.
std::uint64_t parse(std::string_view text);

// "512 B" below 1,024; otherwise the value in the largest of KiB ... PiB that keeps it under 1,024
// (PiB at most), with one decimal: "1.5 KiB", "1024.0 KiB" for 1,048,575.
std::string format(std::uint64_t bytes);

}  // namespace corvane::ByteSize

namespace corvane {

// The same text as ByteSize::format, for reports, log lines and views.
inline std::string formatByteCount(std::uint64_t bytes) { return ByteSize::format(bytes); }

}  // namespace corvane
