/*
 * Words a reply's measurements for display, with CVFormat formatting the times, rates and byte
 * counts.
 */
#include "conversations/documents/Message.hpp"
#include "display-text/CVFormat.hpp"

namespace corvane {

std::vector<std::string> MessageTelemetry::stripSegments() const {
    // Wall time and peak are always present, so the strip has two to four segments, in this fixed
    // order.
    std::vector<std::string> segments{CVFormat::clockDuration(wallSeconds)};
    if (tokensPerSecond) segments.push_back(CVFormat::rate(tokensPerSecond));
    if (bytesPerToken) segments.push_back(CVFormat::bytes(*bytesPerToken) + "/token");
    segments.push_back("peak " + CVFormat::bytes(peakFootprintBytes) + " of " + CVFormat::bytes(declaredBudgetBytes));
    return segments;
}

std::string MessageTelemetry::summarySentence() const {
    // The verdict comes from the stored budgetRespected flag, not from comparing the two byte
    // counts.
    return "took " + CVFormat::clockDuration(wallSeconds) + ", peak footprint " + CVFormat::bytes(peakFootprintBytes) +
           " against a stated " + CVFormat::bytes(declaredBudgetBytes) + ", budget " +
           (budgetRespected ? "respected" : "exceeded");
}

}  // namespace corvane
