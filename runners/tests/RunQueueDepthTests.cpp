// The queue depth a run measures: the calibration's answer over the span, the fallback without a
// span or for an empty one, and the fallback with the failure when the span or the measurement
// throws; and the log line each of them gives.
#include "runners/admission/RunQueueDepth.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace corvane {
namespace {

// The process id in the name keeps test processes that run at once apart, but two calls in one
// process give the same path, so each test removes the file at its end. The stream is a temporary
// that closes with its statement, so the 8192 bytes are written before the path is returned.
std::string queueDepthProbeFile() {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("run-queue-depth-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
    return path.string();
}

TEST(RunQueueDepth, TheCalibrationsAnswerOverTheSpan) {
    const std::string file = queueDepthProbeFile();
    QueueDepthCalibration calibration;
    QueueDepthMeasurement known;
    known.queueDepth = 6;
    known.readSizeBytes = 4096;
    known.engine = "io_uring";
    known.steps = {{2, 1.5e9}, {6, 2.25e9}};
    // The span below names the same file and read size, so the measurement finds this entry. The
    // fallback passed there is 2, so a depth of 6 can come only from the calibration.
    calibration.remember({file}, 4096, ReadEngine::ring, known);
    bool released = false;
    const RunQueueDepth chosen = measureRunQueueDepth(
        [&]() -> std::optional<QueueDepthSpan> {
            // A shared pointer made from null with a deleter still counts its owners, so the
            // deleter runs, with null, when the last copy goes. That is what sets the flag, before
            // the measuring call has returned.
            return QueueDepthSpan{{file}, 4096, std::shared_ptr<void>(nullptr, [&](void*) { released = true; })};
        },
        calibration, 2);
    EXPECT_EQ(chosen.depth, 6);
    EXPECT_EQ(chosen.measurement, known);
    EXPECT_FALSE(chosen.failure);
    EXPECT_TRUE(released) << "what the span kept open was not let go";
    EXPECT_EQ(runQueueDepthLine(chosen),
              "queue depth 6, where the storage benchmark's rate stops rising (io_uring, "
              "4096 B reads: 2: 1.50 GB/s, 6: 2.25 GB/s)");
    std::filesystem::remove(file);
}

TEST(RunQueueDepth, ASpanOverOpenedFilesNamesEachDescriptorAndClosesThemWithItsLastCopy) {
    const std::string file = queueDepthProbeFile();
    std::vector<int> descriptors;
    // Opening one file twice gives two different numbers, so the check of the paths also covers
    // their order.
    for (int i = 0; i < 2; ++i) descriptors.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(descriptors[0], 0);
    ASSERT_GE(descriptors[1], 0);
    std::optional<QueueDepthSpan> span = QueueDepthSpan::overDescriptors(descriptors, 4096);
    EXPECT_EQ(span->paths, (std::vector<std::string>{"/proc/self/fd/" + std::to_string(descriptors[0]),
                                                     "/proc/self/fd/" + std::to_string(descriptors[1])}));
    EXPECT_EQ(span->readSizeBytes, 4096);
    EXPECT_EQ(std::filesystem::file_size(span->paths[1]), 8192u) << "the path does not reach the opened file";
    QueueDepthSpan copy = *span;
    span.reset();
    for (const int descriptor : descriptors) EXPECT_NE(::fcntl(descriptor, F_GETFD), -1) << "closed while a copy lives";
    // Assigning an empty span drops the last owner, which closes both descriptors, and fcntl then
    // answers -1. Nothing may open a file between here and the check, because the system could
    // hand out a freed number again.
    copy = QueueDepthSpan{};
    for (const int descriptor : descriptors) EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1) << "left open";
    std::filesystem::remove(file);
}

TEST(RunQueueDepth, TheFallbackWithoutAnythingToMeasureOrWhenMeasuringFails) {
    struct Case {
        const char* name;
        std::function<std::optional<QueueDepthSpan>()> span;
        bool failed;
    };
    // A span that is absent, has no paths or has a read size of 0 means there is nothing to
    // measure, which is no failure. A throw is one, whether it comes from the span's function or
    // from measuring a path that does not exist.
    const Case cases[] = {
        {"no span", [] { return std::optional<QueueDepthSpan>(); }, false},
        {"no paths",
         [] {
             return std::optional<QueueDepthSpan>(QueueDepthSpan{{}, 4096, nullptr});
         },
         false},
        {"no read size",
         [] {
             return std::optional<QueueDepthSpan>(QueueDepthSpan{{"/dev/null"}, 0, nullptr});
         },
         false},
        {"the span throws", []() -> std::optional<QueueDepthSpan> { throw std::runtime_error("no files"); }, true},
        {"a missing file",
         [] {
             return std::optional<QueueDepthSpan>(QueueDepthSpan{{"/nonexistent/queue-depth"}, 4096, nullptr});
         },
         true},
    };
    for (const Case& c : cases) {
        // A new calibration for each case, so no remembered answer can stand in for the fallback
        // of 3.
        QueueDepthCalibration calibration;
        const RunQueueDepth chosen = measureRunQueueDepth(c.span, calibration, 3);
        EXPECT_EQ(chosen.depth, 3) << c.name;
        EXPECT_FALSE(chosen.measurement) << c.name;
        EXPECT_EQ(chosen.failure.has_value(), c.failed) << c.name;
        const std::optional<std::string> line = runQueueDepthLine(chosen);
        EXPECT_EQ(line.has_value(), c.failed) << c.name;
        // An EXPECT that fails lets the test go on, so both optionals are checked before they are
        // read.
        if (line && chosen.failure) {
            EXPECT_EQ(*line, "queue depth 3: the storage benchmark could not run (" + *chosen.failure + ")") << c.name;
        }
    }
}

}  // namespace
}  // namespace corvane
