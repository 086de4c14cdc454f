// The forward-trace writer: one folder per trace ("trace.json" and one "pass-NNN" folder per pass)
// holding each pass's routing, index selections, Engram rows, tensor catalogue and summary as
// compact JSON with sorted keys, and in the first `tensorPasses` passes raw float32 dumps of the
// tensors each block sees. It starts only in an empty folder and writes through the opened folder.
// Failures never reach the model: they are kept (the first 1,000, and a count) and echoed to
// standard error. One writer serves one model on its decode thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/trace/DeepSeekV41ForwardTrace.hpp"
#include "platform/files/AnchoredOutputFolder.hpp"

namespace corvane {

class DeepSeekV41TraceWriter final : public DeepSeekV41ForwardTrace {
public:
    static constexpr const char* formatName = "corvane-v41-trace";
    static constexpr std::int64_t formatVersion = 1;
    static constexpr std::int64_t routingTop = 8;
    static constexpr std::size_t keptFailures = 1'000;
    static constexpr std::uint64_t defaultFreeReserve = 1ull << 30;

    struct Options {
        std::string directory;
        std::int64_t tensorPasses = 0;  // negative counts as 0
        std::string producer;
        std::map<std::string, std::string> metadata;
        // A tensor file that would leave less than this many bytes free is skipped as a failure.
        std::uint64_t freeReserve = defaultFreeReserve;
        bool echoFailures = true;  // to standard error
    };

    // Creates the folder (with parents), refuses it unless empty, writes "trace.json". Throws
    // FileError.
    static DeepSeekV41TraceWriter open(Options options);

    static std::string passDirectoryName(std::int64_t pass);
    static std::string tensorFileStem(const std::string& quantity, std::int64_t block);

    const std::string& directory() const noexcept { return options_.directory; }
    std::int64_t tensorPasses() const noexcept { return options_.tensorPasses; }
    // The oldest failures, at most keptFailures of them; failureCount counts all.
    const std::vector<std::string>& failures() const noexcept { return failures_; }
    std::uint64_t failureCount() const noexcept { return failureCount_; }
    std::int64_t passCount() const noexcept { return passCount_; }

    void recordStreamLastRow(std::int64_t, const tensor::array&) override {}
    void recordAttentionLastRow(std::int64_t, const tensor::array&) override {}
    void recordFeedForwardLastRow(std::int64_t, const tensor::array&) override {}
    void beginPass(std::int64_t startPosition, const std::vector<std::int64_t>& tokenIDs) override;
    void recordStream(std::int64_t block, const tensor::array& stream, const tensor::array& premix) override;
    void recordAttention(std::int64_t block, const tensor::array& output) override;
    void recordFeedForward(std::int64_t block, const tensor::array& output) override;
    void recordRouting(std::int64_t block, const DeepSeekV41Router::Selection& selection) override;
    void recordIndex(std::int64_t block, const std::vector<std::vector<std::int64_t>>& indices, std::int64_t offset,
                     const std::optional<std::vector<std::vector<bool>>>& candidates) override;
    void recordEngram(std::int64_t block, const std::vector<std::vector<std::int64_t>>& rows,
                      const tensor::array& output) override;
    void endPass(std::int64_t greedyTokenID) override;

private:
    DeepSeekV41TraceWriter(Options options, AnchoredOutputFolder root)
        : options_(std::move(options)), root_(std::move(root)) {}
    void writeTensor(const std::string& quantity, std::int64_t block, const tensor::array& tensor);
    void recordFailure(std::string message);

    Options options_;
    AnchoredOutputFolder root_;
    std::vector<std::string> failures_;
    std::uint64_t failureCount_ = 0;
    std::int64_t passCount_ = 0;
    std::int64_t passIndex_ = -1;
    std::optional<AnchoredOutputFolder> passFolder_;
    std::int64_t startPosition_ = 0;
    std::vector<std::int64_t> tokenIDs_;
    nlohmann::json routing_ = nlohmann::json::object();
    nlohmann::json index_ = nlohmann::json::object();
    nlohmann::json engram_ = nlohmann::json::object();
    nlohmann::json tensors_ = nlohmann::json::object();
};

}  // namespace corvane
