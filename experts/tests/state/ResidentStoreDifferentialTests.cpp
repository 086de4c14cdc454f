// The resident store beside the file store of the same configuration, driven by one seeded
// sequence of appends, commits, truncations, snapshots and restores: after every step both hold
// the same positions and commit point, the resident store's records encode to the file store's
// bytes, and every row either holds (partial records included) is the one last appended there.
#include <gtest/gtest.h>

#include "experts/state/SequenceArrayCodec.hpp"
#include "experts/tests/state/ResidentStoreTestSupport.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"

#include <optional>
#include <random>
#include <sstream>

namespace corvane {
namespace {

// Stream "a": one position a record, float32 [4] and int32 [2]; "b": four positions and two rows
// a record, uint8 [3]; "c": one position and four rows a record, bfloat16 [2] and int64 [1].
SequenceStoreConfiguration threeStreams() {
    // The three shapes differ on purpose in how positions map to records: in "a" and "c" one
    // position completes a record, while "b" needs four, so "b" alone can be left with a partial
    // record.
    return SequenceStoreConfiguration(
        {{"model", "m1"}},
        {sequence_test::stream("a", 1, 1,
                               {SequenceComponent("k", "float32", {4}), SequenceComponent("v", "int32", {2})}),
         sequence_test::stream("b", 4, 2, {SequenceComponent("g", "uint8", {3})}),
         sequence_test::stream("c", 1, 4,
                               {SequenceComponent("h", "bfloat16", {2}), SequenceComponent("i", "int64", {1})})});
}

// The rows each component of each stream holds, as bytes per row: what both stores must give.
struct HostModel {
    // Rows of a partial record are kept here too, so this is a superset of what the file store is
    // given. Each row is held in the component's own element type, as the appended array's bytes.
    std::vector<std::vector<std::vector<SequenceBytes>>> rows;  // stream, component, row
    // Kept apart from the rows because they cannot give it back: "b" has two rows for four
    // positions, so some positions add no row to it.
    std::int64_t positions = 0;
};

// Applies each operation to both stores and to a plain host copy, which serves as the third
// witness: a mistake the two stores share still shows against the host rows. Every mutation must
// reach all three before check() runs.
class DifferentialRun {
public:
    explicit DifferentialRun(std::uint32_t seed)
        : random_(seed),
          configuration_(threeStreams()),
          resident_(configuration_, 4, SequenceStateRegistry::standard()),
          files_(SequenceStateFileStore::create(folder_.file("state"), configuration_,
                                                SequenceStateRegistry::standard(), {4, 16, 1 << 16})) {
        // Sized once for every stream and component, since append() and truncate() index these
        // levels directly and only the row lists grow or shrink.
        host_.rows.resize(configuration_.streams().size());
        for (std::size_t s = 0; s < host_.rows.size(); ++s) {
            host_.rows[s].resize(configuration_.streams()[s].geometry().components().size());
        }
    }

