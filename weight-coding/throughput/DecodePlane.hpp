// The plane kinds a decode-throughput sample can hold: BF16 high planes (a zstd frame of the
// words' high bytes followed by the raw low bytes) or scale planes (a zstd frame of the bytes
// as they are), with their report names and the region transform each one samples.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "weight-coding/format/CodedRegionFormat.hpp"

namespace corvane::CodedDecodeThroughput {

enum class Plane { bf16HighPlane, scalePlane };

inline constexpr std::array<Plane, 2> allPlanes{Plane::bf16HighPlane, Plane::scalePlane};

// "bf16-high-plane", "scale-plane".
std::string_view rawValue(Plane plane);
// The plane whose raw value is `text`, or none.
std::optional<Plane> planeNamed(std::string_view text);
// bf16HighPlane for bf16HighPlane, bytes for scalePlane.
CodedTransform transformOf(Plane plane);

// Bytes a chunk occupies in a sample: the frame, plus the raw low plane after it for BF16.
std::int64_t chunkInputBytes(Plane plane, std::int64_t frameBytes, std::int64_t decodedBytes);

void to_json(nlohmann::json& json, Plane plane);
// Throws std::invalid_argument for a text that names no plane.
void from_json(const nlohmann::json& json, Plane& plane);

}  // namespace corvane::CodedDecodeThroughput
