// The run contract's runner for the Qwen4 model: its capabilities, the checks that refuse a request
// before anything runs, and the start of a chat turn's engine on a decode thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "qwen4/run/Qwen4RunEngine.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/contract/RunnerCapabilities.hpp"

namespace corvane {

class Qwen4DecodeRunner final : public RunnerFacade {
public:
    // The chat's stop ids: the end-of-turn id first.
    static const std::vector<std::int64_t>& defaultStopTokenIDs();
    static constexpr std::int64_t maximumNewTokens = 0xFFFFF;
    static constexpr std::int64_t defaultNewTokens = 4096;

    explicit Qwen4DecodeRunner(Qwen4RunSettings settings, Qwen4RunProbes probes = Qwen4RunProbes::machine());
    ~Qwen4DecodeRunner() override;

    RunnerCapabilities capabilities() const override;
    // The runner's capabilities under `policy`.
    static RunnerCapabilities capabilitiesFor(const Qwen4MemoryPolicy& policy);
    void validate(const RunRequest& request) const override;
    RunSession start(const RunRequest& request) override;

private:
    class Runs;
    Qwen4RunSettings settings_;
    Qwen4RunProbes probes_;
    std::shared_ptr<Runs> runs_;
};

}  // namespace corvane
