// Downloads one large file from the hub stand-in on loopback twice per run: with our transport
// (sequential ranged requests, each through a download sink into a part file) and with the
// `curl` program fetching the same URL into a file. The two alternate, run by run, after one
// warm-up of each; prints JSON with every time, both medians, the throughput ratio
// ours / curl, and the CPU.
//
// download-vs-curl --file <path> [--runs N] [--chunk-mib M] [--out-dir <folder>]
#include "hub/http/HTTPDownloadSink.hpp"
#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/Median.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>
#include "tools/support/HelpOption.hpp"

// Times whole-file downloads over loopback, alternating between a spawned curl process and the
// in-process transport. main registers the source file with a local hub and resolves one URL that
// both sides fetch. runCurl and runOurs each return wall-clock seconds and throw on failure, so a
// failed download never adds a time to the medians. The warm-up outputs are compared with the
// source before the timed loop deletes them, and that verdict decides the exit status.
extern char** environ;

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using corvane::tools::median;

// The time covers process start, the transfer and curl's exit, since the clock stops only once the
// child is reaped.
double runCurl(const std::string& url, const std::string& output) {
    std::vector<std::string> arguments = {"curl", "--silent", "--show-error", "--fail", "--output", output, url};
    std::vector<char*> argv;
    // The pointers refer to the strings held in `arguments`, so that vector must stay alive and
    // unchanged until the spawn has returned.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto start = Clock::now();
    pid_t child = 0;
    // posix_spawnp returns the error number itself, hence the comparison with 0 and not with -1;
    // it looks curl up through PATH.
    if (posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start curl");
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends; only that case is retried.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // With --fail, curl exits non-zero on HTTP error statuses, so this test catches those as well
    // as transfer errors.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    return seconds;
}

// Every range goes to the same descriptor, one request after another. Creating and closing the
// file count in the time, as they do for curl.
double runOurs(URLSessionTransport& transport, const URL& url, std::uint64_t size, std::uint64_t chunk,
               const std::string& output) {
    auto start = Clock::now();
    int descriptor = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0) throw std::runtime_error("cannot create " + output);
    for (std::uint64_t lower = 0; lower < size; lower += chunk) {
        // The range includes its last byte, hence the -1. With size 10 and chunk 4 the requests
        // cover 0-3, 4-7 and 8-9; min() cuts the last one at the end of the file.
        HTTPRequest request{url, {}, ClosedByteRange{lower, std::min(size, lower + chunk) - 1}, 60.0};
        HTTPDownloadSink sink(
            descriptor, request, size, nullptr, [] { return false; },
            [](int fd, off_t length) { return ::ftruncate(fd, length); });
        HTTPResponse response = transport.download(request, sink);
        // Only 206 is accepted: a 200 would mean the server ignored the range and answered with
        // the whole file.
        if (response.statusCode != 206) throw std::runtime_error("HTTP " + std::to_string(response.statusCode));
    }
    ::close(descriptor);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Compares two files in blocks of up to 8 MiB; a file that cannot be opened counts as different.
bool sameContent(const std::string& a, const std::string& b) {
    int first = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int second = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> left(8 << 20), right(8 << 20);
    bool same = first >= 0 && second >= 0;
    while (same) {
        ssize_t l = ::read(first, left.data(), left.size());
        ssize_t r = ::read(second, right.data(), right.size());
        // The lengths are compared before the end-of-file test below, so a file that ends early is
        // reported as different. When both reads return 0, the loop ends with `same` still true.
        if (l != r || l < 0) same = false;
        if (l <= 0) break;
        if (same && std::memcmp(left.data(), right.data(), static_cast<std::size_t>(l)) != 0) same = false;
    }
    ::close(first);
    ::close(second);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: download-vs-curl --file <path> [--runs N] [--chunk-mib M] [--out-dir <folder>]\n";
        return 0;
    }
    std::string file;
    std::string outDir;
    int runs = 5;
    std::uint64_t chunkMiB = 256;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--file")
            file = argv[i + 1];
        else if (option == "--runs")
            runs = std::max(1, std::stoi(argv[i + 1]));
        else if (option == "--chunk-mib")
            chunkMiB = std::max<std::uint64_t>(1, std::stoull(argv[i + 1]));
        else if (option == "--out-dir")
            outDir = argv[i + 1];
    }
    if (file.empty()) {
        std::cerr << "usage: download-vs-curl --file <path> [--runs N] [--chunk-mib M] [--out-dir <folder>]\n";
        return 2;
    }
    // Without --out-dir both outputs go into the source file's folder, which then needs room for
    // two more copies during the warm-up.
    if (outDir.empty()) outDir = std::filesystem::path(file).parent_path().string();
    const std::uint64_t size = std::filesystem::file_size(file);
    // Shifting by 20 turns MiB into bytes: the default 256 becomes 268,435,456.
    const std::uint64_t chunk = chunkMiB << 20;
    const std::string oursOutput = outDir + "/download-vs-curl.ours";
    const std::string curlOutput = outDir + "/download-vs-curl.curl";

    testing::HubStandIn hub;
    const std::string revision(40, 'b');
    hub.addRepository({"bench/download-corvane", revision, {testing::StandInFile::lfsOnDisk("model.bin", file)}});
    const URL url = hub.resolveURL("bench/download-corvane", "model.bin");
    URLSessionTransport transport;

    // Warm-up: the stand-in digests the file once, and the page cache holds it for both.
    runCurl(url.text(), curlOutput);
    runOurs(transport, url, size, chunk, oursOutput);
    // Must run before the loop, which removes both outputs. Only the warm-up downloads are
    // compared; the timed ones are not.
    const bool identical = sameContent(file, oursOutput) && sameContent(file, curlOutput);

    std::vector<double> curlSeconds, oursSeconds;
    for (int run = 0; run < runs; ++run) {
        // Removing old outputs outside the timed calls keeps the cost of truncating a large file
        // out of either figure.
        std::filesystem::remove(curlOutput);
        std::filesystem::remove(oursOutput);
        // The side that goes first changes with each run, so an effect of order does not always
        // fall on the same one.
        if (run % 2 == 0) {
            curlSeconds.push_back(runCurl(url.text(), curlOutput));
            std::filesystem::remove(curlOutput);
            oursSeconds.push_back(runOurs(transport, url, size, chunk, oursOutput));
        } else {
            oursSeconds.push_back(runOurs(transport, url, size, chunk, oursOutput));
            std::filesystem::remove(oursOutput);
            curlSeconds.push_back(runCurl(url.text(), curlOutput));
        }
        std::cerr << "run " << run + 1 << ": curl " << curlSeconds.back() << " s, ours " << oursSeconds.back()
                  << " s\n";
    }
    std::filesystem::remove(curlOutput);
    std::filesystem::remove(oursOutput);

    const double mib = static_cast<double>(size) / (1 << 20);
    const double curlMedian = median(curlSeconds);
    const double oursMedian = median(oursSeconds);
    nlohmann::ordered_json report;
    report["cpu"] = tools::cpuName();
    report["logicalCPUs"] = ::sysconf(_SC_NPROCESSORS_ONLN);
    report["fileBytes"] = size;
    report["chunkBytes"] = chunk;
    // Division rounded up: 600 MiB in chunks of 256 MiB takes 3 requests.
    report["requestsPerDownload"] = (size + chunk - 1) / chunk;
    report["runs"] = runs;
    report["outputsIdenticalToSource"] = identical;
    report["curlSeconds"] = curlSeconds;
    report["oursSeconds"] = oursSeconds;
    report["curlMedianMiBPerSecond"] = mib / curlMedian;
    report["oursMedianMiBPerSecond"] = mib / oursMedian;
    // A throughput ratio is the inverse of the time ratio: 2.0 s for curl against 1.6 s for ours
    // gives 1.25, and above 1 means ours is faster.
    report["ratioOursToCurl"] = curlMedian / oursMedian;
    // The replace handler substitutes invalid UTF-8 in a string, where the default handler would
    // throw and lose the report.
    std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return identical ? 0 : 1;
}
