/*
 * Works out where the seconds of a model pass went: it sums, ranks and merges named timing terms
 * and carries them to and from JSON. Only terms flagged `isInsidePass` count towards the
 * attributed time, because the others overlap the pass. Ranking adds the unattributed time as a
 * term of its own, and encoding writes it as a number. Decoding ignores such derived figures and
 * reads only the stored fields. A separate table turns term names into titles and explanations for
 * display.
 */
#include "runs/contract/RunPhaseSummary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"

namespace corvane {

// A negative pass count becomes 0, for which secondsPerPass() has no answer. merged() and the
// decoder set the fields directly and so bypass this clamp.
RunPhaseSummary::RunPhaseSummary(RunPassKind passKind, std::optional<std::int64_t> passIndex, std::int64_t passCount,
                                 double passSeconds, std::vector<RunPhaseTerm> terms)
    : passKind(passKind),
      passIndex(passIndex),
      passCount(std::max<std::int64_t>(0, passCount)),
      passSeconds(passSeconds),
      terms(std::move(terms)) {}

// Returns copies in stored order, so rankedTerms() can sort the result without disturbing `terms`.
std::vector<RunPhaseTerm> RunPhaseSummary::insidePassTerms() const {
    std::vector<RunPhaseTerm> inside;
    for (const auto& term : terms) {
        if (term.isInsidePass) inside.push_back(term);
    }
    return inside;
}

std::vector<RunPhaseTerm> RunPhaseSummary::outsidePassTerms() const {
    std::vector<RunPhaseTerm> outside;
    for (const auto& term : terms) {
        if (!term.isInsidePass) outside.push_back(term);
    }
    return outside;
}

// With inside terms of 2.0 and 1.5 and an outside term of 4.0, the sum is 3.5. Adding the outside
// term could push the total past the length of the pass.
double RunPhaseSummary::attributedSeconds() const {
    double sum = 0;
    for (const auto& term : terms) {
        if (term.isInsidePass) sum += term.seconds;
    }
    return sum;
}

bool RunPhaseSummary::isConsistent() const {
    // The finiteness test is needed as well as the sign test, since NaN < 0 is false and would
    // slip through.
    if (!std::isfinite(passSeconds) || passSeconds < 0) return false;
    for (const auto& term : terms) {
        if (!std::isfinite(term.seconds) || term.seconds < 0) return false;
    }
    // The inside terms may exceed the pass by up to a microsecond, which absorbs rounding:
    // 1.0000005 s of terms in a 1 s pass is accepted, 1.00001 s is not.
    return passSeconds - attributedSeconds() >= -0.000001;
}

std::optional<double> RunPhaseSummary::secondsPerPass() const {
    if (passCount < 1) return std::nullopt;
    return passSeconds / static_cast<double>(passCount);
}

// If a name occurs more than once, the first term wins.
std::optional<double> RunPhaseSummary::termSeconds(std::string_view name) const {
    for (const auto& term : terms) {
        if (term.name == name) return term.seconds;
    }
    return std::nullopt;
}

std::optional<double> RunPhaseSummary::fraction(double seconds) const {
    // Written as a negated comparison so that a NaN pass length is turned away along with zero and
    // negative ones. The result is not capped: 6 s against a 4 s pass gives 1.5.
    if (!(passSeconds > 0)) return std::nullopt;
    return seconds / passSeconds;
}

// Inside terms of 1, 3 and 3 with 5 left unattributed come out as 3, 3, 1, 5: the remainder goes
// last even when it is the largest.
std::vector<RunPhaseTerm> RunPhaseSummary::rankedTerms() const {
    auto ranked = insidePassTerms();
    // A term whose seconds are not a number ranks last: compared as is, it would tie with every
    // term and leave the order without a consistent rule.
    const auto rank = [](const RunPhaseTerm& term) {
        return std::isnan(term.seconds) ? -std::numeric_limits<double>::infinity() : term.seconds;
    };
    // The stable sort keeps terms with equal seconds in their stored order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [&rank](const RunPhaseTerm& a, const RunPhaseTerm& b) { return rank(a) > rank(b); });
    const double left = unattributedSeconds();
    // A NaN remainder fails this comparison too, so it adds no term.
    if (left > 0) ranked.push_back({std::string(RunPhaseTermName::unattributed), left, std::nullopt, true});
    return ranked;
}

// Adds up terms by name across summaries of one kind; an empty list or mixed kinds give nullopt.
// Each summary is taken as one pass, so `passCount` becomes the number of summaries, and
// `passIndex` is left unset.
std::optional<RunPhaseSummary> RunPhaseSummary::merged(const std::vector<RunPhaseSummary>& summaries) {
    if (summaries.empty()) return std::nullopt;
    const RunPassKind kind = summaries.front().passKind;
    // Running totals for one term name. The overflow flag is separate because `countSum` holds a
    // wrapped value after an overflow, which could pass for a real count.
    struct Tally {
        bool isInsidePass = true;
        double seconds = 0;
        std::int64_t appearances = 0;
        std::int64_t countSum = 0;
        std::int64_t countedAppearances = 0;
        bool countOverflowed = false;
    };
    // The hash map iterates in no useful order, so this list records names as first seen, which
    // keeps the merged terms in a predictable order.
    std::vector<std::string> order;
    std::unordered_map<std::string, Tally> tallies;
    double passSeconds = 0;
    for (const auto& summary : summaries) {
        if (summary.passKind != kind) return std::nullopt;
        passSeconds += summary.passSeconds;
        for (const auto& term : summary.terms) {
            auto [it, inserted] = tallies.try_emplace(term.name);
            if (inserted) {
                order.push_back(term.name);
                // The first appearance of a name settles whether the merged term is inside the
                // pass; later ones do not change it.
                it->second.isInsidePass = term.isInsidePass;
            }
            auto& tally = it->second;
            tally.seconds += term.seconds;
            ++tally.appearances;
            if (term.count) {
                // A sum of counters that leaves 64 bits is reported as no count at all.
                if (__builtin_add_overflow(tally.countSum, *term.count, &tally.countSum)) tally.countOverflowed = true;
                ++tally.countedAppearances;
            }
        }
    }
    std::vector<RunPhaseTerm> terms;
    const auto passes = static_cast<std::int64_t>(summaries.size());
    for (const auto& name : order) {
        const auto& tally = tallies.at(name);
        std::optional<std::int64_t> count;
        // A partial count would look like a full one. Over three passes, counts of 4, 5 and 6 give
        // 15, but if the middle pass has no count the result has none rather than 10.
        if (tally.appearances == passes && tally.countedAppearances == passes && !tally.countOverflowed) {
            count = tally.countSum;
        }
        terms.push_back({name, tally.seconds, count, tally.isInsidePass});
    }
    RunPhaseSummary result;
    result.passKind = kind;
    result.passCount = passes;
    result.passSeconds = passSeconds;
    result.terms = std::move(terms);
    return result;
}

namespace RunPhaseTermName {

namespace {

// `explanation` is empty for a name that has a title but no further text.
struct Entry {
    std::string_view display;
    std::optional<std::string_view> explanation;
};

// Built once, on the first call, and shared afterwards. Keys and texts are views rather than
// copies, so whatever they point at must live as long as the program.
const std::map<std::string_view, Entry>& table() {
    static const std::map<std::string_view, Entry> entries{
        {unattributed,
         {"Unattributed",
          "The part of the pass no bracket names yet \u2014 mostly CPU expressing MLX graphs between submissions."}},
        {deterministicRead, {"Model weight reads", "Blocked reading dense weights from storage."}},
        {stagerWait,
         {"Waiting for staged reads",
          "Blocked because the background stager had not finished the bytes this layer needed."}},
        {stagedRead,
         {"Staged reads (background)",
          "The background stager's own read time. It overlaps compute, so it sits beside the pass rather than "
          "inside it."}},
        {expertIOWait,
         {"Waiting for expert weights", "Blocked waiting for a routed expert's tile to arrive from storage."}},
        {expertGatherCompute,
         {"Expert gather",
          "Blocked in the gather's own eval \u2014 this is a wait for the GPU too, kept separate so the expert phase "
          "stays comparable across runs."}},
        {expertOther,
         {"Expert bookkeeping", "The gather's remainder: building the expression, adopting tiles, slot bookkeeping."}},
        {attentionBarrier,
         {"Attention barrier",
          "The mid-layer barrier that lets attention weights be released before the MLP half is widened."}},
        {layerTotal,
         {"Layers (contains the terms above)",
          "The layer loop's own total. It contains other terms and is shown for scale, not summed."}},
        {codedDecode,
         {"Decoding compressed weights (background)",
          "Worker time spent decompressing weights after they were read. It runs on several threads beside the "
          "reads, so it sits beside the pass rather than inside it."}},
        {tileDigest, {"Tile digests", "Recomputing a tile's digest before trusting its bytes."}},
        {outputHeadRead, {"Output head reads", "Reading a window of the output head's rows."}},
        {outputHeadCompute, {"Output head compute", "The output head's matmul, less the wait for it to finish."}},
        {expertBackendLifecycle, {"Expert backend setup", "Building and tearing down a layer's expert backend."}},
        {layerArtifactSetup, {"Layer setup", "One layer's setup, less the reads, digests and GPU waits inside it."}},
        {tileAdoption, {"Tile adoption", "Turning a read tile into an operand."}},
        {activationScaleSync, {"Activation scale sync", "Choosing the FP8/FP4 activation scales."}},
        {finitenessSweep, {"Finiteness checks", "Guard-only host checks that validate and compute nothing."}},
        {routingSelect,
         {"Routing",
          "The router's own work: the score sort on the host and the reupload. The wait for the scores to arrive is "
          "counted under \"Waiting for the GPU\"."}},
        {sparseAttention,
         {"Sparse attention",
          "Expressing the per-head sparse attention graph. It forces nothing, so the arithmetic lands wherever the "
          "next wait is."}},
        {lightningIndexer,
         {"Indexer",
          "The indexer's own top-k on the host. The wait for its scores is counted under \"Waiting for the GPU\"."}},
        {gpuWait,
         {"Waiting for the GPU",
          "Stopped inside a blocking eval while the GPU finished work already submitted. This is the queue draining, "
          "not any one operation's arithmetic."}},
        {gpuSubmit,
         {"Submitting work to the GPU",
          "Handing work to the GPU without waiting for it: walking the graph, encoding kernels, committing the "
          "command buffer."}},
        {engramPageRead, {"Engram page reads", std::nullopt}},
        {reclaim, {"Memory reclaim", "Returning pages at a boundary."}},
    };
    return entries;
}

}  // namespace

// A name missing from the table is still made readable: "kvCacheRead" becomes "Kv cache read".
// Each capital starts a new word, so "readKVCache" becomes "Read k v cache".
std::string displayName(std::string_view name) {
    if (const auto it = table().find(name); it != table().end()) return std::string(it->second.display);
    // Split camel case into lower-case words by the Unicode uppercase property, then capitalise.
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
    icu::UnicodeString output;
    for (int32_t i = 0; i < input.length();) {
        const UChar32 c = input.char32At(i);
        // The emptiness test keeps a leading capital from putting a space at the front.
        if (u_isUUppercase(c) && !output.isEmpty()) {
            output.append(static_cast<UChar>(' '));
            output.append(u_tolower(c));
        } else {
            output.append(c);
        }
        // A character beyond U+FFFF takes two UTF-16 units, so stepping by one would land in the
        // middle of it.
        i += U16_LENGTH(c);
    }
    if (!output.isEmpty()) {
        const UChar32 first = output.char32At(0);
        // Upper-casing is done on a string rather than a single character because the result can
        // be longer, as with "ß", which becomes "SS".
        icu::UnicodeString head(first);
        head.toUpper();
        output.replace(0, U16_LENGTH(first), head);
    }
    std::string text;
    output.toUTF8String(text);
    return text;
}

// An unknown name and a known name without an explanation both give nullopt.
std::optional<std::string> explanation(std::string_view name) {
    const auto it = table().find(name);
    if (it == table().end() || !it->second.explanation) return std::nullopt;
    return std::string(*it->second.explanation);
}

}  // namespace RunPhaseTermName

void to_json(nlohmann::json& json, RunPassKind kind) { json = kind == RunPassKind::prefill ? "prefill" : "decode"; }

void to_json(nlohmann::json& json, const RunPhaseTerm& term) {
    json = {
        {"name", term.name}, {"seconds", finiteNumber("seconds", term.seconds)}, {"isInsidePass", term.isInsidePass}};
    // Without a count the key is left out, and decodeRunPhaseTerm reads its absence back as no
    // count.
    if (term.count) json["count"] = *term.count;
}

// The sums are checked as well as the stored seconds, since finite terms can still add up to
// infinity.
void to_json(nlohmann::json& json, const RunPhaseSummary& summary) {
    json = {{"passKind", summary.passKind},
            {"passCount", summary.passCount},
            {"passSeconds", finiteNumber("passSeconds", summary.passSeconds)},
            {"terms", summary.terms},
            {"attributedSeconds", finiteNumber("attributedSeconds", summary.attributedSeconds())},
            {"unattributedSeconds", finiteNumber("unattributedSeconds", summary.unattributedSeconds())}};
    if (summary.passIndex) json["passIndex"] = *summary.passIndex;
}

// A term without `isInsidePass` is taken as inside the pass, so it counts towards the attributed
// time.
RunPhaseTerm decodeRunPhaseTerm(const StrictReader& r) {
    return {r.string("name"), r.number("seconds"), jsoncount::optionalInt64(r, "count"),
            r.optionalBoolean("isInsidePass").value_or(true)};
}

RunPhaseSummary decodeRunPhaseSummary(const StrictReader& r) {
    RunPhaseSummary summary;
    const auto kind = r.member("passKind");
    const std::string kindText = kind.string();
    if (kindText == "prefill") {
        summary.passKind = RunPassKind::prefill;
    } else if (kindText == "decode") {
        summary.passKind = RunPassKind::decode;
    } else {
        kind.fail("\"prefill\" or \"decode\"");
    }
    summary.passIndex = jsoncount::optionalInt64(r, "passIndex");
    // A record without `passCount` stands for one pass. A stored 0 or negative number is kept, and
    // secondsPerPass() then returns nullopt.
    summary.passCount = jsoncount::optionalInt64(r, "passCount").value_or(1);  // taken as written, unclamped
    summary.passSeconds = r.number("passSeconds");
    for (const auto& term : r.member("terms").elements()) summary.terms.push_back(decodeRunPhaseTerm(term));
    return summary;
}

// The target is assigned only after decoding succeeds, so a decoding error that throws leaves
// `summary` as it was.
void from_json(const nlohmann::json& json, RunPhaseSummary& summary) {
    summary = decodeRunPhaseSummary(StrictReader(json));
}

}  // namespace corvane
