// Whether a device can run a model: a verdict, a sentence saying why, the free disk space the
// model's files need and the memory left over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "catalog/fitness/DeviceProfile.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

struct PlatformFitness {
    enum class Verdict { runnable, runnableWithCaveats, refused, noRunner };

    Verdict verdict = Verdict::noRunner;
    std::string reason;
    std::uint64_t requiredFreeBytes = 0;
    std::optional<std::int64_t> headroomBytes;

    bool operator==(const PlatformFitness&) const = default;

    static PlatformFitness decode(const StrictReader& reader);
};

std::string_view rawValue(PlatformFitness::Verdict verdict);

void to_json(nlohmann::json& json, const PlatformFitness& value);

// The first rule that applies: no runner; no measured minimum; budget below the minimum; iOS
// without the entitlement; otherwise runnable.
PlatformFitness fitness(const ModelDescriptor& descriptor, const DeviceProfile& profile);

}  // namespace corvane
