// Appending, committing, truncating, snapshots and restores of the sequence-state file store.
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateFileStream.hpp"
#include "storage/sequence_state/SequenceStoreRules.hpp"

#include <exception>

namespace corvane {

namespace format = SequenceStateFileFormat;
using Stream = SequenceStateFileStore::Stream;

namespace {

// The checked add keeps the counter from wrapping at the top of the 64-bit range. A commit and a
// truncation below the committed positions each take one new number, and the store adopts it only
// after the manifest carrying it is written.
std::int64_t nextGeneration(std::int64_t generation) {
    return sequence_math::checkedAdd(generation, 1, "the next generation");
}

}  // namespace

// Buffers records in memory only; no file is touched until commit. All streams are checked before
// the first one takes bytes, so a size mismatch in any of them leaves positions and every pending
// buffer as they were.
void SequenceStateFileStore::append(std::int64_t added, const std::map<std::string, SequenceBytes>& records) {
    const std::int64_t before = positions_;
    const std::int64_t after = sequence_store_rules::appendedPositions(before, added);
    // The loop below walks the store's own streams, so it would never notice a name in the
    // argument that matches none of them. Looking every name up here comes before anything is
    // buffered.
    for (const auto& entry : records) stream(entry.first);
    for (const auto& stream : streams_) {
        const std::int64_t p = stream->descriptor().geometry().positionsPerRecord();
        const std::int64_t recordBytes = stream->layout().recordBytes();
        // A record is added only once its last position arrives. With 4 positions a record, going
        // from 6 to 9 positions gives 9 / 4 - 6 / 4 = 1 new record, while going from 4 to 6 gives
        // none.
        const std::int64_t newRecords = after / p - before / p;
        // newRecords x recordBytes never exceeds what the new positions can address: a record is
        // at most 64 MiB and newRecords at most 2^63 / p, so check rather than assume.
        const auto expected = checkedMultiply(newRecords, recordBytes);
        // A stream may be left out of the map when the added positions complete no record for it:
        // its given size then counts as 0 and matches an expected 0.
        const auto given = records.find(stream->name());
        const std::int64_t givenBytes = given == records.end() ? 0 : static_cast<std::int64_t>(given->second.size());
        if (!expected || givenBytes != *expected) {
            throw SequenceStateError::configurationMismatch(
                stream->name(), "append",
                "of " + std::to_string(added) + " positions at " + std::to_string(before) + " adds " +
                    std::to_string(newRecords) + " records, " +
                    (expected ? std::to_string(*expected) : std::string("more than 2^63")) + " B; given " +
                    std::to_string(givenBytes) + " B");
        }
    }
    for (const auto& entry : records) stream(entry.first).appendPending(entry.second);
    positions_ = after;
}

// Works in three steps: stream files written and flushed, manifest replaced, memory updated. A
// failure in the first step leaves the old manifest and the pending records in place, so a
// repeated commit writes the same bytes at the same offsets.
void SequenceStateFileStore::commit(bool writeManifest) {
    // Nothing new to commit means no new generation, and with writeManifest false it also means no
    // CommitFault.
    if (committedPositions_ >= positions_) return;
    std::vector<Stream::CommitPlan> plans;
    plans.reserve(streams_.size());
    for (const auto& stream : streams_) plans.push_back({stream->writePending()});
    if (!writeManifest) throw CommitFault::beforeManifest();

    // Each entry is built from the state its stream returned from writePending, not from the
    // stream's own fields, which still describe the previous commit at this point.
    const std::int64_t generation = nextGeneration(generation_);
    std::vector<SequenceStateManifest::Stream> entries;
    entries.reserve(streams_.size());
    for (std::size_t i = 0; i < streams_.size(); ++i) entries.push_back(streams_[i]->manifestEntry(plans[i].state));
    SequenceStateFileStore::writeManifest(manifestWith(generation, positions_, entries), directory_);

    // Adopting clears the pending buffers, so it has to wait until the manifest names the records
    // they held.
    for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i]->adopt(plans[i].state);
    committedPositions_ = positions_;
    generation_ = generation;
}

void SequenceStateFileStore::truncate(std::int64_t target) {
    sequence_store_rules::checkTruncation(positions_, target);
    // At or above the committed positions only pending records can be affected, so the cut stays
    // in memory and neither the files nor the generation change.
    if (target >= committedPositions_) {
        for (const auto& stream : streams_) {
            const std::int64_t p = stream->descriptor().geometry().positionsPerRecord();
            // Keeps the pending records that are still complete at the target. With 4 positions a
            // record, 2 committed records and a target of 14, 14 / 4 - 2 = 1 pending record stays.
            stream->keepPending((target / p - stream->committedRecords()) * stream->layout().recordBytes());
        }
        positions_ = target;
        return;
    }
    truncateCommitted(target);
}

