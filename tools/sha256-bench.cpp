// Times every SHA-256 block-compression path this CPU can run (the dispatcher's choice among them)
// beside OpenSSL's EVP SHA-256 on the same in-memory buffer, hashed whole and in small updates as
// a download's chunks arrive. Each run times every contestant once, in an order that rotates from
// run to run; the JSON gives each run, the medians and the ratios ours / OpenSSL.
//
//   sha256-bench [--size <bytes, default 1GiB>] [--update <bytes, default 1KiB>] [--runs <n, default 5>]
//
// OpenSSL picks its own path from cpuid at load time; to compare with OpenSSL as it runs without
// the SHA extensions, mask them in its environment: OPENSSL_ia32cap=":~0x20000000" sha256-bench
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/device/Sysctl.hpp"
#include "platform/json/JSONText.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/support/Median.hpp"

namespace {

using namespace corvane;

using corvane::tools::median;

// Exits instead of throwing, so main's catch and its status 2 are bypassed. Being noreturn, it
// lets callers carry on as if the OpenSSL call had succeeded.
[[noreturn]] void openSSLFailed(const char* what) {
    std::fprintf(stderr, "sha256-bench: OpenSSL's %s failed\n", what);
    std::exit(1);
}

// OpenSSL's SHA-256 over `count` bytes in updates of `update` bytes.
SHA256::Digest openSSLDigest(const std::uint8_t* data, std::size_t count, std::size_t update) {
    // The deleter frees the context on return. A failed allocation short-circuits the test below,
    // so EVP_DigestInit_ex never sees a null context.
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) openSSLFailed("EVP_DigestInit_ex");
    // The last update is cut to what remains: 2500 bytes in updates of 1024 go in as 1024, 1024
    // and 452. An update of 0 would never advance; run() rejects it beforehand.
    for (std::size_t offset = 0; offset < count; offset += update) {
        if (EVP_DigestUpdate(context.get(), data + offset, std::min(update, count - offset)) != 1) {
            openSSLFailed("EVP_DigestUpdate");
        }
    }
    SHA256::Digest out{};
    unsigned length = 0;
    // The length check makes sure the whole digest array was written, not just a prefix of it.
    if (EVP_DigestFinal_ex(context.get(), out.data(), &length) != 1 || length != out.size()) {
        openSSLFailed("EVP_DigestFinal_ex");
    }
    return out;
}

// Ours with one implementation, in updates of `update` bytes.
SHA256::Digest ourDigest(SHA256::Implementation implementation, const std::uint8_t* data, std::size_t count,
                         std::size_t update) {
    SHA256::Hasher hasher;
    // Slices the buffer exactly as openSSLDigest does, so both sides are timed over the same
    // pattern of calls. The implementation is passed to every update and to the final step,
    // keeping one path for the whole digest.
    for (std::size_t offset = 0; offset < count; offset += update) {
        hasher.updateWith(implementation, data + offset, std::min(update, count - offset));
    }
    return hasher.finalizeWith(implementation);
}

using HashFunction = std::function<SHA256::Digest(const std::uint8_t*, std::size_t, std::size_t)>;

// The name doubles as the JSON key. The std::function's indirect call happens once per digest, not
// once per update, so it hardly weighs on the rate.
struct Contestant {
    std::string name;
    HashFunction hash;
};

struct Workload {
    std::string name;
    std::size_t update;  // bytes per update call
};

// Keeps the digest beside its rate so that run() can check the very computation that was timed.
struct Sample {
    SHA256::Digest digest;
    double gigabytesPerSecond;
};

// Set-up and finalisation are inside the timed span. The rate is in decimal gigabytes: 1 GiB
// (1,073,741,824 bytes) in 0.5 s gives about 2.147.
Sample timed(const Contestant& contestant, const std::uint8_t* data, std::size_t count, std::size_t update) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const SHA256::Digest digest = contestant.hash(data, count, update);
    const double seconds = MonotonicClock::secondsSince(start);
    return {digest, static_cast<double>(count) / 1e9 / seconds};
}

constexpr const char* usageText = "usage: sha256-bench [--size <bytes>] [--update <bytes>] [--runs <n>]\n";

int usage() {
    std::cerr << usageText;
    return 64;
}

