// The pipelined tile source over a family's locator, as the account hears it: a small file whose
// tiles name their expert and band, a locator reading each expert's two bands as one read or as
// two, and an account that writes down what it is told. Every tile is lent once where its read
// landed, a gather's reads are read once however often they were asked for, and a gather that fails
// (a read, the products, the locator's check of a landed read) still ends in the account with
// every read given back; a refused projection reads and counts nothing, and one refused read leaves
// every projection's reads of a prefetch unqueued.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>

#include "experts/pipelined/PipelinedRoutedExpertBackend.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane {
namespace {

constexpr std::int64_t bandsPerExpert = 2;
constexpr std::size_t tileBytes = 64;
constexpr std::size_t scalesAt = 32;
constexpr std::size_t biasesAt = 33;
constexpr std::int64_t expertsInFile = 8;

// Tile (expert e, band b) at (e x 2 + b) x 64: its first code word e x 16 + b, its first scale byte
// 100 + the same, its first bias byte 50 + the same.
struct TileFile {
    TemporaryFolder folder{"corvane-tile-source-"};
    std::string path = folder.path() + "/tiles.bin";
    TileFile() {
        std::vector<std::byte> bytes(static_cast<std::size_t>(expertsInFile * bandsPerExpert) * tileBytes);
        for (std::int64_t e = 0; e < expertsInFile; ++e) {
            for (std::int64_t b = 0; b < bandsPerExpert; ++b) {
                std::byte* tile = bytes.data() + static_cast<std::size_t>(e * bandsPerExpert + b) * tileBytes;
                const auto code = static_cast<std::uint32_t>(e * 16 + b);
                std::memcpy(tile, &code, sizeof code);
                tile[scalesAt] = static_cast<std::byte>(100 + code);
                tile[biasesAt] = static_cast<std::byte>(50 + code);
            }
        }
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

// Layer 0's w1, and its w3 four experts further into the file. Experts from 8 on lie past the
// file's end. `wholeExperts`: one read per expert holding both bands, without biases; else one read
// per band, with biases. A read holding the `damaged` expert fails the locator's landing check.
class BandLocator final : public ExpertTileLocator {
public:
    explicit BandLocator(bool wholeExperts) : wholeExperts_(wholeExperts) {}
    bool serves(std::int64_t layer) const override { return layer == 0; }
    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override {
        if (layer != 0 || projection == ExpertProjection::w2) throw std::invalid_argument("not held here");
        ExpertTileFormat format;
        format.tilesPerExpert = bandsPerExpert;
        return format;
    }
    std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& pipeline) override {
        (void)tileFormat(layer, projection);
        const std::int64_t shift = projection == ExpertProjection::w3 ? 4 : 0;
        if (!file_) file_ = pipeline.openPath(path);
        std::vector<TileRead> reads;
        std::size_t position = 0;
        for (const auto& token : selection) {
            for (const std::int64_t expert : token) {
                const auto first = static_cast<std::uint64_t>((expert + shift) * bandsPerExpert) * tileBytes;
                if (wholeExperts_) {
                    reads.push_back({expert,
                                     *file_,
                                     first,
                                     2 * tileBytes,
                                     {{position, 0, 0, scalesAt}, {position, 1, tileBytes, tileBytes + scalesAt}}});
                } else {
                    for (std::int64_t b = 0; b < bandsPerExpert; ++b) {
                        reads.push_back({expert * bandsPerExpert + b,
                                         *file_,
                                         first + b * tileBytes,
                                         tileBytes,
                                         {{position, b, 0, scalesAt, biasesAt}}});
                    }
                }
                ++position;
            }
        }
        return reads;
    }
    void landed(std::int64_t, ExpertProjection, const TileRead& read, const ReadTicket&) override {
        const std::int64_t expert = wholeExperts_ ? read.key : read.key / bandsPerExpert;
        if (damaged && expert == *damaged) throw std::runtime_error("expert " + std::to_string(expert) + " is damaged");
    }
    std::string path;
    std::optional<std::int64_t> damaged;

private:
    const bool wholeExperts_;
    std::optional<ReadFileId> file_;
};

// What the account was told, in order, one word an event.
struct WrittenAccount final : PipelinedTileAccount {
    std::vector<std::string> events;
    std::uint64_t usedBytes = 0;
    void lent(std::uint64_t) override { events.push_back("lent"); }
    void gatherBegins(std::int64_t) override { events.push_back("begins"); }
    void gatherEnds(std::int64_t) override { events.push_back("ends"); }
    void readsTaken(const std::vector<ReadTicket>& tickets) override {
        events.push_back("taken " + std::to_string(tickets.size()));
    }
    void readUsed(const ReadTicket& ticket) override { usedBytes += ticket.request().length; }
    void computed(std::uint64_t, bool succeeded) override { events.push_back(succeeded ? "computed" : "threw"); }
    void readFailed() override { events.push_back("read failed"); }
};

testing::ReadScript reversedReads() {
    testing::ReadScript script;
    script.order = testing::ReadScript::Order::reversed;
    return script;
}

struct Source {
    TileFile file;
    std::shared_ptr<ReadPipeline> pipeline;
    std::shared_ptr<BandLocator> locator;
    std::shared_ptr<WrittenAccount> account = std::make_shared<WrittenAccount>();
    std::unique_ptr<PipelinedRoutedExpertBackend> backend;
    bool wholeExperts;
    // Reads land in the script's order (reversed by default).
    explicit Source(bool wholeExperts, testing::ReadScript script = reversedReads())
        : locator(std::make_shared<BandLocator>(wholeExperts)), wholeExperts(wholeExperts) {
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 1 << 20;
        configuration.queueDepth = 4;
        pipeline = std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script));
        locator->path = file.path;
        PipelinedRoutedExpertBackend::Configuration reading;
        reading.tilesPerDispatch = 64;
        backend = std::make_unique<PipelinedRoutedExpertBackend>(pipeline, locator, reading, account);
    }
    // The (position, band) of every tile lent, checked against the bytes it points at.
    std::set<std::pair<std::size_t, std::int64_t>> lend(const std::vector<std::int64_t>& experts,
                                                        bool throwInProducts = false) {
        std::set<std::pair<std::size_t, std::int64_t>> lent;
        backend->forEachLandedGroup(0, ExpertProjection::w1, experts, [&](std::span<const LandedTile> group) {
            for (const LandedTile& tile : group) {
                const auto code = static_cast<std::uint32_t>(experts[tile.expert] * 16 + tile.band);
                EXPECT_EQ(*tile.codes, code);
                EXPECT_EQ(*tile.scales, static_cast<std::uint8_t>(100 + code));
                if (wholeExperts) {
                    EXPECT_EQ(tile.biases, nullptr);
                } else {
                    ASSERT_NE(tile.biases, nullptr);
                    EXPECT_EQ(*tile.biases, static_cast<std::uint8_t>(50 + code));
                }
                EXPECT_TRUE(lent.insert({tile.expert, tile.band}).second);
            }
            if (throwInProducts) throw std::runtime_error("the products broke");
        });
        return lent;
    }
};

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

