// Measures the DeepSeek, K3 and Qwen4 tokenizers on vocabularies trained here from a seed: the
// encode rate over 1 MiB and over 16 MiB of seeded mixed text (prose, code, CJK, digits, emoji;
// the 1 MiB text is the start of the 16 MiB one) beside the split alone over the same text as the
// encoder runs it (for DeepSeek and K3 the ICU split unit with their patterns, window by window,
// and the UTF-8/UTF-16 conversions, with the split of the whole text at once beside it; for Qwen4
// its hand-written split through the encoder's window, with the ICU regular-expression split of
// the same pattern as the anchor and the published form that analyses the whole text first beside
// it), alternating them; the per-byte cost at both sizes and its growth say whether the cost is
// linear in the text. Then, apart, the per-byte cost of encoding one run of letters of 1 MiB
// against one of 100 KiB (a single piece, so it measures the merge's growth). Prints JSON with
// the medians, the ratios and the CPU.
//
// Every subject runs in steady state: the allocator keeps the memory it is given back (no
// trimming) and serves every block from its heap, and each subject runs once untimed before it is
// measured, so no subject pays for page faults that another subject's allocations left behind,
// and the 16 MiB text pays for none that the 1 MiB text does not.
//
//   tokenizer-bench [--runs <n, default 5>] [--merges <n, default 2000>]
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "platform/json/JSONText.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tokenizers/deepseek/DeepSeekV4Vocabulary.hpp"
#include "tokenizers/k3/TikTokenVocabulary.hpp"
#include "tokenizers/qwen4/Qwen4PieceReader.hpp"
#include "tokenizers/qwen4/Qwen4Tokenizer.hpp"
#include "tokenizers/split/SplitPattern.hpp"
#include "tokenizers/split/WindowedSplit.hpp"
#include "tokenizers/testing/ByteLevelBpeGenerator.hpp"
#include "tokenizers/testing/Qwen4RankFileGenerator.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

namespace {

using namespace corvane;
using namespace corvane::tokenizertesting;

using corvane::tools::median;

double secondsOf(const std::function<std::size_t()>& work, std::size_t& sink) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    sink += work();
    return MonotonicClock::secondsSince(start);
}

// Counts pieces and their bytes as the split hands them on.
class CountingSink final : public SplitPieceSink {
public:
    explicit CountingSink(const SplitText& text) : cursor_(text) {}
    void take(UnitRange piece, bool) override {
        const std::size_t begin = cursor_.byteOffset(piece.begin);
        bytes += cursor_.byteOffset(piece.end) - begin;
        ++pieces;
    }
    std::size_t pieces = 0;
    std::size_t bytes = 0;

private:
    ByteOffsetCursor cursor_;
};

// The split as the vocabularies run it before merging: every pattern in turn over the pieces of
// the one before, window by window, then each piece's byte range. Returns the piece count.
std::size_t windowedSplit(const std::vector<SplitPattern>& patterns, std::string_view text) {
    const SplitText prepared(text);
    CountingSink sink(prepared);
    WindowedSplit split(patterns, prepared);
    split.run(sink);
    return sink.pieces + (sink.bytes == text.size() ? 0 : 1);
}

// The split of the whole text at once: every pattern in turn over the list of pieces of the one
// before, then each piece's byte range. Returns the piece count.
std::size_t wholeTextSplit(const std::vector<SplitPattern>& patterns, std::string_view text) {
    const SplitText prepared(text);
    const std::vector<UnitRange> pieces = isolatedPiecesInSequence(patterns, prepared);
    ByteOffsetCursor cursor(prepared);
    std::size_t bytes = 0;
    for (const UnitRange& piece : pieces) {
        const std::size_t begin = cursor.byteOffset(piece.begin);
        bytes += cursor.byteOffset(piece.end) - begin;
    }
    return pieces.size() + (bytes == text.size() ? 0 : 1);
}

// Qwen4's split as the encoder runs it: the hand-written rules over a window of scalars decoded as
// the pieces are read.
std::size_t qwen4WindowSplit(std::string_view text) {
    Qwen4PieceReader reader;
    reader.start(text);
    std::size_t pieces = 0;
    while (reader.next()) ++pieces;
    return pieces;
}

// Qwen4's split in its published form: the text analysed into arrays of scalars, classes and byte
// offsets, then the hand-written rules piece by piece.
std::size_t qwen4AnalysisSplit(std::string_view text) {
    const Qwen4TextAnalysis analysis = Qwen4Tokenizer::analyse(text);
    const std::size_t end = analysis.scalars.size();
    std::size_t pieces = 0;
    for (std::size_t p = 0; p < end; ++pieces)
        p = qwen4PieceEnd(analysis.classes.data(), analysis.scalars.data(), p, end);
    return pieces;
}

