// The wording of one model transfer's state: its status sentence and tone, the progress detail of
// a moving transfer, and the recovery step of an interruption.
#pragma once

#include <optional>
#include <string>

#include "app/downloads/DownloadState.hpp"
#include "ui/model-page/KeptFilesSummary.hpp"
#include "ui/model-page/ModelReadiness.hpp"

namespace corvane {

struct DownloadDetailPage {
    // The transfer's sentence; absent for a transfer that has not begun. The summary is read only
    // when cancelled, the volume name only while active, paused or verifying (an empty name counts
    // as none).
    static std::optional<PageStatusText> stateText(const DownloadState& state, const KeptFilesSummary& summary,
                                                   const std::optional<std::string>& volumeName);
};

struct TransferTexts {
    // The rate (when asked for and above 0) and "file N of T", joined with ", "; absent when neither.
    static std::optional<std::string> transferProgressDetail(const ProgressSnapshot& snapshot, bool includesRate);
    // What to do after an interruption of this kind.
    static std::string recoveryStep(const InterruptionReason& reason);
    // "Interrupted — " and the interruption's sentence.
    static std::string interruptedTitle(const InterruptionReason& reason);
};

}  // namespace corvane
