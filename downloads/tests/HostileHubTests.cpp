// Whole-file transfers from a hub that misbehaves over several requests: a body cut off and resumed,
// a commit that changes between ranges, redirects to another origin (no token there; a wrong commit
// on that final hop does not count), a redirect loop, a trickled, stalled or held body, and a
// pause that returns while the hub holds the body. The fixture's invariants are checked after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "downloads/testing/HubJobFixture.hpp"
#include "downloads/transfer/FileTransfer.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandInResolveFault;

constexpr std::uint64_t kHostileMiB = 1'048'576;
const std::string kHostilePath = "m/h.bin";

// The URLs of the file at the hub and at a second origin serving the same repository.
struct HostileOrigins {
    std::string self;
    std::string other;
};

struct HostileHubCase {
    std::string name;
    std::uint64_t size;
    // The hub's fault on the file's n-th request (from 1).
    std::function<std::optional<StandInResolveFault>(std::size_t attempt, const HostileOrigins&)> hub;
    // The second origin's fault.
    std::function<std::optional<StandInResolveFault>(std::size_t attempt)> other;
    // The error kind the file ends with; absent: it arrives.
    std::optional<std::string> errorKind;
    // The part file's length after a failure.
    std::uint64_t partBytes;
    std::size_t hubRequests;
    std::size_t otherRequests;
    std::uint64_t networkBytes;
    std::vector<double> sleepSeconds;
};

void PrintTo(const HostileHubCase& c, std::ostream* os) { *os << c.name; }

class HostileHubs : public HubJobFixture, public ::testing::WithParamInterface<HostileHubCase> {
public:
    std::optional<DownloadError> transfer(const DownloadJobID& job) {
        return transferFile(*manager, job, plan.files.front(), CancellationToken(), seams());
    }
    // The second origin serves what the hub serves.
    void mirror() {
        testing::StandInRepository repository{"owner/name", kStandInRevision, {}};
        for (const auto& [path, bytes] : contents) repository.files.push_back(testing::StandInFile::lfs(path, bytes));
        secondOrigin.addRepository(repository);
    }
    testing::HubStandIn secondOrigin;
};

TEST_P(HostileHubs, EndInTheirErrorOrArriveWhole) {
    const auto& c = GetParam();
    hubToken = "secret";
    const auto job = startJob({{kHostilePath, c.size}});
    mirror();
    const HostileOrigins origins{standIn.resolveURL("owner/name", kHostilePath).text(),
                                 secondOrigin.resolveURL("owner/name", kHostilePath).text()};
    if (c.hub) {
        standIn.setResolveScript(
            "owner/name", [&c, origins](const std::string&, std::size_t attempt) { return c.hub(attempt, origins); });
    }
    if (c.other) {
        secondOrigin.setResolveScript("owner/name",
                                      [&c](const std::string&, std::size_t attempt) { return c.other(attempt); });
    }
    const auto error = transfer(job);
    const auto final = destination() + "/" + kHostilePath;
    if (c.errorKind) {
        ASSERT_TRUE(error) << "arrived";
        EXPECT_EQ(error->kind(), *c.errorKind) << error->what();
        EXPECT_FALSE(fs::exists(final));
        const auto part = final + ".corvane-part";
        EXPECT_EQ(fs::exists(part) ? fs::file_size(part) : 0u, c.partBytes);
    } else {
        ASSERT_FALSE(error) << error->what();
        EXPECT_EQ(readAll(final), contents[kHostilePath]);
    }
    EXPECT_EQ(standIn.resolveCount("owner/name", kHostilePath), c.hubRequests);
    EXPECT_EQ(secondOrigin.resolveCount("owner/name", kHostilePath), c.otherRequests);
    EXPECT_EQ(manager->jobView(job)->counters->read().network, c.networkBytes);
    std::vector<double> seconds;
    for (auto sleep : sleeps) seconds.push_back(std::chrono::duration<double>(sleep).count());
    EXPECT_EQ(seconds, c.sleepSeconds);
    // The token never leaves the hub's origin.
    for (const auto& request : standIn.requests()) EXPECT_EQ(request.header("authorization"), "Bearer secret");
    for (const auto& request : secondOrigin.requests()) EXPECT_FALSE(request.header("authorization"));
}

StandInResolveFault cutAfter(std::uint64_t bytes) {
    StandInResolveFault fault;
    fault.cutAfter = bytes;
    return fault;
}

StandInResolveFault redirectTo(const std::string& url) {
    StandInResolveFault fault;
    fault.redirectTo = url;
    return fault;
}

StandInResolveFault servedCommit(const std::string& commit) {
    StandInResolveFault fault;
    fault.commit = commit;
    return fault;
}