struct Subject {
    std::string name;
    // The split the encoder runs, alone; returns the piece count.
    std::function<std::size_t(std::string_view)> split;
    std::function<std::size_t(std::string_view)> encode;
    // Another split of the same pattern to compare the encoder's split with, when there is one.
    std::function<std::size_t(std::string_view)> anchorSplit;
    // The same split in another form, measured beside it, when there is one.
    std::function<std::size_t(std::string_view)> otherSplit;
};

nlohmann::ordered_json measure(const Subject& subject, const std::string& mixed, const std::string& large,
                               const std::string& shortRun, const std::string& longRun, int runs, std::size_t& sink) {
    std::vector<double> split;
    std::vector<double> anchor;
    std::vector<double> other;
    std::vector<double> encode;
    std::vector<double> largeSplit;
    std::vector<double> largeEncode;
    std::vector<double> shortCost;
    std::vector<double> longCost;
    const double megabytes = static_cast<double>(mixed.size()) / 1e6;
    const double largeMegabytes = static_cast<double>(large.size()) / 1e6;
    // Untimed: brings the allocator's heap to the size each subject needs.
    sink += subject.split(mixed) + subject.encode(mixed) + subject.encode(longRun);
    sink += subject.split(large) + subject.encode(large);
    if (subject.anchorSplit) sink += subject.anchorSplit(mixed);
    if (subject.otherSplit) sink += subject.otherSplit(mixed);
    for (int run = 0; run < runs; ++run) {
        split.push_back(megabytes / secondsOf([&] { return subject.split(mixed); }, sink));
        if (subject.anchorSplit)
            anchor.push_back(megabytes / secondsOf([&] { return subject.anchorSplit(mixed); }, sink));
        if (subject.otherSplit) other.push_back(megabytes / secondsOf([&] { return subject.otherSplit(mixed); }, sink));
        encode.push_back(megabytes / secondsOf([&] { return subject.encode(mixed); }, sink));
        largeSplit.push_back(largeMegabytes / secondsOf([&] { return subject.split(large); }, sink));
        largeEncode.push_back(largeMegabytes / secondsOf([&] { return subject.encode(large); }, sink));
    }
    // The letter runs apart, so that their tens of megabytes of merge state do not leave the
    // split or the encode above to start from cold caches.
    for (int run = 0; run < runs; ++run) {
        shortCost.push_back(secondsOf([&] { return subject.encode(shortRun); }, sink) * 1e9 /
                            static_cast<double>(shortRun.size()));
        longCost.push_back(secondsOf([&] { return subject.encode(longRun); }, sink) * 1e9 /
                           static_cast<double>(longRun.size()));
    }
    // Nanoseconds per byte from a rate in megabytes per second.
    const auto nsPerByte = [](double mbps) { return 1e3 / mbps; };
    const double encodeRatio = median(encode) / median(split);
    const double largeEncodeRatio = median(largeEncode) / median(largeSplit);
    const double encodeGrowth = nsPerByte(median(largeEncode)) / nsPerByte(median(encode));
    const double splitGrowth = nsPerByte(median(largeSplit)) / nsPerByte(median(split));
    const double growth = median(longCost) / median(shortCost);
    nlohmann::ordered_json result{
        {"vocabulary", subject.name}, {"ids_for_mixed_text", subject.encode(mixed)}, {"split_mbps", median(split)}};
    if (subject.anchorSplit) {
        const double splitRatio = median(split) / median(anchor);
        result["anchor_split_mbps"] = median(anchor);
        result["split_piece_counts_match_anchor"] = subject.split(mixed) == subject.anchorSplit(mixed);
        result["split_over_anchor"] = splitRatio;
        result["split_over_anchor_at_least_1"] = splitRatio >= 1.0;
    }
    result["encode_mbps"] = median(encode);
    result["encode_over_split"] = encodeRatio;
    result["encode_over_split_at_least_0_5"] = encodeRatio >= 0.5;
    if (subject.otherSplit) {
        result["other_split_mbps"] = median(other);
        result["other_split_piece_counts_match"] = subject.split(mixed) == subject.otherSplit(mixed);
        result["encode_over_other_split"] = median(encode) / median(other);
    }
    result["large_split_mbps"] = median(largeSplit);
    result["large_encode_mbps"] = median(largeEncode);
    result["encode_ns_per_byte_1mib"] = nsPerByte(median(encode));
    result["encode_ns_per_byte_16mib"] = nsPerByte(median(largeEncode));
    result["encode_cost_growth"] = encodeGrowth;
    result["encode_cost_growth_at_most_1_15"] = encodeGrowth <= 1.15;
    result["split_ns_per_byte_1mib"] = nsPerByte(median(split));
    result["split_ns_per_byte_16mib"] = nsPerByte(median(largeSplit));
    result["split_cost_growth"] = splitGrowth;
    result["encode_over_split_16mib"] = largeEncodeRatio;
    result["encode_over_split_16mib_at_least_0_6"] = largeEncodeRatio >= 0.6;
    result["letter_run_100k_ns_per_byte"] = median(shortCost);
    result["letter_run_1m_ns_per_byte"] = median(longCost);
    result["letter_run_cost_growth"] = growth;
    result["letter_run_cost_growth_at_most_2"] = growth <= 2.0;
    return result;
}