void SequenceStateFileStore::truncateCommitted(std::int64_t target) {
    // The states are worked out while the files are still whole, because a cut inside a complete
    // block has to read that block from disk. If such a read fails, the manifest and the store are
    // still unchanged.
    std::vector<Stream::CommittedState> states;
    states.reserve(streams_.size());
    for (const auto& stream : streams_) {
        const std::int64_t p = stream->descriptor().geometry().positionsPerRecord();
        states.push_back(stream->committedState(target / p, counters_));
    }
    const std::int64_t generation = nextGeneration(generation_);
    std::vector<SequenceStateManifest::Stream> entries;
    entries.reserve(streams_.size());
    for (std::size_t i = 0; i < streams_.size(); ++i) entries.push_back(streams_[i]->manifestEntry(states[i]));
    SequenceStateFileStore::writeManifest(manifestWith(generation, target, entries), directory_);

    // The new manifest is in force: the store follows it even when a cut below fails, so that a
    // later commit never names streams that disagree with its positions. Files left longer than
    // the manifest says are cut by the next truncation or open.
    for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i]->adopt(states[i]);
    positions_ = target;
    committedPositions_ = target;
    generation_ = generation;
    // A failed cut does not stop the remaining streams from being cut; the first failure is kept
    // and raised once all have been tried.
    std::exception_ptr firstFailure;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        try {
            streams_[i]->cutFiles(states[i]);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

// Describes the committed positions only, so records still pending are not covered. Nothing is
// written: the result holds digests and counts, not record bytes, and restore can only go back to
// it while the store still has those records.
SequenceStateManifest SequenceStateFileStore::snapshot() const {
    std::vector<SequenceStateManifest::Stream> entries;
    entries.reserve(streams_.size());
    for (const auto& stream : streams_) entries.push_back(stream->manifestEntry(stream->currentState()));
    return manifestWith(generation_, committedPositions_, entries);
}

// Can only move the store backwards or leave it at its committed state. Every stream is compared
// with the snapshot before pending records are dropped or files cut, so a refused snapshot loses
// no data.
void SequenceStateFileStore::restore(const SequenceStateManifest& snapshot) {
    std::vector<std::string> storeNames;
    for (const auto& stream : streams_) storeNames.push_back(stream->name());
    sequence_store_rules::checkSnapshotIdentity(snapshot.binding, configuration_.binding(), snapshot.streamNames(),
                                                storeNames);
    const std::int64_t target = snapshot.committedPositions;
    if (target > committedPositions_) {
        throw SequenceStateError::invalidOperation("the snapshot holds " + std::to_string(target) +
                                                   " positions; the store has committed " +
                                                   std::to_string(committedPositions_));
    }
    // A snapshot's counts are outside input: a negative one is refused rather than cut to.
    if (target < 0) {
        throw SequenceStateError::invalidOperation("the snapshot holds " + std::to_string(target) + " positions");
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        // Snapshot entries and streams are paired by index, so their order matters as well as
        // their names; the name is compared again below with the chain.
        const auto& entry = snapshot.streams[i];
        auto& stream = *streams_[i];
        if (entry.headerSHA256 != stream.headerSHA256()) {
            throw SequenceStateError::configurationMismatch(entry.name, "header",
                                                            "is not the one the snapshot was taken with");
        }
        const std::int64_t records = target / stream.descriptor().geometry().positionsPerRecord();
        if (entry.records != records) {
            throw SequenceStateError::configurationMismatch(entry.name, "records",
                                                            std::to_string(entry.records) + " are not " +
                                                                std::to_string(records) + " at " +
                                                                std::to_string(target) + " positions");
        }
        // Recomputes what the stream looked like at the snapshot's record count. An equal chain
        // means the complete blocks have the same digests, and the tail digest covers the records
        // after them.
        const auto state = stream.committedState(records, counters_);
        const bool tailMatches = state.tail.empty() ? !entry.tailSHA256.has_value()
                                                    : entry.tailSHA256 == format::hexText(format::sha256(state.tail));
        if (entry.name != stream.name() || entry.chainSHA256 != format::hexText(state.chain) || !tailMatches) {
            throw SequenceStateError::chainMismatch(entry.name, records);
        }
    }
    // Pending records go even when the target equals the committed positions. In that case no
    // manifest is written and the generation stays the same.
    for (const auto& stream : streams_) stream->clearPending();
    positions_ = committedPositions_;
    if (target < committedPositions_) truncateCommitted(target);
}

}  // namespace corvane
