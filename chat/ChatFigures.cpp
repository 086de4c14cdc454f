/*
 * Turns the events of one chat run into figures and renders those as JSON, as terminal lines or as
 * a budget message. computeChatFigures walks the events once, gathering counts, phase sums, the
 * last telemetry and the closing summary, and derives rates and shares afterwards, because the
 * summary replaces what was gathered on the way. The family's ChatRunReading names the terms that
 * count as I/O wait, gives the initial peak source and may supply a hook that refines the figures
 * from the run's record. The rendering functions read the result without changing it, and a rate
 * that could not be derived stays empty, never zero.
 */
#include "chat/ChatFigures.hpp"

#include "platform/json/BoundedJSONParse.hpp"
#include "platform/text/NumberText.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane {

namespace {

// A term the pass does not list counts as 0, so it adds nothing to the sums.
double termSeconds(const RunPhaseSummary& summary, std::string_view name) {
    return summary.termSeconds(name).value_or(0.0);
}

// A source other than the two compared here, including an unfamiliar one taken from a run record,
// reads as "sampled between layers".
std::string peakSourceText(const ChatFigures& figures) {
    const std::string note = figures.peakNote ? ": " + *figures.peakNote : std::string();
    if (figures.peakSource == ChatPeakSource::kernelMark)
        return "kernel high-water mark of resident memory, VmHWM" + note;
    if (figures.peakSource == ChatPeakSource::sampledOrKernelMark) {
        return "sampled between layers, raised by the kernel's high-water mark VmHWM where it rose during the run" +
               note;
    }
    return "sampled between layers" + note;
}

// The cast drops the fraction of a byte and is defined only for values that fit the unsigned type,
// so the rate must be finite and not negative.
std::string rateText(double bytesPerSecond) {
    return formatByteCount(static_cast<std::uint64_t>(bytesPerSecond)) + "/s";
}

}  // namespace

// Refines the peak's source, sampled value and note from the run's own record. Each field is taken
// only when present with the expected type, so whatever the record does not state keeps its
// earlier value.
void readRunRecordPeak(const RunSummary& summary, ChatFigures& figures) {
    if (!summary.resultJSON) return;
    nlohmann::json record;
    try {
        // The view reads the summary's bytes in place; parsing comes before the first assignment,
        // so a broken record leaves the figures as they were.
        record = parseBoundedJSON<nlohmann::json>(
            std::string_view(reinterpret_cast<const char*>(summary.resultJSON->data()), summary.resultJSON->size()));
        if (!record.is_object()) return;
        if (const auto source = record.find("peakFootprintSource"); source != record.end() && source->is_string()) {
            figures.peakSource = source->get<std::string>();
        }
        // A negative number, a fraction or a text fails the unsigned check and is ignored, not
        // converted.
        if (const auto sampled = record.find("sampledPeakFootprintBytes");
            sampled != record.end() && sampled->is_number_unsigned()) {
            figures.sampledPeakFootprintBytes = sampled->get<std::uint64_t>();
        }
        if (const auto note = record.find("peakFootprintNote"); note != record.end() && note->is_string()) {
            figures.peakNote = note->get<std::string>();
        }
    } catch (const std::exception&) {
        // A record that does not parse states nothing.
    }
}

