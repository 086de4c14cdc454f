// The K3 pre-flight probe: in seconds, whether a K3 flagship artifact on an external volume can be
// run at all. Each step is a named check with a verdict and a detail (the artifact folder and its
// volume, the published layer census, a link from the working folder into the artifact followed by
// stat, open and a one-byte read, the translation, the opened streams, three embedding rows and, on
// request, layer 0 against the declared budget). A failed check does not stop the run; only a
// missing artifact folder or a failing scan, translation, opening or read does. It computes no token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "model-config/k3/TinyK3Config.hpp"
#include "scenarios/harness/HarnessScenario.hpp"

namespace corvane {

class K3ProbeScenario final : public HarnessScenario {
public:
    struct Check {
        std::string name;
        bool ok = false;
        std::string detail;
    };

    K3ProbeScenario(std::function<std::filesystem::path()> resolveArtifact, std::uint64_t declaredBudgetBytes,
                    bool materialiseWidestLayer, std::function<void()> accessBracket = {},
                    std::function<TinyK3Config()> loadConfig = {});

    std::string id() const override { return "k3-probe"; }
    std::string title() const override { return "K3 pre-flight probe"; }
    std::string summary() const override {
        return "Seconds: scope, artifact census, symlink resolution, translation, and layer 0's 4.68 GB against the "
               "budget.";
    }
    ScenarioResult run(const ScenarioContext& context) override;

    // Links "k3-symlink-probe" in the working folder to `target`, then stats, opens and reads one
    // byte through it; the link is removed again on every path. A file or link already at that
    // name is replaced; anything else there (a folder) is left alone and fails the check.
    static std::pair<bool, std::string> probeSymlink(const std::filesystem::path& workingDirectory,
                                                     const std::filesystem::path& target);

private:
    std::function<std::filesystem::path()> resolveArtifact_;
    std::uint64_t declaredBudgetBytes_;
    bool materialiseWidestLayer_;
    std::function<void()> accessBracket_;
    std::function<TinyK3Config()> loadConfig_;
};

}  // namespace corvane
