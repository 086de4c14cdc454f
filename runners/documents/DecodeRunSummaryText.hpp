// The words of a DeepSeek decode run's summary that both families print from their run document
// the same way: the headline, the source line, the last pass's phase figures, the payload's bytes,
// the thermal trail and the teardown line. Each family places them among its own lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runners/documents/PhasedRunDocument.hpp"

namespace corvane {

// "<g> <family> token[s] in <w> s, peak <P>" for a finished run; "<family> stopped after <g> of <r>
// token[s], <w> s, peak <P>" for a cancelled one (the plural follows the requested count there).
std::string decodeRunHeadline(std::string_view family, const DecodeRunDocument& document);
// "source <repository>@<revision>".
std::string decodeRunSourceLine(const PhasedRunDocument& document);
// The last decode pass's figures, else the prefill's; null without a pass.
const DeepSeekV4PhaseMetrics* lastPassPhaseMetrics(const PhasedRunDocument& document);
// "payload read X; deterministic Y; expert Z".
std::string decodeRunPayloadLine(const ByteAccounting& bytes);
// "thermal nominal -> fair -> …".
std::string decodeRunThermalLine(const std::vector<ThermalTransition>& trail);
inline constexpr std::string_view decodeRunTeardownLine = "teardown: workload released before terminal event";

}  // namespace corvane