// Works on finished and unfinished runs alike: without a closing summary, the last telemetry
// supplies the rate, peak and budget verdict, and without either those keep their initial values.
ChatFigures computeChatFigures(const std::vector<RunEvent>& events, const std::optional<StorageReadAnchor>& anchor,
                               const std::string& readPath, const ChatRunReading& reading) {
    ChatFigures figures;
    figures.readPath = readPath;
    figures.peakSource = reading.peakSource;
    figures.storageAnchor = anchor;
    // Both pointers refer into `events`, which must stay unchanged until the figures are complete.
    const RunTelemetry* lastTelemetry = nullptr;
    const RunSummary* summary = nullptr;
    double waitSeconds = 0;
    double reclaimSeconds = 0;
    double passSeconds = 0;
    std::vector<RunPhaseSummary> passes;
    for (const RunEvent& event : events) {
        if (event.as<RunEvent::Token>()) {
            // A provisional count, which stands only when no summary arrives to replace it.
            ++figures.tokenCount;
        } else if (const auto* telemetry = event.as<RunEvent::Telemetry>()) {
            lastTelemetry = &telemetry->telemetry;
        } else if (const auto* pass = event.as<RunEvent::PhaseSummary>()) {
            const RunPhaseSummary& s = pass->summary;
            // A family may split its wait over several terms, which are added up; a name listed
            // twice would be counted twice.
            for (const std::string& term : reading.ioWaitTerms) waitSeconds += termSeconds(s, term);
            reclaimSeconds += termSeconds(s, RunPhaseTermName::reclaim);
            passSeconds += s.passSeconds;
            ++figures.summarisedPassCount;
            passes.push_back(s);
        } else if (const auto* log = event.as<RunEvent::Log>()) {
            constexpr std::string_view readPathPrefix = "read path: ";
            // A path given by the caller wins over the log. Otherwise the line "read path:
            // O_DIRECT" yields "O_DIRECT", and a later such line replaces an earlier one.
            if (readPath.empty() && log->line.starts_with(readPathPrefix)) {
                figures.readPath = log->line.substr(readPathPrefix.size());
            }
            if (log->line.starts_with("one-token step per decode token")) figures.stepLine = log->line;
        } else if (const auto* finished = event.as<RunEvent::Finished>()) {
            summary = &finished->summary;
            figures.outcome = "finished";
        } else if (const auto* cancelled = event.as<RunEvent::Cancelled>()) {
            summary = &cancelled->summary;
            figures.outcome = "cancelled";
        }
    }

    // The summary's final telemetry is preferred even when telemetry events were seen, so the byte
    // and time figures belong to the same closing state as the token count.
    const RunTelemetry* telemetry = summary ? &summary->finalTelemetry : lastTelemetry;
    if (summary) {
        figures.tokenCount = static_cast<std::int64_t>(summary->tokenIDs.size());
        figures.tokensPerSecond = summary->tokensPerSecond;
        figures.peakFootprintBytes = summary->peakFootprintBytes;
        figures.budgetRespected = summary->budgetRespected;
        // Runs after the summary's values are in place, so the hook can overwrite them as well as
        // the peak source set at the start.
        if (reading.readRunRecord) reading.readRunRecord(*summary, figures);
    }
    if (telemetry) {
        if (!summary) {
            figures.tokensPerSecond = telemetry->tokensPerSecond;
            figures.peakFootprintBytes = telemetry->peakFootprintBytes;
            figures.budgetRespected = telemetry->isWithinBudget();
        }
        figures.budgetBytes = telemetry->declaredBudgetBytes;
        figures.prefillSeconds = telemetry->prefillSeconds;
        figures.decodeSeconds = telemetry->decodeSeconds;
        // The first token is charged to the prefill. With 5 tokens, 100 bytes read by the end of
        // the prefill and 500 by the last token, the decode read 400 bytes over 4 tokens, or 100
        // each. A run of one token or none has no decode to divide by and skips this block.
        const std::int64_t decoded = figures.tokenCount - 1;
        if (decoded > 0 && telemetry->prefillBytes && telemetry->completedTokenBytes) {
            if (const auto delta = telemetry->completedTokenBytes->delta(*telemetry->prefillBytes)) {
                // A counter that was not reported stays empty, so it cannot pass for a measured
                // zero.
                const auto perToken = [&](const std::optional<std::uint64_t>& bytes) -> std::optional<double> {
                    if (!bytes) return std::nullopt;
                    return static_cast<double>(*bytes) / static_cast<double>(decoded);
                };
                figures.denseBytesPerToken = perToken(delta->deterministicBytesRead);
                figures.expertBytesPerToken = perToken(delta->expertBytesRead);
                if (figures.decodeSeconds && *figures.decodeSeconds > 0) {
                    const double decodeSeconds = *figures.decodeSeconds;
                    if (delta->expertBytesRead) {
                        figures.expertBytesPerSecond = static_cast<double>(*delta->expertBytesRead) / decodeSeconds;
                    }
                    figures.decodeBytesPerSecond = static_cast<double>(delta->totalBytesRead) / decodeSeconds;
                }
            }
        }
    }
    // A rate of 3 GB/s against an anchor of 4 GB/s gives 0.75. Without an anchor, or with one of
    // zero, the ratio stays empty and there is no division by zero.
    if (figures.expertBytesPerSecond && anchor && anchor->bytesPerSecond > 0) {
        figures.expertRateToStorageRatio = *figures.expertBytesPerSecond / anchor->bytesPerSecond;
    }
    if (figures.decodeBytesPerSecond && anchor && anchor->bytesPerSecond > 0) {
        figures.decodeRateToStorageRatio = *figures.decodeBytesPerSecond / anchor->bytesPerSecond;
    }
    // These are shares of the summed time, not averages over passes: waits of 1 s in a 2 s pass
    // and 1 s in an 8 s pass give 2 / 10 = 0.2, so long passes weigh more.
    if (figures.summarisedPassCount > 0 && passSeconds > 0) {
        figures.ioWaitShare = waitSeconds / passSeconds;
        figures.reclaimShare = reclaimSeconds / passSeconds;
    }
    figures.readComputeShares = readComputeShares(passes);
    return figures;
}

