// Seeds of the Qwen4 model records target: the records as the model writes them.
#include "fuzz/seeds/SeedCorpus.hpp"
#include "qwen4/profile/Qwen4DecodeProfile.hpp"
#include "qwen4/state/Qwen4PassTransient.hpp"
#include "qwen4/stream/Qwen4StreamReadAhead.hpp"
#include "qwen4/stream/Qwen4StreamSchedule.hpp"

namespace corvane::fuzzseeds {

// Serializes small Qwen4 records to JSON, one seed each. Most are filled directly, but the
// summaries come from a decode profile that is driven through three tokens, and the transient
// record is estimated from a small configuration.
void writeQwen4ModelRecordSeeds(const SeedCorpus& corpus) {
    constexpr std::string_view target = "qwen4-model-records";
    corpus.add(target, "schedule.json", nlohmann::json(Qwen4StreamSchedule{64ull << 20, 4}).dump());
    corpus.add(target, "read-ahead.json",
               nlohmann::json(Qwen4StreamReadAhead{1 << 20, 900000, 6, 4000000, 13, 0.25, 0.5}).dump());

    std::uint64_t now = 0;
    // The clock is a counter that advances by 1000 on each reading, so the timings are the same in
    // every run.
    Qwen4DecodeProfile profile(Qwen4ProfileMode::timed, [&now] { return now += 1000; });
    for (std::int64_t token = 0; token < 3; ++token) {
        profile.beginToken();
        profile.mark(Qwen4DecodeProfile::Phase::router);
        // Neighbouring tokens share one expert: {0, 1}, then {1, 2}, then {2, 3}.
        profile.setRouting(0, {token, token + 1});
        profile.addSyncs(2);
        profile.endToken();
    }
    corpus.add(target, "summary.json", nlohmann::json(profile.summary()).dump(1));
    ReadPipelineCounters reads;
    reads.kind(ReadKind::expert).requests = 3;
    reads.kind(ReadKind::expert).bytesLanded = 4096;
    reads.busySeconds = 0.01;
    // Summarizes the same three tokens again, now with the read counters, so the two seeds can be
    // compared directly.
    corpus.add(target, "summary-with-reads.json", nlohmann::json(profile.summary(reads)).dump(1));

    Qwen4Config config;
    config.hiddenSize = 64;
    config.hyperConnectionCount = 2;
    config.linearKeyHeadCount = 2;
    config.linearValueHeadCount = 4;
    config.linearKeyHeadDimension = 16;
    config.linearValueHeadDimension = 16;
    config.linearConvolutionKernel = 4;
    config.expertsPerToken = 2;
    config.routedExpertCount = 8;
    corpus.add(target, "transient.json",
               nlohmann::json(Qwen4PassTransient::estimate(config, 8, 64, 2, false, 67108864)).dump());
}

}  // namespace corvane::fuzzseeds
