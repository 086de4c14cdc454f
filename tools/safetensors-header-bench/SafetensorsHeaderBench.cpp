// Memory and time of opening a safetensors file whose JSON header is large, against parsing the
// same header into a whole document (what a reader that builds the document tree pays). Each side
// runs in its own forked child, which reports its peak resident growth (VmHWM less the resident
// size before the work) and its seconds. Prints JSON with each run, the medians and the ratios.
//
// usage: safetensors-header-bench [--megabytes M] [--runs N] [--keep-records]
//   --keep-records: the header holds small tensor records (all kept) instead of one record with
//   ignored members.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model-config/safetensors/SafetensorsFile.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

namespace {

// Matches the field at the start of a line and parses what follows; strtoull skips the blanks and
// stops before the unit, so "VmRSS:   1234 kB" gives 1234. The name must include its colon, or
// parsing would stop there at 0. A missing field also gives 0.
std::uint64_t statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::string(field).size(), nullptr, 10);
    }
    return 0;
}

// The zeros remain when a child ends without reporting.
struct Sample {
    double seconds = 0;
    double peakGrowthBytes = 0;
};

// Runs `work` in a child; the child writes "seconds peakGrowthBytes" to a pipe.
Sample inChild(const std::function<void()>& work) {
    // Created before the fork so that parent and child share it.
    int report[2];
    if (::pipe(report) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // A forked child starts with pages inherited from the parent; taking this first lets them
        // be subtracted from the peak.
        const std::uint64_t before = statusKilobytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        work();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The high-water mark keeps memory that the work has already freed, which a second VmRSS
        // reading would miss. It never falls within a process, hence a new child per run.
        const std::uint64_t peak = statusKilobytes("VmHWM:");
        char text[128];
        // Kilobytes to bytes: 4,000 before and 104,000 at peak give 102,400,000.
        const int n = std::snprintf(text, sizeof text, "%.6f %.0f", seconds, (peak - before) * 1024.0);
        // The text is far smaller than a pipe's buffer, so the child can finish before the parent
        // reads. Both exits use _exit, which skips exit handlers and the flushing of stdio buffers
        // copied from the parent.
        if (::write(report[1], text, static_cast<std::size_t>(n)) != n) ::_exit(1);
        ::_exit(0);
    }
    ::close(report[1]);
    char text[128] = {};
    // Waits for the report. Because the parent has closed its own write end, a child that dies
    // early gives end of file here instead of a hang. The spare zero byte ends the string for
    // sscanf.
    const ssize_t n = ::read(report[0], text, sizeof text - 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Sample sample;
    if (n > 0) std::sscanf(text, "%lf %lf", &sample.seconds, &sample.peakGrowthBytes);
    return sample;
}

// The size is a lower bound: text grows by whole entries until it reaches the target, then the
// closing part is added. Callers must use the returned length.
std::string header(std::size_t bytes, bool keepRecords) {
    std::string text = "{";
    if (keepRecords) {
        // Numbered names keep the keys distinct. Each entry ends in a comma, so the "end" record
        // closes the object validly.
        for (std::size_t i = 0; text.size() < bytes; ++i) {
            text += "\"t" + std::to_string(i) + R"(":{"dtype":"U8","shape":[0],"data_offsets":[0,0]},)";
        }
        return text + R"("end":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})";
    }
    // One U8 element at offsets 0 to 1 matches the single data byte main writes after the header.
    // The bulk sits in an extra member, and the final {} absorbs the last comma.
    text += R"("a":{"dtype":"U8","shape":[1],"data_offsets":[0,1],"ignored":[)";
    while (text.size() < bytes) text += R"({"k":[1,2,3]},)";
    return text + "{}]}}";
}

// Keeps the individual runs in order beside the medians, so outliers stay visible.
nlohmann::json summary(const std::vector<Sample>& samples) {
    std::vector<double> seconds, growth;
    for (const Sample& s : samples) {
        seconds.push_back(s.seconds);
        growth.push_back(s.peakGrowthBytes);
    }
    return {{"seconds", seconds},
            {"peak_growth_bytes", growth},
            {"median_seconds", corvane::tools::median(seconds)},
            {"median_peak_growth_bytes", corvane::tools::median(growth)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: safetensors-header-bench [--megabytes M] [--runs N] [--keep-records]\n";
        return 0;
    }
    std::size_t megabytes = 94;
    int runs = 3;
    bool keepRecords = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option given last without its value fails this test and falls through to the usage
        // message with exit code 64.
        if (arg == "--megabytes" && i + 1 < argc) {
            megabytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--runs" && i + 1 < argc) {
            // Text that is not a number reads as 0 and is raised to 1, so the medians have a
            // sample.
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--keep-records") {
            keepRecords = true;
        } else {
            std::fprintf(stderr, "usage: safetensors-header-bench [--megabytes M] [--runs N] [--keep-records]\n");
            return 64;
        }
    }
    corvane::TemporaryFolder folder;
    const std::string path = folder.path() + "/model.safetensors";
    std::uint64_t headerBytes = 0;
    {
        // The inner scope frees this large string before the first fork, so children do not
        // inherit it in their starting size. Megabytes are decimal: 94 means 94,000,000 bytes.
        const std::string text = header(megabytes * 1'000'000, keepRecords);
        headerBytes = text.size();
        std::string length(8, '\0');
        // Writes the length as eight bytes, lowest first, as the format requires: 300 becomes 2C
        // 01 and six zeros.
        for (int i = 0; i < 8; ++i) length[static_cast<std::size_t>(i)] = static_cast<char>(headerBytes >> (8 * i));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a child opens it.
        std::ofstream(path, std::ios::binary) << length << text << 'x';
    }
    std::vector<Sample> streaming, document;
    for (int run = 0; run < runs; ++run) {  // interleaved, so load on the machine hits both alike
        streaming.push_back(inChild([&] { (void)corvane::SafetensorsFile::open(path); }));
        document.push_back(inChild([&] {
            std::ifstream in(path, std::ios::binary);
            // Skips the length prefix. This side's peak covers the full header text as well as the
            // tree parsed from it.
            in.seekg(8);
            std::string text(headerBytes, '\0');
            in.read(text.data(), static_cast<std::streamsize>(text.size()));
            const nlohmann::json parsed = nlohmann::json::parse(text);
            if (parsed.is_discarded()) std::abort();
        }));
    }
    const nlohmann::json ours = summary(streaming);
    const nlohmann::json anchor = summary(document);
    // Gives 0.0 for a zero denominator, such as a median from runs that reported nothing.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // Growth is also divided by the header size: a peak of 188,000,000 bytes over a
    // 94,000,000-byte header gives 2, comparable between sizes.
    const nlohmann::json out = {
        {"cpu", corvane::tools::cpuName()},
        {"note", "the machine may be shared with other work: compare the ratios, not the absolute times"},
        {"header_bytes", headerBytes},
        {"header", keepRecords ? "small tensor records, all kept" : "one record with ignored members"},
        {"streaming_open", ours},
        {"whole_document_parse", anchor},
        {"peak_growth_over_header_bytes", ratio(ours["median_peak_growth_bytes"], static_cast<double>(headerBytes))},
        {"document_peak_growth_over_header_bytes",
         ratio(anchor["median_peak_growth_bytes"], static_cast<double>(headerBytes))},
        {"seconds_ratio_streaming_over_document", ratio(ours["median_seconds"], anchor["median_seconds"])}};
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