// The ordered JSON type keeps keys as they are inserted, so the order of the statements is the
// order in the output; moving one moves its key.
nlohmann::ordered_json encodeChatFigures(const ChatFigures& figures) {
    nlohmann::ordered_json json;
    // An empty value leaves its key out altogether, with no null written, so readers must test for
    // the key.
    const auto number = [&](const char* key, const std::optional<double>& value) {
        if (value) json[key] = finiteNumber(key, *value);
    };
    json["outcome"] = figures.outcome;
    json["tokenCount"] = figures.tokenCount;
    number("tokensPerSecond", figures.tokensPerSecond);
    number("prefillSeconds", figures.prefillSeconds);
    number("decodeSeconds", figures.decodeSeconds);
    number("denseBytesPerToken", figures.denseBytesPerToken);
    number("expertBytesPerToken", figures.expertBytesPerToken);
    number("expertBytesPerSecond", figures.expertBytesPerSecond);
    number("decodeBytesPerSecond", figures.decodeBytesPerSecond);
    if (figures.storageAnchor) {
        const StorageReadAnchor& anchor = *figures.storageAnchor;
        // This assignment replaces the whole object, so the two optional rates below have to be
        // added after it.
        json["storageAnchor"] = {
            {"readSizeBytes", anchor.readSizeBytes},
            {"queueDepth", anchor.queueDepth},
            {"bytesPerSecond", finiteNumber("storageAnchor/bytesPerSecond", anchor.bytesPerSecond)},
            {"route", anchor.route},
            {"fileCount", anchor.fileCount},
            {"spanBytes", anchor.spanBytes},
            {"calibratedQueueDepth", anchor.calibratedQueueDepth}};
        if (anchor.calibratedBytesPerSecond) {
            json["storageAnchor"]["calibratedBytesPerSecond"] =
                finiteNumber("storageAnchor/calibratedBytesPerSecond", *anchor.calibratedBytesPerSecond);
        }
        if (anchor.oneFileBytesPerSecond) {
            json["storageAnchor"]["oneFileBytesPerSecond"] =
                finiteNumber("storageAnchor/oneFileBytesPerSecond", *anchor.oneFileBytesPerSecond);
        }
    }
    number("expertRateToStorageRatio", figures.expertRateToStorageRatio);
    number("decodeRateToStorageRatio", figures.decodeRateToStorageRatio);
    json["peakFootprintBytes"] = figures.peakFootprintBytes;
    json["peakSource"] = figures.peakSource;
    if (figures.sampledPeakFootprintBytes) json["sampledPeakFootprintBytes"] = *figures.sampledPeakFootprintBytes;
    if (figures.peakNote) json["peakNote"] = *figures.peakNote;
    // computeChatFigures does not set the floor or the reserve itself; they appear only if a hook
    // or the caller has filled them in.
    if (figures.statedFloorBytes) json["statedFloorBytes"] = *figures.statedFloorBytes;
    if (figures.workingReserveBytes) json["workingReserveBytes"] = *figures.workingReserveBytes;
    json["budgetBytes"] = figures.budgetBytes;
    json["budgetRespected"] = figures.budgetRespected;
    number("ioWaitShare", figures.ioWaitShare);
    number("reclaimShare", figures.reclaimShare);
    json["summarisedPassCount"] = figures.summarisedPassCount;
    if (figures.readComputeShares) json["readComputeShares"] = *figures.readComputeShares;
    json["readPath"] = figures.readPath;
    if (!figures.failedSaves.empty()) json["failedSaves"] = figures.failedSaves;
    return json;
}