const std::uint64_t kTwoAndAHalf = 5 * kHostileMiB / 2;

INSTANTIATE_TEST_SUITE_P(
    HostileHub, HostileHubs,
    ::testing::Values(
        // Closed (FIN) after 300,000 bytes: those bytes stay, the rest comes from there, nothing twice.
        HostileHubCase{"aBodyCutOffResumesFromItsAdmittedBytes",
                       kTwoAndAHalf,
                       [](std::size_t attempt, const HostileOrigins&) -> std::optional<StandInResolveFault> {
                           if (attempt == 1) return cutAfter(300'000);
                           return std::nullopt;
                       },
                       {},
                       std::nullopt,
                       0,
                       4,
                       0,
                       kTwoAndAHalf,
                       {2.0}},
        HostileHubCase{"aCommitChangingBetweenRangesKeepsTheFirstRange",
                       kTwoAndAHalf,
                       [](std::size_t attempt, const HostileOrigins&) -> std::optional<StandInResolveFault> {
                           if (attempt >= 2) return servedCommit(std::string(40, 'd'));
                           return std::nullopt;
                       },
                       {},
                       "revisionMoved",
                       kHostileMiB,
                       2,
                       0,
                       kHostileMiB,
                       {}},
        HostileHubCase{
            "aRedirectToAnotherOriginWhoseFinalCommitIsWrong",
            kTwoAndAHalf,
            [](std::size_t, const HostileOrigins& origins) -> std::optional<StandInResolveFault> {
                return redirectTo(origins.other);
            },
            [](std::size_t) -> std::optional<StandInResolveFault> { return servedCommit(std::string(40, 'e')); },
            std::nullopt,
            0,
            3,
            3,
            kTwoAndAHalf,
            {}},
        // Eleven hops per request (ten redirects followed), four attempts.
        HostileHubCase{"aRedirectLoopRunsOutOfAttempts",
                       1000,
                       [](std::size_t, const HostileOrigins& origins) -> std::optional<StandInResolveFault> {
                           return redirectTo(origins.self);
                       },
                       {},
                       "interrupted",
                       0,
                       4 * 11,
                       0,
                       0,
                       {2.0, 4.0, 8.0}},
        HostileHubCase{"aTrickledBodyArrives",
                       200'000,
                       [](std::size_t, const HostileOrigins&) -> std::optional<StandInResolveFault> {
                           StandInResolveFault fault;
                           fault.tricklePiece = 16'384;
                           fault.trickleInterval = 5ms;
                           return fault;
                       },
                       {},
                       std::nullopt,
                       0,
                       1,
                       0,
                       200'000,
                       {}},
        // Silent after 50,000 bytes until the idle timeout; the next request takes it from there.
        HostileHubCase{"aStalledBodyIsGivenUpAndResumed",
                       200'000,
                       [](std::size_t attempt, const HostileOrigins&) -> std::optional<StandInResolveFault> {
                           if (attempt != 1) return std::nullopt;
                           StandInResolveFault fault;
                           fault.holdAfter = 50'000;
                           return fault;
                       },
                       {},
                       std::nullopt,
                       0,
                       2,
                       0,
                       200'000,
                       {2.0}}),
    [](const auto& info) { return info.param.name; });

class HeldBodies : public HubJobFixture {};

TEST_F(HeldBodies, APauseReturnsWhileTheHubHoldsTheBodyAndKeepsWhatArrived) {
    const auto job = startJob({{kHostilePath, 300'000}});
    standIn.setResolveScript("owner/name", [](const std::string&, std::size_t) {
        StandInResolveFault fault;
        fault.holdAfter = 120'000;
        return std::optional(fault);
    });
    std::optional<std::optional<DownloadError>> outcome;
    std::thread transfer(
        [&] { outcome = transferFile(*manager, job, plan.files.front(), CancellationToken(), seams()); });
    while (standIn.heldBodies() == 0) std::this_thread::sleep_for(5ms);
    // Let the bytes sent before the hold reach the part file.
    std::this_thread::sleep_for(200ms);
    manager->jobView(job)->control->setPaused(true);
    transfer.join();
    EXPECT_EQ(standIn.heldBodies(), 1u) << "returned while the body is still held";
    standIn.releaseHeldBodies();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome) << (*outcome)->what();
    EXPECT_EQ(stateOf(job, kHostilePath), (FileState{FileState::Partial{120'000}}));
    EXPECT_EQ(fs::file_size(destination() + "/" + kHostilePath + ".corvane-part"), 120'000u);
}

}  // namespace
}  // namespace corvane
