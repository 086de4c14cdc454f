// The download manager beside `curl --parallel` on one generated repository served by the loopback
// hub stand-in: at least 200 small files and three large ones (2 to 4 GiB each; --small makes them
// 48 to 96 MiB), fetched by the manager (each file hashed before its final name, then the closing
// pass) and by curl with the same concurrency, alternating, three runs each. Both copies are
// checked against the plan's digests (OpenSSL). Prints one JSON document: the medians, the ratio
// curl time / ours (target at least 0.9), the ratio with `openssl dgst -sha256` added to curl's
// time, network and wasted bytes, and the resume figure: the driver killed inside a large file and
// relaunched, with the bytes it fetched twice (at most one range).
//
//   download-repo-bench [--small] [--root DIR] [--width N] [--runs N] [--driver PATH]
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "hub/digests/FileDigestComputer.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "tools/download-driver/HeadlessDownloads.hpp"
#include "tools/support/CpuName.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

extern char** environ;

using namespace corvane;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// Writes `size` bytes that depend on (seed, path, offset) to `location`; returns their SHA-256.
std::string generate(const fs::path& location, const std::string& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(location.parent_path());
    std::ofstream out(location, std::ios::binary | std::ios::trunc);
    const std::uint64_t key = splitmix(seed ^ std::hash<std::string>{}(path));
    std::vector<std::uint64_t> block(kMiB / 8);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    for (std::uint64_t offset = 0; offset < size; offset += kMiB) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = splitmix(key + offset / 8 + i);
        const auto length = static_cast<std::streamsize>(std::min(kMiB, size - offset));
        out.write(reinterpret_cast<const char*>(block.data()), length);
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(length));
    }
    if (!out) throw std::runtime_error("could not write " + location.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return lowercaseHexText(std::span<const unsigned char>(digest, length));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program to its end with its standard output in `output` (when given); its exit status.
int runProgram(std::vector<std::string> arguments, const std::string& output = {}) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("could not start " + arguments.front());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Repository {
    std::vector<RepoFile> files;
    std::uint64_t totalBytes = 0;
    std::uint64_t smallFiles = 0;
    std::vector<std::uint64_t> largeSizes;
};

Repository makeRepository(const fs::path& folder, bool small, testing::StandInRepository& served) {
    Repository repository;
    auto add = [&](const std::string& path, std::uint64_t size) {
        const auto digest = generate(folder / path, path, size, 69);
        repository.files.push_back(RepoFile{path, size, FileDigest::sha256(digest), RepoFile::isPayloadPath(path)});
        auto file = testing::StandInFile::lfsOnDisk(path, folder / path);
        file.sha256 = digest;
        served.files.push_back(std::move(file));
        repository.totalBytes += size;
    };
    for (int i = 0; i < 200; ++i) {
        const std::uint64_t size = 1024 + splitmix(static_cast<std::uint64_t>(i)) % (63 * 1024);
        add((i % 4 == 0 ? "config/part-" : "tokenizer/shard-") + std::to_string(i) + ".json", size);
        ++repository.smallFiles;
    }
    const std::vector<std::uint64_t> large = small ? std::vector<std::uint64_t>{48 * kMiB, 64 * kMiB, 96 * kMiB}
                                                   : std::vector<std::uint64_t>{2 * kGiB, 3 * kGiB, 4 * kGiB};
    for (std::size_t i = 0; i < large.size(); ++i) {
        add("model-0000" + std::to_string(i + 1) + "-of-00003.safetensors", large[i]);
        repository.largeSizes.push_back(large[i]);
    }
    return repository;
}

// Whether every file below `copy` has its planned SHA-256 (OpenSSL), and how long that took.
bool digestsMatch(const fs::path& copy, const Repository& repository, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    bool all = true;
    for (const auto& file : repository.files) {
        const auto path = copy / file.path;
        all = all && fs::exists(path) && file.digest.matches(testing::HubStandIn::sha256HexOfFile(path));
    }
    seconds = secondsSince(start);
    return all;
}

struct OursRun {
    double seconds = 0;
    bool finished = false;
    std::uint64_t networkBytes = 0;
    std::uint64_t wastedBytes = 0;
};

OursRun runOurs(const fs::path& root, const URL& endpoint, const DownloadPlan& plan, std::int64_t width, int run) {
    const fs::path state = root / ("state-" + std::to_string(run));
    const fs::path destination = root / "ours";
    tools::HeadlessDownloads downloads(state.string(), endpoint);
    DownloadManager& manager = *downloads.manager;
    DownloadOptions options;
    options.maximumConcurrentFiles = width;
    OursRun result;
    const auto start = std::chrono::steady_clock::now();
    const auto job = manager.start(
        plan, DownloadDestination{destination.string(), manager.services().storage->openScopeForURL(destination)},
        options);
    auto stream = manager.events(job);
    while (auto event = stream.next()) {
        if (const auto* finished = std::get_if<DownloadEvent::Finished>(&event->value)) {
            result.finished = true;
            result.networkBytes = finished->summary.networkBytes;
            result.wastedBytes = finished->summary.wastedBytes;
        } else if (const auto* failed = std::get_if<DownloadEvent::Failed>(&event->value)) {
            std::cerr << "our download failed: " << failed->error.what() << "\n";
        }
        if (event->isTerminal()) break;
    }
    result.seconds = secondsSince(start);
    fs::remove_all(state);
    return result;
}

double runCurl(const fs::path& root, const testing::HubStandIn& standIn, const Repository& repository,
               std::int64_t width, bool& ok) {
    const fs::path config = root / "curl.config";
    {
        std::ofstream out(config);
        for (const auto& file : repository.files) {
            out << "url = \"" << standIn.resolveURL("bench/repository", file.path).text() << "\"\n";
            out << "output = \"" << (root / "curl" / file.path).string() << "\"\n";
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = runProgram({"curl", "--parallel", "--parallel-immediate", "--parallel-max",
                                   std::to_string(width), "--create-dirs", "-sS", "-f", "-K", config.string()});
    const double seconds = secondsSince(start);
    ok = status == 0;
    return seconds;
}

double runOpensslDgst(const fs::path& copy, const Repository& repository) {
    std::vector<std::string> arguments{"openssl", "dgst", "-sha256"};
    for (const auto& file : repository.files) arguments.push_back((copy / file.path).string());
    const auto start = std::chrono::steady_clock::now();
    runProgram(arguments);
    return secondsSince(start);
}

// The driver killed inside the largest file, then relaunched: the bytes fetched twice.
nlohmann::json resumeFigure(const fs::path& root, const std::string& driver, const testing::HubStandIn& standIn,
                            const DownloadPlan& plan, const Repository& repository, std::int64_t width) {
    const fs::path planFile = root / "plan.json";
    std::ofstream(planFile) << nlohmann::json(plan).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const fs::path destination = root / "resumed";
    const fs::path state = root / "state-resume";
    const std::uint64_t killAt = repository.totalBytes / 2;
    const std::vector<std::string> common{"--state",        state.string(), "--endpoint",
                                          standIn.origin(), "--width",      std::to_string(width)};
    std::vector<std::string> start{driver,
                                   "start",
                                   "--plan",
                                   planFile.string(),
                                   "--destination",
                                   destination.string(),
                                   "--kill-after-bytes",
                                   std::to_string(killAt)};
    start.insert(start.end(), common.begin(), common.end());
    const int killed = runProgram(start);
    std::uint64_t onDisk = 0;
    for (const auto& file : repository.files) {
        std::error_code error;
        const auto final = destination / file.path;
        if (fs::exists(final)) onDisk += fs::file_size(final, error);
        const auto part = fs::path(final.string() + ".corvane-part");
        if (fs::exists(part)) onDisk += fs::file_size(part, error);
    }
    std::vector<std::string> resume{driver, "resume"};
    resume.insert(resume.end(), common.begin(), common.end());
    const fs::path output = root / "resume.out";
    const int resumed = runProgram(resume, output.string());
    std::string text;
    {
        std::ifstream in(output);
        std::getline(in, text);
    }
    std::uint64_t network = 0;
    if (const auto at = text.find("\"networkBytes\":"); at != std::string::npos) {
        network = std::stoull(text.substr(at + 15));
    }
    double digestSeconds = 0;
    const bool match = digestsMatch(destination, repository, digestSeconds);
    fs::remove_all(destination);
    fs::remove_all(state);
    const std::uint64_t refetched =
        network + onDisk > repository.totalBytes ? network + onDisk - repository.totalBytes : 0;
    return {{"killedAfterNetworkBytes", killAt},
            {"killedBySignal", killed == 128 + SIGKILL},
            {"resumeExitStatus", resumed},
            {"bytesOnDiskAtKill", onDisk},
            {"networkBytesAfterRelaunch", network},
            {"bytesFetchedTwice", refetched},
            {"oneRangeBytes", DownloadOptions{}.chunkBytes},
            {"withinOneRange", refetched <= DownloadOptions{}.chunkBytes},
            {"digestsMatch", match}};
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: download-repo-bench [--small] [--root DIR] [--width N] [--runs N] [--parallel N] "
                     "[--parallel-immediate]\n       [--parallel-max N] [--create-dirs] [--driver PATH] [--endpoint "
                     "URL] [--plan FILE] [--state DIR]\n       [--destination DIR] [--kill-after-bytes N]\n";
        return 0;
    }
    bool small = false;
    fs::path root = fs::temp_directory_path() / "corvane-download-repo-bench";
    std::int64_t width = 4;
    int runs = 3;
    std::string driver = (fs::path(argv[0]).parent_path() / "download-driver").string();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--small") {
            small = true;
        } else if (argument == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (argument == "--width" && i + 1 < argc) {
            width = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (argument == "--driver" && i + 1 < argc) {
            driver = argv[++i];
        } else {
            std::cerr << "usage: download-repo-bench [--small] [--root DIR] [--width N] [--runs N] [--driver PATH]\n";
            return 2;
        }
    }
    try {
        fs::create_directories(root);
        // The source, our copy and curl's copy lie side by side; a quarter more for the folder's
        // own needs.
        const std::uint64_t planned = (small ? 208 * kMiB : 9 * kGiB) + 200 * 64 * 1024;
        struct statvfs volume {};
        if (::statvfs(root.c_str(), &volume) != 0)
            throw std::runtime_error("cannot read the free space of " + root.string());
        const std::uint64_t available = static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
        const std::uint64_t needed = planned * 3 + planned / 4;
        if (available < needed) {
            std::cout << nlohmann::json{{"error", "not enough free space"},
                                        {"folder", root.string()},
                                        {"neededBytes", needed},
                                        {"availableBytes", available}}
                             .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                      << std::endl;
            return 1;
        }
        for (const char* leftover : {"ours", "curl", "resumed"}) fs::remove_all(root / leftover);

        testing::StandInRepository served{"bench/repository", std::string(40, 'b'), {}};
        const auto generateStart = std::chrono::steady_clock::now();
        const Repository repository = makeRepository(root / "source", small, served);
        const double generateSeconds = secondsSince(generateStart);
        testing::HubStandIn standIn;
        standIn.addRepository(served);
        const DownloadPlan plan =
            DownloadPlan::make(ModelID{"bench-model"}, HuggingFaceRepoRef{"bench/repository", served.revision},
                               repository.files, std::nullopt);

        std::vector<double> ours, curl, curlWithDigest, oursDigest;
        std::uint64_t networkBytes = 0, wastedBytes = 0;
        bool oursMatch = true, curlMatch = true, allFinished = true, curlOk = true;
        for (int run = 0; run < runs; ++run) {
            // Alternating which goes first, so that neither always meets a warmer cache.
            for (int turn = 0; turn < 2; ++turn) {
                const bool oursNow = (run + turn) % 2 == 0;
                if (oursNow) {
                    const auto result = runOurs(root, standIn.baseURL(), plan, width, run);
                    ours.push_back(result.seconds);
                    allFinished = allFinished && result.finished;
                    networkBytes = std::max(networkBytes, result.networkBytes);
                    wastedBytes = std::max(wastedBytes, result.wastedBytes);
                    double seconds = 0;
                    oursMatch = digestsMatch(root / "ours", repository, seconds) && oursMatch;
                    oursDigest.push_back(seconds);
                    fs::remove_all(root / "ours");
                } else {
                    bool ok = false;
                    const double seconds = runCurl(root, standIn, repository, width, ok);
                    curlOk = curlOk && ok;
                    const double dgst = runOpensslDgst(root / "curl", repository);
                    curl.push_back(seconds);
                    curlWithDigest.push_back(seconds + dgst);
                    double checked = 0;
                    curlMatch = digestsMatch(root / "curl", repository, checked) && curlMatch;
                    fs::remove_all(root / "curl");
                }
            }
        }
        const double medianOurs = tools::median(ours);
        const double medianCurl = tools::median(curl);
        const double medianCurlDigest = tools::median(curlWithDigest);
        nlohmann::json report{
            {"cpu", tools::cpuName()},
            {"hardwareThreads", std::thread::hardware_concurrency()},
            {"repository",
             {{"smallFiles", repository.smallFiles},
              {"largeFileBytes", repository.largeSizes},
              {"totalBytes", repository.totalBytes},
              {"generateSeconds", generateSeconds}}},
            {"width", width},
            {"runs", runs},
            {"oursSeconds", ours},
            {"curlSeconds", curl},
            {"curlPlusOpensslDgstSeconds", curlWithDigest},
            {"medianOursSeconds", medianOurs},
            {"medianCurlSeconds", medianCurl},
            {"medianCurlPlusOpensslDgstSeconds", medianCurlDigest},
            {"ratioCurlOverOurs", medianOurs > 0 ? medianCurl / medianOurs : 0.0},
            {"ratioCurlPlusDgstOverOurs", medianOurs > 0 ? medianCurlDigest / medianOurs : 0.0},
            {"target", 0.9},
            {"oursFinished", allFinished},
            {"curlSucceeded", curlOk},
            {"networkBytesPerPlanBytes",
             repository.totalBytes > 0 ? static_cast<double>(networkBytes) / static_cast<double>(repository.totalBytes)
                                       : 0.0},
            {"wastedBytes", wastedBytes},
            {"medianOpensslCheckOfOurCopySeconds", tools::median(oursDigest)},
            {"oursMatchPlanDigests", oursMatch},
            {"curlMatchesPlanDigests", curlMatch}};
        if (fs::exists(driver)) {
            report["resume"] = resumeFigure(root, driver, standIn, plan, repository, width);
        } else {
            report["resume"] = {{"skipped", "no driver at " + driver}};
        }
        standIn.stop();
        fs::remove_all(root / "source");
        std::cout << report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        return allFinished && oursMatch && curlMatch && curlOk ? 0 : 1;
    } catch (const std::exception& error) {
        std::cout << nlohmann::json{{"error", error.what()}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace)
                  << std::endl;
        return 1;
    }
}
