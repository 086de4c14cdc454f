// Times our SHA-256 (its accelerated path where the CPU has one) against OpenSSL's EVP SHA-256 on
// the same in-memory buffer, alternating the two over several runs, and prints JSON with each
// run, the medians and the ratio ours / OpenSSL.
//
//   sha256-bench [--size <bytes, default 1GiB>] [--runs <n, default 5>]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/json/JSONText.hpp"
#include "storage/content/DeterministicContent.hpp"
#include "storage/core/AlignedBuffer.hpp"
#include "storage/core/BuildInfo.hpp"
#include "storage/core/ByteSize.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "storage/hashing/SHA256.hpp"

namespace {

using namespace corvane;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

SHA256::Digest openSSLDigest(const void* data, std::size_t count) {
    SHA256::Digest out{};
    unsigned length = 0;
    if (EVP_Digest(data, count, out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size()) {
        std::fprintf(stderr, "sha256-bench: OpenSSL's EVP_Digest failed\n");
        std::exit(1);
    }
    return out;
}

struct Timed {
    SHA256::Digest digest;
    double gigabytesPerSecond;
};

template <typename Hash>
Timed timed(std::size_t bytes, Hash&& hash) {
    const std::uint64_t start = MonotonicClock::nowNanoseconds();
    const SHA256::Digest digest = hash();
    const double seconds = MonotonicClock::secondsSince(start);
    return {digest, static_cast<double>(bytes) / 1e9 / seconds};
}

int run(int argc, char** argv) {
    std::uint64_t size = 1ull << 30;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if ((option == "--size" || option == "--runs") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (option == "--size") {
                size = ByteSize::parse(value);
            } else {
                runs = std::atoi(value.c_str());
            }
        } else {
            std::fprintf(stderr, "usage: sha256-bench [--size <bytes>] [--runs <n>]\n");
            return 64;
        }
    }
    if (size == 0 || runs < 1 || runs > 1000) {
        std::fprintf(stderr, "sha256-bench: --size must be positive and --runs between 1 and 1000\n");
        return 64;
    }

    const AlignedBuffer buffer(static_cast<std::int64_t>(size));
    DeterministicContent::fill(buffer.bytes(), 0x5A5A, 0);
    const auto* data = buffer.pointer();
    const std::size_t count = buffer.bytes().size();

    nlohmann::ordered_json runList = nlohmann::ordered_json::array();
    std::vector<double> ours, theirs;
    bool digestsMatch = true;
    for (int r = 0; r < runs; ++r) {
        // Alternate which goes first so that neither always meets a warmer machine.
        Timed a{}, b{};
        if (r % 2 == 0) {
            a = timed(count, [&] { return SHA256::digest(data, count); });
            b = timed(count, [&] { return openSSLDigest(data, count); });
        } else {
            b = timed(count, [&] { return openSSLDigest(data, count); });
            a = timed(count, [&] { return SHA256::digest(data, count); });
        }
        digestsMatch = digestsMatch && a.digest == b.digest;
        ours.push_back(a.gigabytesPerSecond);
        theirs.push_back(b.gigabytesPerSecond);
        runList.push_back({{"ours_gbps", a.gigabytesPerSecond},
                           {"openssl_gbps", b.gigabytesPerSecond},
                           {"ratio", a.gigabytesPerSecond / b.gigabytesPerSecond}});
    }

    const double oursMedian = median(ours);
    const double theirsMedian = median(theirs);
    nlohmann::ordered_json report;
    report["benchmark"] = "sha256";
    report["git_revision"] = std::string(BuildInfo::gitRevision());
    report["buffer_bytes"] = size;
    report["implementation"] = std::string(SHA256::implementationName(SHA256::activeImplementation()));
    report["openssl_version"] = OpenSSL_version(OPENSSL_VERSION);
    report["digest"] = hexString(SHA256::digest(data, count));
    report["digests_match"] = digestsMatch;
    report["ours_gbps"] = oursMedian;
    report["openssl_gbps"] = theirsMedian;
    report["ratio"] = oursMedian / theirsMedian;
    report["runs"] = runList;
    std::puts(jsonText(report, JSONTextStyle{true, false}).c_str());
    return digestsMatch ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sha256-bench: %s\n", error.what());
        return 2;
    }
}
