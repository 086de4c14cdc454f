// What a V4.1 chat turn did with its session-state file, as the run's record states it (the
// checkpointer's account in the summary's result document), and how the chat's figures read it:
// whether this turn's state was written, and why not when it was not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/ChatFigures.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct V41SessionSave {
    // A write of the state was tried (at the run's release).
    bool attempted = false;
    // The last write succeeded: the file holds this turn's state.
    bool written = false;
    // Why the last attempt wrote nothing (a failed write names the file and the system's words).
    std::optional<std::string> refusal;
};

// The save the summary's record states; absent when the record holds no session account (or does
// not parse).
std::optional<V41SessionSave> v41SessionSave(const RunSummary& summary);

// The session lines of a turn's figures, from its events: the session path the run took (first
// turn, continued with its reused positions, replayed with the reason, full prefill) and the file,
// "(not written: <why>)" when this turn's state is not in it (a write that failed, or nothing to
// write), "(not written)" when the run's record does not say.
std::vector<std::string> v41SessionLines(const std::vector<RunEvent>& events, const std::filesystem::path& file);

// How the figures read a V4.1 run: as a DeepSeek run, and a failed session-state write among the
// failed saves.
const ChatRunReading& v41ChatRunReading();

}  // namespace corvane