int run(int argc, char** argv) {
    int runs = 5;
    std::size_t merges = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if ((option == "--runs" || option == "--merges") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            if (option == "--runs") {
                runs = value;
            } else {
                merges = static_cast<std::size_t>(std::max(value, 0));
            }
        } else {
            std::fprintf(stderr, "usage: tokenizer-bench [--runs <n>] [--merges <n>]\n");
            return 64;
        }
    }
    if (runs < 1 || runs > 100) {
        std::fprintf(stderr, "tokenizer-bench: --runs must lie between 1 and 100\n");
        return 64;
    }

    // Freed memory stays with the process and every block comes from the heap, however large (the
    // 16 MiB text's UTF-16 form and ids pass glibc's largest mapping threshold), so repeated runs
    // reuse pages already faulted in at both sizes.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_MMAP_MAX, 0);

    const ByteLevelBpe bpe = trainOnMixedText(1, 300'000, merges);
    const DeepSeekV4Vocabulary deepSeek(
        tokenizerJson(bpe, deepSeekControlTokens(static_cast<std::int64_t>(bpe.tokens.size()))));
    const TikTokenVocabulary k3(tiktokenModel(bpe));

    const std::string large = seededMixedText(2026, 16u << 20);
    const std::string mixed = seededMixedText(2026, 1u << 20);
    SeededRandom random(7);
    std::string longRun;
    while (longRun.size() < (1u << 20)) longRun += static_cast<char>('a' + random.below(26));
    const std::string shortRun = longRun.substr(0, 100u << 10);

    std::vector<SplitPattern> deepSeekPatterns;
    for (const auto& pattern : defaultSplitPatterns()) deepSeekPatterns.push_back(SplitPattern::compile(pattern));
    std::vector<SplitPattern> k3Patterns;
    k3Patterns.push_back(SplitPattern::compile(TikTokenVocabulary::splitPattern()));
    std::vector<SplitPattern> qwen4Patterns;
    qwen4Patterns.push_back(SplitPattern::compile(Qwen4Tokenizer::splitPattern));
    const Qwen4Tokenizer qwen4(joinedLines(rankFileLines(seededQwen4Ranks(1, 300'000, merges).tokens)));

    std::size_t sink = 0;
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    results.push_back(measure(Subject{"deepseek-v4 (tokenizer.json)",
                                      [&](std::string_view text) { return windowedSplit(deepSeekPatterns, text); },
                                      [&](std::string_view text) { return deepSeek.encode(text).size(); },
                                      {},
                                      [&](std::string_view text) { return wholeTextSplit(deepSeekPatterns, text); }},
                              mixed, large, shortRun, longRun, runs, sink));
    results.push_back(measure(Subject{"k3 (tiktoken.model)",
                                      [&](std::string_view text) { return windowedSplit(k3Patterns, text); },
                                      [&](std::string_view text) { return k3.encodeOrdinary(text).size(); },
                                      {},
                                      [&](std::string_view text) { return wholeTextSplit(k3Patterns, text); }},
                              mixed, large, shortRun, longRun, runs, sink));
    // Qwen4 splits by hand; the anchor is ICU's regular-expression engine on the same pattern. The
    // other split is the published form that materialises the whole analysis.
    results.push_back(
        measure(Subject{"qwen4 (tiktoken.model, hand-written split)", qwen4WindowSplit,
                        [&](std::string_view text) { return qwen4.encode(text, false).size(); },
                        [&](std::string_view text) { return wholeTextSplit(qwen4Patterns, text); }, qwen4AnalysisSplit},
                mixed, large, shortRun, longRun, runs, sink));

    nlohmann::ordered_json report;
    report["benchmark"] = "tokenizer";
    report["git_revision"] = std::string(BuildInfo::gitRevision());
    report["cpu"] = tools::cpuName();
    report["anchor"] =
        "ICU uregex split alone over the same text (for qwen4, of the pattern its hand-written split reproduces)";
    report["runs"] = runs;
    report["allocator"] = "steady state: no trimming, every block from the heap, one untimed run first";
    report["merge_rules"] = bpe.merges.size();
    report["vocabulary_tokens"] = bpe.tokens.size();
    report["mixed_text_bytes"] = mixed.size();
    report["large_mixed_text_bytes"] = large.size();
    report["other_split"] =
        "deepseek and k3: the split of the whole text at once; qwen4: the published form that analyses the whole text "
        "first";
    report["letter_run_bytes"] = {shortRun.size(), longRun.size()};
    report["results"] = results;
    report["sink"] = sink;
    std::puts(jsonText(report, JSONTextStyle{true, false}).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: tokenizer-bench [--runs <n>] [--merges <n>]\n";
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tokenizer-bench: %s\n", e.what());
        return 1;
    }
}
