// Quality-of-service classes as the decode benchmark records them: the numeric class of each
// of our QoS classes, its report name, and the class the calling thread asked for according
// to the thread registry (the nice level it actually got is in the same registry record).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/concurrency/QoS.hpp"

namespace corvane::CodedDecodeThroughput {

// Numeric classes: 0 unspecified, 9 background, 17 utility, 21 default, 25 user-initiated,
// 33 user-interactive.
std::uint32_t qualityOfServiceClass(QoSClass qos);

// "unspecified", "background", "utility", "default", "user-initiated", "user-interactive";
// any other class "qos-0x" and its lowercase hexadecimal digits.
std::string qualityOfServiceName(std::uint32_t qosClass);

// The class the calling thread requested when it was started, from the thread registry; 0
// (unspecified) for a thread that is not registered. A registered thread's answer is kept
// for the thread's life, so the per-job call takes no lock.
std::uint32_t currentQualityOfServiceClass();

// What the calling thread's class request achieved, from the thread registry.
std::optional<QoSOutcome> currentQualityOfServiceOutcome();

}  // namespace corvane::CodedDecodeThroughput