// An empty text means the budget was kept, so a caller can test the result before showing it.
std::string budgetExceededText(const ChatFigures& figures) {
    if (figures.budgetRespected) return {};
    return "budgetExceeded: the run's peak " + formatByteCount(figures.peakFootprintBytes) + " (" +
           peakSourceText(figures) + ") passed the budget " + formatByteCount(figures.budgetBytes);
}

std::vector<std::string> chatFigureLines(const ChatFigures& figures) {
    std::vector<std::string> lines;
    std::string rate = figures.tokensPerSecond ? fixedText(*figures.tokensPerSecond, 2) + " tok/s" : "tok/s n/a";
    lines.push_back(figures.outcome + ": " + std::to_string(figures.tokenCount) + " tokens, " + rate);
    // "not reported" appears only when both figures are absent. If just one is known, the other
    // prints as zero bytes.
    if (figures.denseBytesPerToken || figures.expertBytesPerToken) {
        lines.push_back(
            "read per token: " + formatByteCount(static_cast<std::uint64_t>(figures.denseBytesPerToken.value_or(0))) +
            " dense + " + formatByteCount(static_cast<std::uint64_t>(figures.expertBytesPerToken.value_or(0))) +
            " expert");
    } else {
        lines.push_back("read per token: not reported");
    }
    if (figures.expertBytesPerSecond) {
        std::string line = "expert read rate " + rateText(*figures.expertBytesPerSecond);
        if (figures.storageAnchor && figures.expertRateToStorageRatio) {
            const StorageReadAnchor& anchor = *figures.storageAnchor;
            // With one file, the "over N expert files" part is dropped and the read size is
            // followed directly by the queue depth.
            line += " = " + fixedText(*figures.expertRateToStorageRatio, 2) + " x storage uncached " +
                    rateText(anchor.bytesPerSecond) + " (" + std::to_string(anchor.readSizeBytes) + " B reads" +
                    (anchor.fileCount > 1 ? " over " + std::to_string(anchor.fileCount) + " expert files" : "") +
                    ", queue depth " + std::to_string(anchor.queueDepth) + ")";
            // The anchor's main rate and this one may belong to different queue depths, so each is
            // printed with its own; the ratio above uses the main rate.
            if (anchor.calibratedBytesPerSecond) {
                line += "; " + rateText(*anchor.calibratedBytesPerSecond) + " at the run's depth " +
                        std::to_string(anchor.calibratedQueueDepth);
            }
            if (anchor.oneFileBytesPerSecond) line += "; one file " + rateText(*anchor.oneFileBytesPerSecond);
        }
        lines.push_back(line);
    }
    if (figures.decodeBytesPerSecond && figures.storageAnchor && figures.decodeRateToStorageRatio) {
        // What k3-decode-bench holds to 0.8: every byte a decode pass reads over the disk's rate.
        lines.push_back("decode read rate (dense + expert) " + rateText(*figures.decodeBytesPerSecond) + " = " +
                        fixedText(*figures.decodeRateToStorageRatio, 2) + " x storage uncached");
    }
    // The peak line is printed for every run, and its closing mark depends on budgetRespected, not
    // on comparing the two sizes shown.
    lines.push_back("peak " + formatByteCount(figures.peakFootprintBytes) + " (" + peakSourceText(figures) +
                    ") of budget " + formatByteCount(figures.budgetBytes) +
                    (figures.budgetRespected ? "" : ", OVER BUDGET"));
    // The share is a fraction until here: 0.125 prints as "12.5% of pass time".
    lines.push_back("I/O wait " +
                    (figures.ioWaitShare ? fixedText(*figures.ioWaitShare * 100.0, 1) + "% of pass time"
                                         : std::string("not reported")) +
                    ", read path " + (figures.readPath.empty() ? std::string("not reported") : figures.readPath));
    if (figures.readComputeShares) lines.push_back(readComputeSharesLine(*figures.readComputeShares));
    // The step line goes out exactly as it was logged, and only here; the JSON form does not carry
    // it.
    if (!figures.stepLine.empty()) lines.push_back(figures.stepLine);
    return lines;
}

}  // namespace corvane
