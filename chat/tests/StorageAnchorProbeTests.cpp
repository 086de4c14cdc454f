/*
 * Checks how a storage measurement taken after a run changes that run's reported peak. The first
 * test reads the process's real high-water mark on both sides of measureStorageReadAnchor; the
 * second feeds fixed marks. Both start from runFigures and pass the two marks to
 * coverStorageMeasurement, which edits the figures in place. A peak taken from the kernel's mark
 * grows with a raise above it and may break the budget, while a sampled peak keeps its number and
 * gains a note.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chat/StorageAnchorProbe.hpp"
#include "runners/peak/RunPeak.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1ull << 20;

// A source other than the kernel's mark brings a note of its own, which later text must extend and
// not replace. The budget of 200 MiB is the line the fixed cases cross or stay under.
ChatFigures runFigures(std::uint64_t peak, std::string_view source) {
    ChatFigures figures;
    figures.outcome = "finished";
    figures.peakFootprintBytes = peak;
    figures.peakSource = std::string(source);
    if (source != ChatPeakSource::kernelMark) figures.peakNote = "the mark could not be reset";
    figures.budgetBytes = 200 * MiB;
    figures.budgetRespected = true;
    return figures;
}

TEST(StorageAnchorProbeTest, TheTurnsPeakCoversTheStorageMeasurementAfterItsRun) {
    // A run measured by the kernel's mark, then the storage measurement with reads large enough to
    // raise the process's mark above the run's peak, as the chat takes it after a turn.
    const fs::path file = fs::temp_directory_path() / ("storage-anchor-peak-" + std::to_string(::getpid()));
    {
        // The inner block closes the stream, so all 24 MiB are handed to the file before the
        // measurement reads it.
        std::ofstream out(file, std::ios::binary);
        const std::string block(MiB, 'x');
        for (int i = 0; i < 24; ++i) out << block;
    }
    RunPeakMeter meter;
    if (!meter.measured()) {
        // Removed here too, because the skip returns from the test before the later clean-up.
        fs::remove(file);
        GTEST_SKIP() << "the kernel's high-water mark cannot be reset here";
    }
    meter.close();
    ChatFigures figures = runFigures(meter.peak().bytes, ChatPeakSource::kernelMark);
    // Far above any real footprint, so the budget stays respected however much memory the test
    // process uses.
    figures.budgetBytes = UINT64_MAX / 2;

    const auto before = processPeakMarkNow();
    const auto anchor =
        measureStorageReadAnchor(ChatStorageProbe{file.string(), static_cast<std::int64_t>(4 * MiB), 4}, 0.3);
    const auto after = processPeakMarkNow();
    // Comes before the assertions, as a failed ASSERT returns at once and would leave the file
    // behind.
    fs::remove(file);
    ASSERT_TRUE(anchor);
    ASSERT_TRUE(before && after);
    // Without a raise above the run's peak, the checks on the new peak and note would have nothing
    // to show.
    ASSERT_GT(*after, figures.peakFootprintBytes) << "the measurement did not raise the process's mark";

    coverStorageMeasurement(figures, before, after);
    EXPECT_GE(figures.peakFootprintBytes, *processPeakMarkNow());
    EXPECT_EQ(figures.peakSource, ChatPeakSource::kernelMark);
    ASSERT_TRUE(figures.peakNote);
    EXPECT_EQ(*figures.peakNote, "since the run began, the storage measurement after the run included");
    EXPECT_TRUE(figures.budgetRespected);
    const std::vector<std::string> lines = chatFigureLines(figures);
    const auto peakLine =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("peak "); });
    ASSERT_NE(peakLine, lines.end());
    EXPECT_NE(peakLine->find("the storage measurement after the run included"), std::string::npos) << *peakLine;
}

TEST(StorageAnchorProbeTest, WhatTheStorageMeasurementDoesToTheFigures) {
    struct Case {
        const char* name;
        ChatFigures figures;
        std::optional<std::uint64_t> before;
        std::optional<std::uint64_t> after;
        std::uint64_t peak;
        bool budgetRespected;
        std::optional<std::string> note;
    };
    const std::string kernelNote = "since the run began, the storage measurement after the run included";
    // A raise has to pass two tests: 101 to 101 MiB changes nothing although it lies above the
    // peak of 100, and 90 to 95 MiB is a raise that stays below it. From 198 to 203 MiB the peak
    // passes the 200 MiB budget, so the flag turns false.
    const std::vector<Case> cases{
        {"the mark raised above the run's", runFigures(100 * MiB, ChatPeakSource::kernelMark), 100 * MiB, 105 * MiB,
         105 * MiB, true, kernelNote},
        {"raised past the budget", runFigures(198 * MiB, ChatPeakSource::kernelMark), 198 * MiB, 203 * MiB, 203 * MiB,
         false, kernelNote},
        {"the measurement raised nothing", runFigures(100 * MiB, ChatPeakSource::kernelMark), 101 * MiB, 101 * MiB,
         100 * MiB, true, std::nullopt},
        {"raised, but not above the run's peak", runFigures(100 * MiB, ChatPeakSource::kernelMark), 90 * MiB, 95 * MiB,
         100 * MiB, true, std::nullopt},
        {"no mark to read", runFigures(100 * MiB, ChatPeakSource::kernelMark), std::nullopt, 105 * MiB, 100 * MiB, true,
         std::nullopt},
        {"a sampled peak says what it leaves out", runFigures(100 * MiB, ChatPeakSource::sampled), 100 * MiB, 105 * MiB,
         100 * MiB, true,
         "the mark could not be reset; the storage measurement after the run, outside this peak, raised the "
         "process's high-water mark to 105.0 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChatFigures figures = c.figures;
        const std::optional<std::string> runNote = figures.peakNote;
        coverStorageMeasurement(figures, c.before, c.after);
        EXPECT_EQ(figures.peakFootprintBytes, c.peak);
        EXPECT_EQ(figures.budgetRespected, c.budgetRespected);
        // A case without a note expects the run's own note untouched.
        EXPECT_EQ(figures.peakNote, c.note ? c.note : runNote);
    }
}

}  // namespace
}  // namespace corvane
