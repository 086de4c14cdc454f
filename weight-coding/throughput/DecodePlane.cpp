/*
 * Maps a plane to its report name, region transform and stored size. The names are spelled in
 * rawValue, and planeNamed finds a plane by comparing against it, so the JSON functions built on
 * these two agree on the spelling.
 */
#include "weight-coding/throughput/DecodePlane.hpp"

#include <stdexcept>
#include <string>

namespace corvane::CodedDecodeThroughput {

std::string_view rawValue(Plane plane) {
    switch (plane) {
        case Plane::bf16HighPlane:
            return "bf16-high-plane";
        case Plane::scalePlane:
            return "scale-plane";
    }
    return "bf16-high-plane";
}

std::optional<Plane> planeNamed(std::string_view text) {
    // A plane missing from allPlanes could be written to JSON but not read back.
    for (Plane plane : allPlanes) {
        if (rawValue(plane) == text) return plane;
    }
    return std::nullopt;
}

CodedTransform transformOf(Plane plane) {
    return plane == Plane::bf16HighPlane ? CodedTransform::bf16HighPlane : CodedTransform::bytes;
}

std::int64_t chunkInputBytes(Plane plane, std::int64_t frameBytes, std::int64_t decodedBytes) {
    // A 40,000-byte BF16 frame that decodes to 131,072 bytes occupies 40,000 + 65,536 = 105,536.
    return plane == Plane::bf16HighPlane ? frameBytes + decodedBytes / 2 : frameBytes;
}

void to_json(nlohmann::json& json, Plane plane) { json = std::string(rawValue(plane)); }

void from_json(const nlohmann::json& json, Plane& plane) {
    const std::string text = json.get<std::string>();
    const std::optional<Plane> named = planeNamed(text);
    if (!named) throw std::invalid_argument("'" + text + "' names no decode plane");
    plane = *named;
}

}  // namespace corvane::CodedDecodeThroughput