    // Adds count positions, zero included, to every stream. The resident store receives just the
    // new rows; the file store receives the whole records that this append completes, whose first
    // rows may come from earlier appends.
    void append(std::int64_t count) {
        std::map<std::string, std::vector<tensor::array>> resident;
        std::map<std::string, SequenceBytes> records;
        const std::int64_t after = host_.positions + count;
        for (std::size_t s = 0; s < configuration_.streams().size(); ++s) {
            const auto& stream = configuration_.streams()[s];
            const auto& geometry = stream.geometry();
            const std::int64_t from = geometry.rowCount(host_.positions);
            // A difference of two totals, not rowCount(count), so that an append starting in the
            // middle of a record adds the rows still due at that point.
            const std::int64_t rows = geometry.rowCount(after) - from;
            std::vector<tensor::array> arrays;
            for (std::size_t c = 0; c < geometry.components().size(); ++c) {
                const auto array = resident_test::countingRows(
                    geometry.components()[c], rows, std::uniform_int_distribution<std::int32_t>(-99, 99)(random_));
                // Read back from the array after its conversion to the component's type, so the
                // host holds the stored bits and not the int32 values they were counted in.
                const SequenceBytes bytes = arrayElementBytes(array);
                const auto rowBytes = static_cast<std::size_t>(geometry.components()[c].rowBytes());
                for (std::int64_t r = 0; r < rows; ++r) {
                    // Cuts one row out of the packed array: for "g", with three bytes a row, row 1
                    // is bytes 3 up to 6.
                    host_.rows[s][c].emplace_back(bytes.begin() + r * rowBytes, bytes.begin() + (r + 1) * rowBytes);
                }
                arrays.push_back(array);
            }
            // A stream that gains no rows is either passed with empty arrays or left out, at
            // random, so both forms are exercised. The extra draw is taken only when rows is zero.
            if (rows > 0 || random_() % 2 == 0) resident.emplace(stream.name(), arrays);
            const std::int64_t p = geometry.positionsPerRecord();
            // Both divisions round down, leaving out an unfinished record. For "b", going from 3
            // to 9 positions gives records [0, 2); going from 1 to 3 gives none. The host rows
            // must already include this append, as the loop above ensures.
            records.emplace(stream.name(), hostRecords(s, host_.positions / p, after / p));
        }
        resident_.append(count, resident);
        files_->append(count, records);
        // Moved last, because the row start and the first record of each stream are worked out
        // from the old position.
        host_.positions = after;
    }

    void commit() {
        resident_.commit();
        files_->commit();
    }

    // Expects target between zero and the current position, so the resize below only drops rows
    // from the end. A cut inside a record keeps its earlier rows: "b" cut from 8 to 6 then
    // extended by 2 hands record 1 to the file store again, rebuilt from kept and new rows.
    void truncate(std::int64_t target) {
        resident_.truncate(target);
        files_->truncate(target);
        for (std::size_t s = 0; s < host_.rows.size(); ++s) {
            const std::int64_t rows = configuration_.streams()[s].geometry().rowCount(target);
            for (auto& component : host_.rows[s]) component.resize(static_cast<std::size_t>(rows));
        }
        host_.positions = target;
    }

    // Commits first, so the snapshots cover every position appended so far. One snapshot is held
    // at a time, and a new one replaces the last.
    void snapshot() {
        commit();
        saved_ = Saved{resident_.snapshot(), files_->snapshot(), host_};
    }

    // Restores both when the file store can return to the snapshot (it refuses once the
    // committed records it covered have changed); the resident store has no such limit.
    bool restore() {
        if (!saved_) return false;
        try {
            // The file store goes first because it may refuse; the resident store and the host are
            // then still untouched and the run goes on from the present state. Other exception
            // types are let through and fail the test.
            files_->restore(saved_->files);
        } catch (const SequenceStateError&) {
            return false;
        }
        resident_.restore(saved_->resident);
        // Copied, not moved, so the same snapshot can be restored again later in the run.
        host_ = saved_->host;
        return true;
    }

    // The ASSERT lines leave only this function, so the caller has to look for a failure itself.
    // They guard the position and row counts that the later reads and host indexing depend on.
    void check(const std::string& step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(resident_.positions(), files_->positions());
        ASSERT_EQ(resident_.committedPositions(), files_->committedPositions());
        ASSERT_EQ(resident_.positions(), host_.positions);
        const RawSequenceArrayCodec codec;
        for (std::size_t s = 0; s < configuration_.streams().size(); ++s) {
            const auto& stream = configuration_.streams()[s];
            const auto& geometry = stream.geometry();
            const std::int64_t complete = host_.positions / geometry.positionsPerRecord();
            // With no complete record the ranges are left empty instead of holding {0, 0}. At 10
            // positions "b" has two complete records, and the two positions over are covered by
            // the row comparison below.
            const SequenceRecordRanges all =
                complete > 0 ? SequenceRecordRanges({{0, complete}}) : SequenceRecordRanges();
            const SequenceBytes fileBytes = files_->read(stream.name(), all);
            EXPECT_EQ(codec.encode(resident_.read(stream.name(), all), complete, geometry), fileBytes) << stream.name();
            EXPECT_EQ(fileBytes, hostRecords(s, 0, complete)) << stream.name();

            const std::int64_t held = geometry.rowCount(host_.positions);
            ASSERT_EQ(resident_.heldRows(stream.name()), held);
            const auto rows = resident_.rows(stream.name(), 0, held);
            for (std::size_t c = 0; c < rows.size(); ++c) {
                SequenceBytes expected;
                for (const auto& row : host_.rows[s][c]) expected.insert(expected.end(), row.begin(), row.end());
                EXPECT_EQ(arrayElementBytes(rows[c]), expected) << stream.name() << " component " << c;
            }
        }
    }