class PipelinedTileSource : public ::testing::TestWithParam<bool> {};

TEST_P(PipelinedTileSource, LendsEveryBandOnceWhereItsReadLandedAndReadsAPrefetchedExpertOnce) {
    Source source(GetParam());
    const std::uint64_t readsPerExpert = GetParam() ? 1 : bandsPerExpert;
    source.backend->prefetchTiles(0, {ExpertProjection::w1}, {5, 2});
    EXPECT_EQ(source.pipeline->counters().requests(), 2 * readsPerExpert);
    const auto lent = source.lend({2, 7, 5});
    EXPECT_EQ(lent, (std::set<std::pair<std::size_t, std::int64_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
    // Only expert 7 was read by the gather.
    EXPECT_EQ(source.pipeline->counters().requests(), 3 * readsPerExpert);
    EXPECT_EQ(source.account->usedBytes, 3 * bandsPerExpert * tileBytes);
    ASSERT_GE(source.account->events.size(), 5u);
    EXPECT_EQ(source.account->events.front(), "begins");
    EXPECT_EQ(source.account->events[1], "taken " + std::to_string(3 * readsPerExpert));
    EXPECT_EQ(source.account->events[source.account->events.size() - 2], "ends");
    EXPECT_EQ(source.account->events.back(), "lent");
    EXPECT_EQ(source.pipeline->counters().heldBytes, 0);
    EXPECT_EQ(source.backend->heldTileCount(), 0);
}

// A gather that fails: the account hears its end (and a read that failed at the device), no read
// is left held.
struct Failure {
    const char* name;
    std::vector<std::int64_t> experts;
    bool throwInProducts;
    std::map<std::uint64_t, int> deviceFailures;  // start index -> errno
    const char* message;
    std::vector<std::string> lastEvents;
    std::optional<std::int64_t> damaged = std::nullopt;
};
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class PipelinedTileSourceFailures : public ::testing::TestWithParam<std::tuple<bool, Failure>> {};

TEST_P(PipelinedTileSourceFailures, EndTheGatherInTheAccountAndGiveEveryReadBack) {
    const auto& [wholeExperts, failure] = GetParam();
    testing::ReadScript script = reversedReads();
    script.failures = failure.deviceFailures;
    Source source(wholeExperts, script);
    source.locator->damaged = failure.damaged;
    const std::string message = messageOf([&] { (void)source.lend(failure.experts, failure.throwInProducts); });
    EXPECT_NE(message.find(failure.message), std::string::npos) << message;
    const auto& events = source.account->events;
    ASSERT_GE(events.size(), failure.lastEvents.size());
    EXPECT_EQ(
        std::vector<std::string>(events.end() - static_cast<std::ptrdiff_t>(failure.lastEvents.size()), events.end()),
        failure.lastEvents);
    const ReadPipelineCounters reads = source.pipeline->counters();
    EXPECT_EQ(reads.heldBytes, 0);
    EXPECT_EQ(source.backend->heldTileCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Locators, PipelinedTileSourceFailures,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(Failure{"Products", {1, 3}, true, {}, "the products broke", {"threw", "ends", "lent"}},
                          Failure{"DeviceFails", {1, 3}, false, {{1, EIO}}, "", {"read failed", "ends", "lent"}},
                          // Refused at submission: nothing was taken.
                          Failure{"ReadPastTheEnd",
                                  {1, 9},
                                  false,
                                  {},
                                  "the read runs past the file's end",
                                  {"begins", "ends", "lent"}},
                          // Refused by the locator as it landed: no products ran on it.
                          Failure{"DamagedAsItLands", {1, 3}, false, {}, "expert 3 is damaged", {"ends", "lent"}, 3})),
    [](const auto& info) {
        return std::string(std::get<1>(info.param).name) + (std::get<0>(info.param) ? "WholeExperts" : "Bands");
    });

TEST_P(PipelinedTileSource, ARefusedProjectionReadsAndCountsNothing) {
    Source source(GetParam());
    EXPECT_EQ(messageOf([&] {
                  source.backend->forEachLandedGroup(0, ExpertProjection::w2, {1}, [](std::span<const LandedTile>) {});
              }),
              "not held here");
    EXPECT_EQ(source.account->events, std::vector<std::string>{"lent"});
    EXPECT_EQ(source.pipeline->counters().requests(), 0u);
    EXPECT_EQ(source.backend->counts(), PipelinedRoutedExpertBackend::Counts{});
    // Not over containers: the containers' lookup refuses.
    EXPECT_EQ(messageOf([&] { (void)source.backend->containers(0); }),
              "config.json cannot be used as a tiny-K3 configuration: layer 0 has no expert containers here");
}

TEST_P(PipelinedTileSource, OneRefusedReadLeavesEveryProjectionOfAPrefetchUnqueued) {
    Source source(GetParam());
    // Expert 5's w1 lies in the file, its w3 past the end.
    EXPECT_NE(messageOf([&] {
                  source.backend->prefetchTiles(0, {ExpertProjection::w3, ExpertProjection::w1}, {5});
              }).find("the read runs past the file's end"),
              std::string::npos);
    EXPECT_EQ(source.pipeline->counters().requests(), 0u);
    EXPECT_EQ(source.backend->heldTileCount(), 0);
    // Both projections in the file: each read once, and w1's lent.
    source.backend->prefetchTiles(0, {ExpertProjection::w3, ExpertProjection::w1}, {2});
    EXPECT_EQ(source.backend->heldTileCount(), GetParam() ? 2 : 2 * bandsPerExpert);
    EXPECT_EQ(source.lend({2}).size(), static_cast<std::size_t>(bandsPerExpert));
    EXPECT_EQ(source.backend->heldTileCount(), GetParam() ? 1 : bandsPerExpert);
}

// Layer 0's w1 with every band's codes in one read and its scales in the next (the second half of
// the band), without biases; its w3 kept in memory, lent without a
// read. `strayScales`: a tile names a scales read past the gather's reads.
class SplitLocator final : public ExpertTileLocator {
public:
    bool serves(std::int64_t layer) const override { return layer == 0; }
    ExpertTileFormat tileFormat(std::int64_t, ExpertProjection) const override {
        ExpertTileFormat format;
        format.tilesPerExpert = bandsPerExpert;
        return format;
    }
    std::vector<TileRead> reads(std::int64_t, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& pipeline) override {
        if (projection == ExpertProjection::w3) return {};
        if (!file_) file_ = pipeline.openPath(path);
        std::vector<TileRead> reads;
        std::size_t position = 0;
        for (const auto& token : selection) {
            for (const std::int64_t expert : token) {
                for (std::int64_t b = 0; b < bandsPerExpert; ++b) {
                    const auto tile = static_cast<std::uint64_t>(expert * bandsPerExpert + b) * tileBytes;
                    const std::size_t scalesRead = strayScales ? 999 : reads.size() + 1;
                    reads.push_back({2 * static_cast<std::int64_t>(tile), *file_, tile, scalesAt, {}});
                    reads.back().tiles.push_back({position, b, 0, 0, std::nullopt, scalesRead});
                    reads.push_back(
                        {2 * static_cast<std::int64_t>(tile) + 1, *file_, tile + scalesAt, tileBytes - scalesAt, {}});
                }
                ++position;
            }
        }
        return reads;
    }
    ResidentTiles residentTiles(std::int64_t, ExpertProjection projection, const ExpertSelection& selection) override {
        if (projection != ExpertProjection::w3) return {};
        // Each band a tile of its own in memory, made as the file's (expert + 4)'s.
        auto bytes = std::make_shared<std::vector<std::byte>>();
        std::size_t count = 0;
        for (const auto& token : selection) count += token.size();
        bytes->resize(count * bandsPerExpert * tileBytes);
        ResidentTiles resident;
        std::size_t position = 0;
        for (const auto& token : selection) {
            for (const std::int64_t expert : token) {
                for (std::int64_t b = 0; b < bandsPerExpert; ++b) {
                    std::byte* tile =
                        bytes->data() + (position * bandsPerExpert + static_cast<std::size_t>(b)) * tileBytes;
                    const auto code = static_cast<std::uint32_t>((expert + 4) * 16 + b);
                    std::memcpy(tile, &code, sizeof code);
                    tile[scalesAt] = static_cast<std::byte>(100 + code);
                    tile[biasesAt] = static_cast<std::byte>(50 + code);
                    resident.tiles.push_back({position, b, reinterpret_cast<const std::uint32_t*>(tile),
                                              reinterpret_cast<const std::uint8_t*>(tile + scalesAt),
                                              reinterpret_cast<const std::uint8_t*>(tile + biasesAt)});
                }
                ++position;
            }
        }
        holder = bytes;
        resident.holder = std::move(bytes);
        return resident;
    }
    std::string path;
    bool strayScales = false;
    std::weak_ptr<const void> holder;

private:
    std::optional<ReadFileId> file_;
};

// Every band's codes and scales from their own reads, however the reads land and however many go
// to a dispatch; each band lent once, both its reads given back after its products.
class SplitTileSource : public ::testing::TestWithParam<std::tuple<testing::ReadScript::Order, std::int64_t>> {};

TEST_P(SplitTileSource, LendsABandOnceBothItsReadsLandedAndKeepsTheFirstUntilThen) {
    const auto& [order, perDispatch] = GetParam();
    TileFile file;
    testing::ReadScript script;
    script.order = order;
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 1 << 20;
    configuration.queueDepth = 4;
    auto pipeline =
        std::make_shared<ReadPipeline>(configuration, std::make_unique<testing::ScriptedReadDevice>(script));
    auto locator = std::make_shared<SplitLocator>();
    locator->path = file.path;
    auto account = std::make_shared<WrittenAccount>();
    PipelinedRoutedExpertBackend::Configuration reading;
    reading.tilesPerDispatch = perDispatch;
    reading.leastGroup = 1;
    PipelinedRoutedExpertBackend backend(pipeline, locator, reading, account);
    const std::vector<std::int64_t> experts = {6, 1, 3};
    for (const ExpertProjection projection : {ExpertProjection::w1, ExpertProjection::w3}) {
        const std::int64_t shift = projection == ExpertProjection::w3 ? 4 : 0;
        std::set<std::pair<std::size_t, std::int64_t>> lent;
        backend.forEachLandedGroup(0, projection, experts, [&](std::span<const LandedTile> group) {
            for (const LandedTile& tile : group) {
                const auto code = static_cast<std::uint32_t>((experts[tile.expert] + shift) * 16 + tile.band);
                EXPECT_EQ(*tile.codes, code);
                EXPECT_EQ(*tile.scales, static_cast<std::uint8_t>(100 + code));
                if (projection == ExpertProjection::w1) {
                    EXPECT_EQ(tile.biases, nullptr);
                } else {
                    ASSERT_NE(tile.biases, nullptr);
                    EXPECT_EQ(*tile.biases, static_cast<std::uint8_t>(50 + code));
                }
                EXPECT_TRUE(lent.insert({tile.expert, tile.band}).second);
            }
        });
        EXPECT_EQ(lent.size(), experts.size() * bandsPerExpert);
        EXPECT_EQ(pipeline->counters().heldBytes, 0);
    }
    // w1's two reads a band, w3 none; the memory of w3's tiles not kept past their lending.
    EXPECT_EQ(pipeline->counters().requests(), experts.size() * bandsPerExpert * 2);
    EXPECT_EQ(account->usedBytes, experts.size() * bandsPerExpert * tileBytes);
    EXPECT_TRUE(locator->holder.expired());
    EXPECT_EQ(backend.heldTileCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Orders, SplitTileSource,
                         ::testing::Combine(::testing::Values(testing::ReadScript::Order::asStarted,
                                                              testing::ReadScript::Order::reversed,
                                                              testing::ReadScript::Order::interleaved),
                                            ::testing::Values(1, 64)),
                         [](const auto& info) {
                             testing::ReadScript script;
                             script.order = std::get<0>(info.param);
                             return script.name() + "By" + std::to_string(std::get<1>(info.param));
                         });

TEST(SplitTileSource, ScalesInNoReadOfTheGatherAreRefusedBeforeAnythingIsRead) {
    TileFile file;
    ReadPipelineConfiguration configuration;
    configuration.arenaBytes = 1 << 20;
    auto pipeline = std::make_shared<ReadPipeline>(
        configuration, std::make_unique<testing::ScriptedReadDevice>(testing::ReadScript{}));
    auto locator = std::make_shared<SplitLocator>();
    locator->path = file.path;
    locator->strayScales = true;
    PipelinedRoutedExpertBackend backend(pipeline, locator, {}, nullptr);
    EXPECT_NE(messageOf([&] {
                  backend.forEachLandedGroup(0, ExpertProjection::w1, {2}, [](std::span<const LandedTile>) {});
              }).find("an expert tile's scales lie in no read"),
              std::string::npos);
    EXPECT_EQ(pipeline->counters().requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Locators, PipelinedTileSource, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WholeExperts" : "Bands"; });

}  // namespace
}  // namespace corvane
