/*
 * Turns the phase summaries of decode passes into fractions of their total time, and renders those
 * as a log line or a JSON object. A bench that meters its reads appends two capped terms through
 * addReadComputeTerms, builds the pass with fittedPassSummary, and later hands the collected
 * summaries to readComputeShares. That function sums seconds over the passes first and divides
 * once at the end, so a long pass weighs more than a short one. Nothing is kept between calls.
 */
#include "runners/telemetry/ReadComputeShares.hpp"

#include <algorithm>

#include "platform/text/NumberText.hpp"

namespace corvane {

namespace {

// A term the pass does not carry counts as 0 seconds, so a pass without expert terms still takes
// part in the sums.
double termOf(const RunPhaseSummary& summary, std::string_view name) { return summary.termSeconds(name).value_or(0); }

}  // namespace

RunPhaseTerm passPhaseTerm(std::string_view name, double seconds, std::optional<std::int64_t> count, bool insidePass) {
    return {std::string(name), std::max(seconds, 0.0), count, insidePass};
}

void addReadComputeTerms(std::vector<RunPhaseTerm>& terms, double busySeconds, std::int64_t reads,
                         double overlapSeconds, double passSeconds) {
    // Both figures are capped at the pass, so 1.2 s of busy time over a 1.0 s pass is stored as
    // 1.0. They are marked as not inside the pass because reads run alongside its waits and
    // arithmetic instead of adding to them.
    terms.push_back(passPhaseTerm(ReadComputeTermName::readBusy, std::min(busySeconds, passSeconds), reads, false));
    terms.push_back(passPhaseTerm(ReadComputeTermName::readComputeOverlap, std::min(overlapSeconds, passSeconds),
                                  std::nullopt, false));
}

std::optional<RunPhaseSummary> fittedPassSummary(std::int64_t passIndex, double passSeconds,
                                                 std::vector<RunPhaseTerm> terms) {
    RunPhaseSummary summary(passIndex == 0 ? RunPassKind::prefill : RunPassKind::decode, passIndex, 1, passSeconds,
                            std::move(terms));
    // Terms that contradict the pass yield no summary at all, so callers must be ready to go
    // without one.
    if (!summary.isConsistent()) return std::nullopt;
    return summary;
}

std::optional<ReadComputeShares> readComputeShares(const std::vector<RunPhaseSummary>& summaries) {
    ReadComputeShares shares;
    double busy = 0;
    double overlap = 0;
    // One decode pass lacking either read term clears this for the whole result: the busy seconds
    // would otherwise cover fewer passes than the total they are divided by.
    bool metered = true;
    double expertWait = 0, denseWait = 0, expertCompute = 0, denseCompute = 0;
    for (const RunPhaseSummary& pass : summaries) {
        // Written as a negated comparison so that a NaN duration is skipped along with zero and
        // negative ones; a NaN would spoil every sum.
        if (pass.passKind != RunPassKind::decode || !(pass.passSeconds > 0)) continue;
        ++shares.passCount;
        shares.passSeconds += pass.passSeconds;
        const auto passBusy = pass.termSeconds(ReadComputeTermName::readBusy);
        const auto passOverlap = pass.termSeconds(ReadComputeTermName::readComputeOverlap);
        if (passBusy && passOverlap) {
            busy += *passBusy;
            overlap += *passOverlap;
        } else {
            metered = false;
        }
        const double ioWait = termOf(pass, RunPhaseTermName::expertIOWait);
        const double gather = termOf(pass, RunPhaseTermName::expertGatherCompute);
        // This time is taken out of the dense remainder below but gets no share of its own, so it
        // ends up in the overhead. With a layer total of 1.0, a wait of 0.3, gather of 0.2, other
        // of 0.1 and dense reads of 0.1, dense compute is 0.3.
        const double expertOther = termOf(pass, RunPhaseTermName::expertOther);
        const double dense =
            termOf(pass, RunPhaseTermName::stagerWait) + termOf(pass, RunPhaseTermName::deterministicRead);
        expertWait += ioWait;
        expertCompute += gather;
        denseWait += dense;
        // The layers' time beyond the expert phase and the dense reads is their dense arithmetic.
        denseCompute +=
            std::max(0.0, termOf(pass, RunPhaseTermName::layerTotal) - ioWait - gather - expertOther - dense);
    }
    // Past this point the total is above 0, since each counted pass added a positive duration.
    if (shares.passCount == 0) return std::nullopt;
    const double total = shares.passSeconds;
    if (metered) {
        shares.deviceBusy = std::min(1.0, busy / total);
        shares.overlap = std::min(1.0, overlap / total);
    }
    shares.expertReadWait = expertWait / total;
    shares.denseReadWait = denseWait / total;
    shares.expertCompute = expertCompute / total;
    shares.denseCompute = denseCompute / total;
    // Shares of 0.20, 0.01, 0.30 and 0.25 leave 0.24. Device busy and overlap stay out because
    // they describe the same seconds from the reads' side.
    shares.overhead =
        std::max(0.0, 1.0 - shares.expertReadWait - shares.denseReadWait - shares.expertCompute - shares.denseCompute);
    return shares;
}

std::string readComputeSharesLine(const ReadComputeShares& shares) {
    const auto share = [](double value) { return fixedText(value, 2); };
    std::string line = "decode read shares: ";
    if (shares.deviceBusy && shares.overlap) {
        line += "device busy " + share(*shares.deviceBusy) + ", overlap " + share(*shares.overlap) + "; ";
    } else {
        line += "device busy and overlap not metered; ";
    }
    line += "expert read wait " + share(shares.expertReadWait) + ", dense read wait " + share(shares.denseReadWait) +
            ", expert compute " + share(shares.expertCompute) + ", dense compute " + share(shares.denseCompute) +
            ", overhead " + share(shares.overhead) + " (" + std::to_string(shares.passCount) +
            (shares.passCount == 1 ? " pass)" : " passes)");
    return line;
}

void to_json(nlohmann::ordered_json& json, const ReadComputeShares& shares) {
    json = nlohmann::ordered_json::object();
    json["decodePasses"] = shares.passCount;
    json["decodeSeconds"] = shares.passSeconds;
    // An unmetered figure is written as an explicit null, so the key is present either way.
    json["deviceBusy"] = shares.deviceBusy ? nlohmann::ordered_json(*shares.deviceBusy) : nlohmann::ordered_json();
    json["overlap"] = shares.overlap ? nlohmann::ordered_json(*shares.overlap) : nlohmann::ordered_json();
    json["expertReadWait"] = shares.expertReadWait;
    json["denseReadWait"] = shares.denseReadWait;
    json["expertCompute"] = shares.expertCompute;
    json["denseCompute"] = shares.denseCompute;
    json["overhead"] = shares.overhead;
}

}  // namespace corvane
