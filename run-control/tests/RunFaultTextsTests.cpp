// The fault card's, cache strip's and reproducibility footer's texts, golden.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "run-control/snapshot/RunFaultTexts.hpp"
#include "run-control/snapshot/RunFaultVolume.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// The time is a fixed default value. For bytes, nullopt means not reported, which the texts keep
// apart from a reported 0.
RunFault textsFault(RunFault::Kind::Value kind, std::optional<std::int64_t> bytes, std::int64_t tokens) {
    return RunFault{RunFault::Kind{std::move(kind)}, SystemTime{}, bytes, tokens};
}

// The default path lies on a volume called Archive, and 12 is the layer quoted in the headlines,
// as in "at layer 12."
RunFault::Kind::StoragePOSIX textsPosix(int code, std::string path = "/Volumes/Archive/models/a.bin") {
    return RunFault::Kind::StoragePOSIX{"pread", std::move(path), code, 12};
}

// A name needs both a matching errno and a path inside a mount folder. ENOENT on the Archive path
// gives none, nor does EIO under /home or on /Volumes itself, where no volume part follows.
TEST(FaultVolume, OnlyTheUnavailableDeviceErrnosOnARemovableVolumePath) {
    struct Case {
        const char* name;
        int code;
        std::string path;
        std::optional<std::string> volume;
    };
    for (const Case& c : {
             Case{"ENXIO under /Volumes", ENXIO, "/Volumes/Archive/models/a.bin", "Archive"},
             Case{"EIO under /media", EIO, "/media/Archive/m", "Archive"},
             Case{"ENODEV under the user's /media", ENODEV, "/media/ada/Archive/m", "Archive"},
             Case{"ESTALE under /run/media", ESTALE, "/run/media/ada/Disk/m", "Disk"},
             Case{"EIO under /mnt after dot-dot", EIO, "/mnt/x/../Backup/m", "Backup"},
             Case{"ENOENT", ENOENT, "/Volumes/Archive/models/a.bin", std::nullopt},
             Case{"EIO under /home", EIO, "/home/ada/models/a.bin", std::nullopt},
             Case{"EIO on the bare /Volumes", EIO, "/Volumes", std::nullopt},
         }) {
        // The second argument is the user name. It lets a per-user folder under /media or
        // /run/media be skipped, while /media/Archive/m gives Archive directly. Dot-dot parts are
        // resolved first, so /mnt/x/../Backup/m gives Backup and not x.
        EXPECT_EQ(unavailableVolumeName(RunFault::Kind{textsPosix(c.code, c.path)}, "ada"), c.volume) << c.name;
    }
    EXPECT_FALSE(unavailableVolumeName(RunFault::Kind{RunFault::Kind::StorageInvalidArgument{"x"}}, "ada"));
}

TEST(FaultTexts, UnavailableVolumeHeadlineAndTokenCounts) {
    EXPECT_EQ(faultDescription(textsFault(textsPosix(ENXIO), std::nullopt, 3)),
              "Archive became unavailable at layer 12.");
    EXPECT_EQ(faultExplanation(textsFault(textsPosix(ENXIO), std::nullopt, 3)),
              "Byte count not reported, 3 tokens completed. Reconnect the drive and try the turn again \u2014 the "
              "budget you stated is kept.");
    // Units are decimal: 2'500'000 bytes are 2.50 MB. A count of one takes the singular "token".
    EXPECT_EQ(faultExplanation(textsFault(textsPosix(ENXIO), 2'500'000, 1)),
              "2.50 MB read, 1 token completed. Reconnect the drive and try the turn again \u2014 the budget you "
              "stated is kept.");
    // The first 29 characters are exactly the expected phrase. A reported zero prints as "0 MB"
    // without decimals and is not treated as a missing count.
    EXPECT_EQ(faultExplanation(textsFault(textsPosix(ENXIO), 0, 0)).substr(0, 29), "0 MB read, 0 tokens completed");
}

// The path is still on the Archive volume, but EACCES does not mean the device is gone, so the
// headline names the operation instead of the volume.
TEST(FaultTexts, OtherPOSIXFailuresNameTheOperation) {
    const RunFault fault = textsFault(textsPosix(EACCES), std::nullopt, 0);
    EXPECT_EQ(faultDescription(fault), "pread failed at layer 12.");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(faultExplanation(fault).rfind("The storage operation failed.", 0), 0u);
    EXPECT_EQ(faultMessage(fault.kind),
              StorageCoreError::describe(StorageCoreError::Posix{"pread", "/Volumes/Archive/models/a.bin", EACCES}));
}

