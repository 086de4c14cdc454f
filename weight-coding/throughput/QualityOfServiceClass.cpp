/*
 * Turns a requested class into its number, a number into its report name, and the calling thread
 * into the class it asked for. The last path runs from the registry record through the requested
 * class to the number, so naming a class needs no registry access.
 */
#include "weight-coding/throughput/QualityOfServiceClass.hpp"

#include <unistd.h>

#include <charconv>

#include "platform/concurrency/ThreadRegistry.hpp"

namespace corvane::CodedDecodeThroughput {

std::uint32_t qualityOfServiceClass(QoSClass qos) {
    switch (qos) {
        case QoSClass::userInteractive:
            return 33;
        case QoSClass::userInitiated:
            return 25;
        case QoSClass::defaultClass:
            return 21;
        case QoSClass::utility:
            return 17;
        case QoSClass::background:
            return 9;
    }
    return 0;
}

std::string qualityOfServiceName(std::uint32_t qosClass) {
    switch (qosClass) {
        case 0:
            return "unspecified";
        case 9:
            return "background";
        case 17:
            return "utility";
        case 21:
            return "default";
        case 25:
            return "user-initiated";
        case 33:
            return "user-interactive";
        default:
            break;
    }
    char digits[16];
    // to_chars writes no terminator, so the string is built from the range up to the returned end.
    // A 32-bit value has at most 8 hexadecimal digits and cannot overrun the buffer; 26 gives
    // "qos-0x1a".
    const auto end = std::to_chars(digits, digits + sizeof digits, qosClass, 16).ptr;
    return "qos-0x" + std::string(digits, end);
}

std::optional<QoSOutcome> currentQualityOfServiceOutcome() {
    const std::optional<ThreadRecord> record = ThreadRegistry::shared().record(::gettid());
    if (!record) return std::nullopt;
    return record->qos;
}

std::uint32_t currentQualityOfServiceClass() {
    thread_local std::optional<std::uint32_t> registered;
    if (registered) return *registered;
    const std::optional<QoSOutcome> outcome = currentQualityOfServiceOutcome();
    // A miss is returned without being stored, so a thread that registers later gets its real
    // class on its next call.
    if (!outcome) return 0;
    registered = qualityOfServiceClass(outcome->requested);
    return *registered;
}

}  // namespace corvane::CodedDecodeThroughput
