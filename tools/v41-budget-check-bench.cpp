// Times one armed budget check of the V4.1 sentry (a cancellation check, one /proc/self/status
// parse through the default footprint probe, a sample under the sentry's lock) beside the bare
// read of /proc/self/status it cannot avoid, with Google Benchmark. Prints JSON: each figure in
// microseconds, the ratio check / bare read, and the 20 µs a check may take per block.
//
// usage: v41-budget-check-bench [Google Benchmark flags]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "runners/engine/RunBudgetSentry.hpp"
#include "tools/support/CpuName.hpp"

namespace {

constexpr double allowedMicroseconds = 20.0;

void armedCheck(benchmark::State& state) {
    corvane::RunBudgetSentry sentry(
        std::uint64_t{1} << 62, [] {}, [](std::uint64_t) {});
    const auto entry = corvane::RunBudgetSentry::processFootprintProbe()();
    sentry.arm(entry ? entry->footprintBytes : 0);
    for (auto _ : state) sentry.checkBudget();
    benchmark::DoNotOptimize(sentry.reading().sampleCount);
}

void bareStatusRead(benchmark::State& state) {
    char buffer[8192];
    for (auto _ : state) {
        const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        ssize_t total = 0;
        for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) total += got;
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
}

BENCHMARK(armedCheck)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(bareStatusRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Keeps the median of each benchmark, in microseconds.
class MedianReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.aggregate_name == "median") medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.medians["armedCheck"];
    const double anchor = reporter.medians["bareStatusRead"];
    const nlohmann::json report{{"cpu", corvane::tools::cpuName()},
                                {"check_budget_median_microseconds", ours},
                                {"bare_status_read_median_microseconds", anchor},
                                {"ratio_check_over_bare_read", anchor > 0 ? ours / anchor : 0.0},
                                {"allowed_microseconds", allowedMicroseconds},
                                {"within_allowance", ours < allowedMicroseconds}};
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}