    // Handed out by reference so that the choice of steps and the data inside them draw on one
    // engine, and the seed alone fixes the whole run.
    std::mt19937& random() { return random_; }
    std::int64_t positions() const { return host_.positions; }

private:
    struct Saved {
        ResidentSequenceStateStore::Snapshot resident;
        SequenceStateManifest files;
        HostModel host;
    };

    // Records [first, end) of stream s, packed record-major from the host rows.
    SequenceBytes hostRecords(std::size_t s, std::int64_t first, std::int64_t end) const {
        const auto& geometry = configuration_.streams()[s].geometry();
        const std::int64_t r = geometry.rowsPerRecord();
        SequenceBytes bytes;
        // Within a record each component's rows lie together: one record of "c" is four rows of
        // "h", 16 bytes, then four rows of "i", 32 bytes. An empty range gives no bytes; the host
        // must hold all rows below end.
        for (std::int64_t record = first; record < end; ++record) {
            for (const auto& component : host_.rows[s]) {
                for (std::int64_t row = record * r; row < (record + 1) * r; ++row) {
                    const auto& held = component[static_cast<std::size_t>(row)];
                    bytes.insert(bytes.end(), held.begin(), held.end());
                }
            }
        }
        return bytes;
    }

    // Declaration order matters: the folder and the configuration must exist before the stores
    // built from them, and the folder must outlive the file store, which is destroyed before it.
    TemporaryFolder folder_;
    std::mt19937 random_;
    SequenceStoreConfiguration configuration_;
    ResidentSequenceStateStore resident_;
    std::unique_ptr<SequenceStateFileStore> files_;
    HostModel host_;
    std::optional<Saved> saved_;
};

class ResidentStoreDifferentialTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ResidentStoreDifferentialTest, MatchesTheFileStoreStepByStep) {
    DifferentialRun run(GetParam());
    int restores = 0;
    for (int step = 0; step < 80; ++step) {
        // Of ten equal choices, five append, one each commits, truncates and snapshots, and two
        // restore.
        const auto choice = run.random()() % 10;
        std::ostringstream name;
        name << "step " << step << ": ";
        if (choice < 5) {
            const auto count = static_cast<std::int64_t>(run.random()() % 10);
            name << "append " << count;
            run.append(count);
        } else if (choice == 5) {
            name << "commit";
            run.commit();
        } else if (choice == 6) {
            // The added one lets the target equal the current position, a truncation that drops
            // nothing, and keeps the divisor above zero when the stores are empty.
            const auto target =
                static_cast<std::int64_t>(run.random()() % static_cast<std::uint32_t>(run.positions() + 1));
            name << "truncate to " << target;
            run.truncate(target);
        } else if (choice == 7) {
            name << "snapshot";
            run.snapshot();
        } else {
            name << "restore";
            if (run.restore()) ++restores;
        }
        run.check(name.str());
        // Stops at the first step that differs, whose name is in the trace; later steps would only
        // repeat the damage.
        if (::testing::Test::HasFailure()) return;
    }
    RecordProperty("restores", restores);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ResidentStoreDifferentialTest, ::testing::Values(1u, 7u, 2026u, 31337u),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

}  // namespace
}  // namespace corvane