TEST(FaultTexts, HeadlinesAndExactErrorsOfEveryKind) {
    struct Case {
        const char* name;
        RunFault::Kind::Value kind;
        std::string headline;
        std::string message;
    };
    const RunError tooMany(RunError::TooManyTokens{900, 512, ModelID{"kimi-k3"}});
    // The first budget figure is the peak, the second the limit. 3'500'000'000 less 1'000'000'000
    // gives 2.50 GB, while 900 against 1000 is held at 0 MB instead of going negative. For storage
    // faults the message must equal StorageCoreError's own description of the same values.
    for (const Case& c : {
             Case{"short read", RunFault::Kind::ShortRead{"pread", "/m/a", 64, 4096, 1024},
                  "Short read \u2014 1024 of 4096 bytes.",
                  StorageCoreError::describe(StorageCoreError::ShortTransfer{"pread", "/m/a", 64, 4096, 1024})},
             Case{"invalid argument", RunFault::Kind::StorageInvalidArgument{"odd length"},
                  "The storage request was invalid.",
                  StorageCoreError::describe(StorageCoreError::InvalidArgument{"odd length"})},
             Case{"environment", RunFault::Kind::StorageEnvironmentUnavailable{"no page size"},
                  "Storage information became unavailable.",
                  StorageCoreError::describe(StorageCoreError::EnvironmentUnavailable{"no page size"})},
             Case{"budget below peak", RunFault::Kind::BudgetExceeded{900, 1000},
                  "Peak footprint exceeded the stated budget by 0 MB.",
                  RunError::describe(RunError::BudgetExceeded{900, 1000})},
             Case{"budget over", RunFault::Kind::BudgetExceeded{3'500'000'000, 1'000'000'000},
                  "Peak footprint exceeded the stated budget by 2.50 GB.",
                  RunError::describe(RunError::BudgetExceeded{3'500'000'000, 1'000'000'000})},
             Case{"thermal", RunFault::Kind::Thermal{ThermalStateName::serious}, "Thermal state serious.",
                  "thermalState(serious)"},
             Case{"runner refused", RunFault::Kind::RunnerRefused{tooMany},
                  "The runner refused this run: " + tooMany.description(), tooMany.description()},
         }) {
        const RunFault fault = textsFault(c.kind, std::nullopt, 0);
        EXPECT_EQ(faultDescription(fault), c.headline) << c.name;
        EXPECT_EQ(faultMessage(fault.kind), c.message) << c.name;
    }
}

// "Nothing was read" needs both no tokens and a byte count that is missing or zero. Either 4096
// bytes or 2 tokens alone is enough to switch to the midway text.
TEST(FaultTexts, ARunnerRefusalSaysNothingWasReadOnlyWhenNothingWas) {
    const RunFault::Kind::RunnerRefused refused{RunError(RunError::Underlying{"boom"})};
    const std::string nothingRead = "Nothing was read. The configuration was refused before the run started.";
    const std::string midway =
        "The run stopped with this error. Partial telemetry is kept and the exact error is shown below.";
    EXPECT_EQ(faultExplanation(textsFault(refused, std::nullopt, 0)), nothingRead);
    EXPECT_EQ(faultExplanation(textsFault(refused, 0, 0)), nothingRead);
    EXPECT_EQ(faultExplanation(textsFault(refused, 4096, 0)), midway);
    EXPECT_EQ(faultExplanation(textsFault(refused, std::nullopt, 2)), midway);
    EXPECT_EQ(faultDescription(textsFault(refused, std::nullopt, 0)), "The runner refused this run: boom");
}

// Neither text quotes a figure or state from its fault; the headline carries those.
TEST(FaultTexts, FixedExplanations) {
    EXPECT_EQ(faultExplanation(textsFault(RunFault::Kind::BudgetExceeded{2, 1}, std::nullopt, 0)),
              "The run completed; the budget did not hold. The number is written to history \u2014 reporting a "
              "breach honestly beats hiding it.");
    EXPECT_EQ(faultExplanation(textsFault(RunFault::Kind::Thermal{ThermalStateName::critical}, std::nullopt, 0)),
              "Corvane is not throttling the run \u2014 the device is. Reducing work here would make the stated "
              "budget a lie about the run.");
}

