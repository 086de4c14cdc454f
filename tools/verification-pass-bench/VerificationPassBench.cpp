// Times a full verification pass from scratch over a generated artifact (default 24 files,
// 4.5 GiB) beside `openssl dgst -sha256` over the same files, in the same run, cold (every
// file's cached pages dropped first with POSIX_FADV_DONTNEED) and warm (straight after a read).
// The hub is a stand-in on 127.0.0.1 serving the files' tree; the ledger and checkpoints live in
// memory. The artifact is written under a temporary folder and removed at the end.
//
//   verification-pass-bench [--parent <folder, default /tmp>] [--files <n, default 24>]
//                           [--file-mib <MiB per file, default 192>] [--runs <n, default 3>]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iostream>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/http/URLSessionTransport.hpp"
#include "hub/testing/HubStandIn.hpp"
#include "platform/device/Sysctl.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/JSONText.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tools/support/HelpOption.hpp"
#include "verification/verifier/ArtifactVerifier.hpp"

namespace {

using namespace corvane;

const std::string kRepository = "selvarek/Bench-corvane";
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

// Takes its values by copy, so sorting leaves the caller's vector in run order. An even count
// averages the two middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5. The
// vector must hold at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the latest record for each root path but answers both lookups of the interface with
// nothing, so no pass can find an earlier result through it. The bench reads results back through
// stored(), which is not part of the interface. Every method that touches the map takes the lock.
class MemoryLedger final : public ArtifactVerifierLedger {
public:
    void record(const ArtifactVerificationRecord& record) override {
        std::lock_guard guard(lock_);
        records_[record.rootPath] = record;
    }
    std::optional<ArtifactVerificationRecord> record(const ArtifactVerificationLookup&) override {
        return std::nullopt;
    }
    std::optional<ArtifactVerificationRecord> carryForwardCandidate(const std::string&) override {
        return std::nullopt;
    }
    void forget(const std::string& rootPath) override {
        std::lock_guard guard(lock_);
        records_.erase(rootPath);
    }
    // Returns a copy made under the lock, so the caller can go on using it after a later pass
    // replaces the record.
    std::optional<ArtifactVerificationRecord> stored(const std::string& rootPath) {
        std::lock_guard guard(lock_);
        const auto found = records_.find(rootPath);
        if (found == records_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::mutex lock_;
    std::map<std::string, ArtifactVerificationRecord> records_;
};

// The same seed and length give the same bytes again. Data goes out in chunks of 512 * 1024 words
// of 8 bytes, 4 MiB each, so a 192 MiB file takes 48 writes. The fsync matters to the cold
// timings: POSIX_FADV_DONTNEED does not discard dirty pages, so unflushed data could stay cached.
void writeFile(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<std::uint64_t> chunk(512 * 1024);
    SplitMix64 random(seed);
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : chunk) word = random.next();
        // Cuts the last chunk to what is left: a 5 MiB file is written as 4 MiB and then 1 MiB.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() * 8, bytes - written));
        // A short write counts as a failure too, and the descriptor is closed before the throw
        // because nothing else owns it.
        if (::write(fd, chunk.data(), count) != static_cast<ssize_t>(count)) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        written += count;
    }
    ::fsync(fd);
    ::close(fd);
}

// Offset 0 with length 0 covers the whole file. The advice acts on the file's cached pages, not on
// one descriptor's, so a fresh read-only descriptor is enough. A file that cannot be opened is
// skipped.
void dropCachedPages(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Runs openssl over the files; the digests by path.
std::map<std::string, std::string> opensslDigests(const std::string& folder, const std::vector<std::string>& names) {
    // Changing into the folder first lets openssl print the names just as they were passed, so the
    // map's keys equal the relative names that main looks up.
    std::string command = "cd '" + folder + "' && openssl dgst -sha256 -r";
    for (const auto& name : names) command += " '" + name + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run openssl");
    std::map<std::string, std::string> digests;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // With -r a line is the digest, a space, and the name marked with a star. For "ab12
        // *layers/000.bin" the space is at 4, the star is removed, and the entry is layers/000.bin
        // with ab12.
        const auto space = text.find(' ');
        if (space == std::string::npos) continue;
        std::string name = text.substr(space + 1);
        if (!name.empty() && name.front() == '*') name.erase(0, 1);
        digests[name] = text.substr(0, space);
    }
    // pclose waits for the command to end, so a timed call covers the whole process. A failed cd
    // also gives a nonzero status, because && then skips openssl.
    if (::pclose(pipe) != 0) throw std::runtime_error("openssl failed");
    return digests;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << "usage: verification-pass-bench [--parent DIR] [--files N] [--file-mib M] [--runs N]\n";
        return 0;
    }
    std::string parent = "/tmp";
    std::uint64_t fileCount = 24;
    std::uint64_t fileMiB = 192;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--parent")
            parent = value;
        else if (option == "--files")
            fileCount = std::stoull(value);
        else if (option == "--file-mib")
            fileMiB = std::stoull(value);
        else if (option == "--runs")
            runs = std::stoi(value);
        else {
            std::fprintf(stderr, "verification-pass-bench: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    try {
        TemporaryFolder location("corvane-verification-bench-", parent);
        const std::string folder = location.path() + "/artifact";
        ::mkdir(folder.c_str(), 0755);
        ::mkdir((folder + "/layers").c_str(), 0755);
        std::vector<std::string> names;
        std::vector<std::string> paths;
        const std::uint64_t fileBytes = fileMiB * 1024 * 1024;
        for (std::uint64_t i = 0; i < fileCount; ++i) {
            char name[64];
            // Three digits is a minimum width: 7 becomes layers/007.bin and 1000 becomes
            // layers/1000.bin, so names stay distinct.
            std::snprintf(name, sizeof name, "layers/%03llu.bin", static_cast<unsigned long long>(i));
            names.emplace_back(name);
            paths.push_back(folder + "/" + name);
            writeFile(paths.back(), fileBytes, 0x5eed + i);
        }
        // With the defaults, 201,326,592 bytes times 24 files is 4,831,838,208 bytes. Both sides
        // divide this same total by their time.
        const std::uint64_t totalBytes = fileBytes * fileCount;

        const auto digests = opensslDigests(folder, names);
        testing::HubStandIn hub;
        std::vector<testing::StandInFile> standIn;
        ModelDescriptor descriptor;
        descriptor.id = ModelID{"bench-model"};
        descriptor.displayName = "Bench";
        descriptor.source = ModelSource::huggingFaceRepo({kRepository, kRevision});
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto file = testing::StandInFile::lfsOnDisk(names[i], paths[i]);
            // at() throws when openssl printed no line for this name, which ends the bench before
            // any timing.
            file.sha256 = digests.at(names[i]);
            file.gitBlobSHA1 = std::string(40, '0');
            standIn.push_back(file);
            ++descriptor.payloadFileCount;
            descriptor.payloadBytes += fileBytes;
        }
        hub.addRepository({kRepository, kRevision, standIn});
        ModelCatalogSnapshot catalog;
        catalog.models.push_back(descriptor);

        auto ledger = std::make_shared<MemoryLedger>();
        auto hooks = ArtifactVerifierHooks::defaults();
        // The pass needs a volume with persistent identifiers; a scratch folder may not report one.
        hooks.volumeSupportsPersistentIDs = [](const std::string&) { return std::optional<bool>(true); };
        hooks.descriptorPersistentVolumeIdentity = [](int, const std::string&) {
            return std::optional(ArtifactPersistentVolumeIdentity{"0f1e2d3c-4b5a-4968-8776-655443322110"});
        };
        // Gives the same fixed answers as the two hooks above, so both routes report one volume
        // identity.
        struct AnyVolume : ArtifactFilesystemProbes {
            std::optional<bool> descriptorSupportsPersistentIDs(int, const std::string&) const override { return true; }
            std::optional<std::string> descriptorPersistentVolumeIdentity(int, const std::string&) const override {
                return std::string("0f1e2d3c-4b5a-4968-8776-655443322110");
            }
        } anyVolume;
        // The hooks hold a plain pointer to this local. It is declared before the verifier, so it
        // is still alive when the verifier is destroyed.
        hooks.evidenceProbes = &anyVolume;
        auto tree = std::make_shared<HuggingFaceTreeClient>(std::make_shared<URLSessionTransport>(), hub.baseURL());
        ArtifactVerifier verifier(tree, catalog, ledger, std::make_shared<InMemoryVerificationCheckpointStore>(),
                                  std::make_shared<ArtifactVerificationPassCoordinator>(), hooks);

        const auto timeOpenssl = [&] {
            const auto start = MonotonicClock::nowNanoseconds();
            opensslDigests(folder, names);
            return static_cast<double>(totalBytes) / MonotonicClock::secondsSince(start);
        };
        // One verifier serves all runs, so each pass asks for fromScratch to keep an earlier
        // pass's checkpoints from shortening it.
        const auto timeOurs = [&] {
            const auto start = MonotonicClock::nowNanoseconds();
            const auto report =
                verifier.verify({folder, ArtifactIndexIdentity{}, descriptor.id}, ArtifactVerificationRequest::full(),
                                ArtifactVerificationResumption::fromScratch);
            // The rate is taken before the ledger is read, which keeps the checks below out of the
            // measured time.
            const double rate = static_cast<double>(totalBytes) / MonotonicClock::secondsSince(start);
            const auto record = ledger->stored(folder);
            // A pass that was not clean or not recorded as fully verified ends the bench, so its
            // rate is not reported.
            if (!report.isClean() || !record || record->state != ArtifactVerification::fullyVerified) {
                throw std::runtime_error("the pass did not verify the artifact");
            }
            return rate;
        };

        nlohmann::ordered_json runList = nlohmann::ordered_json::array();
        std::vector<double> oursCold, sslCold, oursWarm, sslWarm;
        for (int run = 0; run < runs; ++run) {
            nlohmann::ordered_json entry;
            // The order alternates so that neither side always goes first.
            const bool oursFirst = run % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                // In run 0 oursFirst is true, so side 0 is ours and side 1 is openssl. In run 1 it
                // is false, so side 0 is openssl and side 1 is ours.
                const bool ours = (side == 0) == oursFirst;
                // Needed for each side, since the side before has just read every file back into
                // the cache. The warm call relies on the cold one having done the same.
                dropCachedPages(paths);
                const double cold = ours ? timeOurs() : timeOpenssl();
                const double warm = ours ? timeOurs() : timeOpenssl();
                (ours ? oursCold : sslCold).push_back(cold);
                (ours ? oursWarm : sslWarm).push_back(warm);
                entry[ours ? "ours_cold_bytes_per_second" : "openssl_cold_bytes_per_second"] = cold;
                entry[ours ? "ours_warm_bytes_per_second" : "openssl_warm_bytes_per_second"] = warm;
            }
            runList.push_back(entry);
        }
        nlohmann::ordered_json out;
        const auto cpu = Sysctl::string("machdep.cpu.brand_string");
        out["cpu_model"] = cpu ? nlohmann::ordered_json(*cpu) : nlohmann::ordered_json();
        out["files"] = fileCount;
        out["total_bytes"] = totalBytes;
        out["runs"] = runList;
        // The ratio divides the two medians, so a value above 1 means the verifier was faster: 3
        // GB/s against 2 GB/s gives 1.5.
        out["median_cold"] = {{"ours_bytes_per_second", median(oursCold)},
                              {"openssl_bytes_per_second", median(sslCold)},
                              {"ratio_ours_over_openssl", median(oursCold) / median(sslCold)}};
        out["median_warm"] = {{"ours_bytes_per_second", median(oursWarm)},
                              {"openssl_bytes_per_second", median(sslWarm)},
                              {"ratio_ours_over_openssl", median(oursWarm) / median(sslWarm)}};
        std::printf("%s\n", jsonText(out, JSONTextStyle{.pretty = true, .escapeSlashes = false}).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "verification-pass-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
