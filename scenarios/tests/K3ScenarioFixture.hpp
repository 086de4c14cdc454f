// The K3 scenarios' test model: the chat preset's checkpoint with its plain and coded published
// artifacts, its configuration, and the float64 reference's run of the probe prompt and one new token
// (artifacts and run made once per build tree); and a context that records what a run logs and reports.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kimi-k3/generator/testing/CachedTinyK3.hpp"
#include "kimi-k3/reference/K3ReferenceCheckpoint.hpp"
#include "scenarios/harness/HarnessScenario.hpp"
#include "scenarios/reference/MacReferenceLogits.hpp"

namespace corvane::scenariotesting {

struct K3ChatModel {
    k3generator::PublishedTinyK3 published;
    TinyK3Config config;
    k3reference::ReferenceRun reference;  // the probe prompt and one new token
    // The reference's prefill logits narrowed to float32, as the library would carry them.
    MacReferenceLogits::Lookup narrowedReference() const;
};

const K3ChatModel& k3ChatModel();

struct RecordingContext {
    std::vector<std::string> logged;
    std::vector<ScenarioProgress> reports;
    std::function<bool()> cancelWhen = [] { return false; };
    ScenarioContext context(const std::filesystem::path& working);
    bool hasLine(const std::string& line) const;
    bool hasLineStarting(const std::string& prefix) const;
};

// Descriptors open in this process.
std::size_t openDescriptorCount();
// Descriptors open on files below `folder`.
std::size_t descriptorsOpenUnder(const std::filesystem::path& folder);

// The failure text of `work`, or "" when it returned.
std::string failureText(const std::function<void()>& work);

}  // namespace corvane::scenariotesting