// The name also becomes part of the generated test name, so it must be unique and use only
// letters, digits and underscores.
struct CacheTextCase {
    std::string name;
    CacheStrip cache;
    std::vector<std::string> lines;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Failures then show the case name instead of a byte dump.
void PrintTo(const CacheTextCase& value, std::ostream* out) { *out << value.name; }

class CacheStripTextCases : public ::testing::TestWithParam<CacheTextCase> {};

// The two forms differ beyond layout: lines group digits and show a dash for a missing count, as
// in "12,345 loaded", while the text writes 12345 and "not reported".
TEST_P(CacheStripTextCases, LinesAndText) {
    EXPECT_EQ(expertCacheLines(GetParam().cache), GetParam().lines);
    EXPECT_EQ(expertCacheText(GetParam().cache), GetParam().text);
}

// CacheStrip's fields are policy, reused, loaded, evicted, not cached and held. The off policies
// are matched without regard to case or surrounding white space. With the cache off, a load count
// of 0 reads "no storage loads yet" but a missing one just "Off". The rate is reused over reused
// plus loaded: 3000 of 4000 is 75.0%, even with no policy given. A negative count is treated as
// missing, and a missing reused count leaves the rate missing too.
INSTANTIATE_TEST_SUITE_P(
    Strips, CacheStripTextCases,
    ::testing::Values(
        CacheTextCase{"OffWithoutLoads",
                      CacheStrip{" No-Cache\n", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt},
                      {"Off, no storage loads yet"},
                      "off, no storage loads yet"},
        CacheTextCase{"OffWithoutMisses",
                      CacheStrip{"none", 5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      {"Off"},
                      "off"},
        CacheTextCase{"OffWithLoads",
                      CacheStrip{"NONE", 0, 12345, std::nullopt, std::nullopt, std::nullopt},
                      {"Off, 12,345 loaded from storage"},
                      "off, 12345 loaded from storage"},
        CacheTextCase{
            "NoRequests", CacheStrip{"lru", 0, 0, 3, 3, 3}, {"No expert requests yet"}, "no expert requests yet"},
        CacheTextCase{"OnlyMisses",
                      CacheStrip{"lru", 0, 5, 0, 0, 0},
                      {"0.0% hit rate", "0 reused", "5 loaded", "0 evicted", "0 not cached", "0 held"},
                      "reuse rate 0.0%, 0 reused, 5 loaded, 0 evicted, 0 not cached, 0 held in memory"},
        CacheTextCase{
            "GroupedWithMissingCounts",
            CacheStrip{std::nullopt, 3000, 1000, std::nullopt, std::nullopt, std::nullopt},
            {"75.0% hit rate", "3,000 reused", "1,000 loaded", "\u2014 evicted", "\u2014 not cached", "\u2014 held"},
            "reuse rate 75.0%, 3000 reused, 1000 loaded, not reported evicted, not reported not cached, not "
            "reported held in memory"},
        CacheTextCase{"NegativeCountsAreMissing",
                      CacheStrip{"lru", -1, 4, -2, 1, 2},
                      {"\u2014 hit rate", "\u2014 reused", "4 loaded", "\u2014 evicted", "1 not cached", "2 held"},
                      "reuse rate not reported, not reported reused, 4 loaded, not reported evicted, 1 not cached, 2 "
                      "held in memory"}),
    [](const ::testing::TestParamInfo<CacheTextCase>& info) { return info.param.name; });

TEST(CacheStripHitRate, OffPolicyOverflowAndNoRequests) {
    // 1 reused out of 1 + 3 requests is 0.25. The cases below have no rate: the cache is off,
    // there is nothing to divide by, or the sum does not fit in 64 bits.
    EXPECT_EQ(cacheHitRate(CacheStrip{"lru", 1, 3, {}, {}, {}}), 0.25);
    EXPECT_FALSE(cacheHitRate(CacheStrip{"no-cache", 1, 3, {}, {}, {}}));
    EXPECT_FALSE(cacheHitRate(CacheStrip{"lru", 0, 0, {}, {}, {}}));
    EXPECT_FALSE(cacheHitRate(CacheStrip{"lru", std::numeric_limits<std::int64_t>::max(), 1, {}, {}, {}}));
}

// A shortened digest keeps 8 leading and 5 trailing characters around an ellipsis, 14 in all, so a
// 14-character digest would gain nothing and is printed whole.
TEST(ReproducibilityText, DigestShortenedFromFifteenCharacters) {
    const std::string digest(64, 'a');
    const std::string longDigest = "0123456789abcdef" + std::string(43, 'c') + "98765";
    // The gap is rounded to four decimals, 0.12345 to 0.1235, and its line disappears when the
    // value is missing. The last field adds no line, whether true or missing.
    EXPECT_EQ(reproducibilityLines(ReproducibilityFooter{"greedy", 42, 0.12345, longDigest, true}),
              (std::vector<std::string>{"greedy", "token 42", "top1\u2212top2 gap 0.1235",
                                        "logits sha256 01234567\u202698765"}));
    EXPECT_EQ(reproducibilityLines(ReproducibilityFooter{"greedy", 7, std::nullopt, "0123456789abcd", std::nullopt}),
              (std::vector<std::string>{"greedy", "token 7", "logits sha256 0123456789abcd"}));
    EXPECT_EQ(reproducibilityLines(ReproducibilityFooter{"greedy", 7, std::nullopt, digest, std::nullopt}).back(),
              "logits sha256 aaaaaaaa\u2026aaaaa");
}

}  // namespace
}  // namespace corvane