// Returns 0 when every digest matched, 1 on a mismatch and 64 for bad arguments; exceptions pass
// to main, which returns 2.
int run(int argc, char** argv) {
    std::uint64_t size = 1ull << 30;
    std::uint64_t update = 1024;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (option == "--size") {
            size = ByteSize::parse(value);
        } else if (option == "--update") {
            update = ByteSize::parse(value);
        } else if (option == "--runs") {
            runs = std::atoi(value.c_str());
        } else {
            return usage();
        }
    }
    // Also catches non-numeric --runs text, which atoi turns into 0.
    if (size == 0 || update == 0 || runs < 1 || runs > 1000) {
        std::fprintf(stderr, "sha256-bench: --size and --update must be positive and --runs between 1 and 1000\n");
        return 64;
    }

    const AlignedBuffer buffer(static_cast<std::int64_t>(size));
    // Filling comes before any timing, so the cost of first touching the pages is not charged to
    // the first contestant.
    DeterministicContent::fill(buffer.bytes(), 0x5A5A, 0);
    const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.pointer());
    const std::size_t count = buffer.bytes().size();

    // OpenSSL must stay at index 0: the report reads its baseline from samples[w][0] and starts
    // our paths at index 1.
    std::vector<Contestant> contestants{{"openssl", openSSLDigest}};
    for (auto implementation : SHA256::availableImplementations()) {
        // The implementation is captured by value because the closure outlives this loop's
        // variable.
        contestants.push_back({std::string(SHA256::implementationName(implementation)),
                               [implementation](const std::uint8_t* bytes, std::size_t n, std::size_t step) {
                                   return ourDigest(implementation, bytes, n, step);
                               }});
    }
    const std::vector<Workload> workloads{{"whole_buffer", count},
                                          {"updates_of_" + std::to_string(update) + "_bytes", update}};

    // samples[w][c]: one rate per run.
    std::vector<std::vector<std::vector<double>>> samples(workloads.size(),
                                                          std::vector<std::vector<double>>(contestants.size()));
    // One untimed reference serves both workloads, since a SHA-256 digest does not depend on how
    // the input is split into updates.
    const SHA256::Digest expected = openSSLDigest(data, count, count);
    bool digestsMatch = true;
    nlohmann::ordered_json runList = nlohmann::ordered_json::array();
    for (int r = 0; r < runs; ++r) {
        nlohmann::ordered_json runJSON;
        for (std::size_t w = 0; w < workloads.size(); ++w) {
            nlohmann::ordered_json rates;
            // Rotate the order so that no contestant always meets the same neighbour or a warmer machine.
            for (std::size_t k = 0; k < contestants.size(); ++k) {
                // With three contestants, run 0 goes 0, 1, 2, run 1 goes 1, 2, 0 and run 2 goes 2,
                // 0, 1. Results are stored under c, not k, so the rotation never mixes up the
                // series.
                const std::size_t c = (k + static_cast<std::size_t>(r)) % contestants.size();
                const Sample sample = timed(contestants[c], data, count, workloads[w].update);
                // A mismatch sticks but does not stop the runs; the full report is still printed,
                // and the exit status becomes 1.
                digestsMatch = digestsMatch && sample.digest == expected;
                samples[w][c].push_back(sample.gigabytesPerSecond);
            }
            // A separate pass writes the keys in contestant order whatever the rotation was;
            // back() is the rate just pushed for this run.
            for (std::size_t c = 0; c < contestants.size(); ++c) rates[contestants[c].name] = samples[w][c].back();
            runJSON[workloads[w].name + "_gbps"] = rates;
        }
        runList.push_back(runJSON);
    }

    const std::string chosen(SHA256::implementationName(SHA256::activeImplementation()));
    // Recorded because this variable can change which path OpenSSL takes; it is reported as null
    // when unset.
    const char* openSSLCapabilities = std::getenv("OPENSSL_ia32cap");
    nlohmann::ordered_json report;
    report["benchmark"] = "sha256";
    report["git_revision"] = std::string(BuildInfo::gitRevision());
    const auto cpu = Sysctl::string("machdep.cpu.brand_string");
    report["cpu_model"] = cpu ? nlohmann::ordered_json(*cpu) : nlohmann::ordered_json();
    report["implementation"] = chosen;
    report["openssl_version"] = OpenSSL_version(OPENSSL_VERSION);
    report["openssl_ia32cap"] =
        openSSLCapabilities ? nlohmann::ordered_json(openSSLCapabilities) : nlohmann::ordered_json();
    report["buffer_bytes"] = size;
    report["update_bytes"] = update;
    report["run_count"] = runs;
    report["digest"] = hexString(expected);
    report["digests_match"] = digestsMatch;
    for (std::size_t w = 0; w < workloads.size(); ++w) {
        const double openSSL = median(samples[w][0]);
        nlohmann::ordered_json workload;
        workload["openssl_gbps"] = openSSL;
        nlohmann::ordered_json paths;
        for (std::size_t c = 1; c < contestants.size(); ++c) {
            const double ours = median(samples[w][c]);
            // A ratio of medians, not a median of per-run ratios: 1.8 against 2.0 gives 0.9, and
            // above 1 ours is faster.
            paths[contestants[c].name] = {{"ours_gbps", ours}, {"ratio", ours / openSSL}};
        }
        workload["paths"] = paths;
        // Relies on the active implementation being among the available ones, so that its name is
        // already a key; operator[] would otherwise insert a null.
        workload["chosen_ratio"] = paths[chosen]["ratio"];
        report[workloads[w].name] = workload;
    }
    report["runs"] = runList;
    std::puts(jsonText(report, JSONTextStyle{true, false}).c_str());
    return digestsMatch ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << usageText;
        return 0;
    }
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sha256-bench: %s\n", error.what());
        return 2;
    }
}
