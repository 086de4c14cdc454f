/*
 * Holds the rows of each configured stream in memory and serves them by record, by row range or by
 * row index. streams_, policies_ and index_ are built together from the configuration and share
 * one numbering. After an append or a truncation, a component's count is the geometry's rowCount
 * of positions_, which lets the first component's count stand for the whole stream. Methods that
 * change rows finish their checks before touching the first stream, and move positions_ last.
 * Reads collect per-block pieces and join them once per component.
 */
#include "experts/state/ResidentSequenceStateStore.hpp"

#include "experts/state/SequenceArrays.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/sequence_state/SequenceByteCodec.hpp"
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStoreRules.hpp"

#include <algorithm>
#include <utility>

namespace corvane {

// Builds one empty ResidentRowBlocks per component, all components of a stream sharing the same
// blockRows. The checks read configuration_, not the parameter, which has been moved from by then.
ResidentSequenceStateStore::ResidentSequenceStateStore(SequenceStoreConfiguration configuration,
                                                       std::int64_t blockPositions,
                                                       const SequenceStateRegistry& registry)
    : configuration_(std::move(configuration)), blockPositions_(blockPositions) {
    registry.validate(configuration_);
    if (blockPositions_ < 1) {
        throw SequenceStateError::invalidOperation("a block of " + std::to_string(blockPositions_) +
                                                   " positions is not positive");
    }
    for (const auto& descriptor : configuration_.streams()) {
        const auto& geometry = descriptor.geometry();
        if (descriptor.codec() != RawSequenceByteCodec().identity()) {
            throw SequenceStateError::configurationMismatch(descriptor.name(), "codec",
                                                            descriptor.codec().textForm() +
                                                                " is not held resident by this build; resident " +
                                                                "placement holds raw values");
        }
        // Whole records per block mean that a block boundary is also a record boundary. With 4
        // positions per record, a block of 8 positions passes and one of 10 is refused.
        if (blockPositions_ % geometry.positionsPerRecord() != 0) {
            throw SequenceStateError::invalidOperation("stream " + descriptor.name() + ": a block of " +
                                                       std::to_string(blockPositions_) + " positions is not whole " +
                                                       "records of " + std::to_string(geometry.positionsPerRecord()));
        }
        const std::int64_t blockRows = geometry.rowCount(blockPositions_);
        ResidentSequenceStream stream{descriptor, {}};
        for (const auto& component : geometry.components()) {
            ResidentRowBlocks rows;
            rows.blockRows = blockRows;
            rows.dtype = componentArrayDtype(component);
            // The shape for 0 rows is 0 followed by the row's extents; dropping that first axis
            // leaves the shape of one row. Going through this call also refuses row extents that
            // do not fit an array axis.
            rows.rowShape = componentRowsShape(0, component);
            rows.rowShape.erase(rows.rowShape.begin());
            stream.components.push_back(std::move(rows));
        }
        // Pushed in step with streams_, because read() finds a stream's policy by the stream's
        // index.
        policies_.push_back(registry.makePolicy(descriptor));
        streams_.push_back(std::move(stream));
    }
    // Stores indices rather than pointers, so the map stays valid when restore() replaces the
    // whole vector.
    for (std::size_t i = 0; i < streams_.size(); ++i) index_.emplace(streams_[i].descriptor.name(), i);
}

const ResidentSequenceStream& ResidentSequenceStateStore::stream(const std::string& name) const {
    const auto found = index_.find(name);
    if (found == index_.end()) throw SequenceStateError::invalidOperation("the store has no stream " + name);
    return streams_[found->second];
}

// Works in two passes: the first computes and checks the rows for every stream, the second adds
// them. A refusal for the last stream therefore leaves the earlier ones without new rows. The
// commit point does not move.
void ResidentSequenceStateStore::append(std::int64_t added, const std::map<std::string, Values>& values) {
    const std::int64_t before = positions_;
    const std::int64_t after = sequence_store_rules::appendedPositions(before, added);
    sequence_store_rules::checkStreamKeys(configuration_, values);
    std::vector<std::int64_t> rowsToAdd;
    rowsToAdd.reserve(streams_.size());
    for (const auto& stream : streams_) {
        const auto& descriptor = stream.descriptor;
        const auto& geometry = descriptor.geometry();
        // The difference of two totals, not rowCount(added), since the rows gained can depend on
        // where in a record the append starts. It also keeps each count equal to the total for the
        // new position.
        const std::int64_t rows = geometry.rowCount(after) - geometry.rowCount(before);
        const auto given = values.find(descriptor.name());
        // Arrays that are given are checked even when the stream gains 0 rows, so they must then
        // be arrays of 0 rows.
        if (given != values.end()) {
            validateComponentArrays(given->second, rows, geometry, "append", descriptor.name());
        } else if (rows > 0) {
            throw SequenceStateError::configurationMismatch(descriptor.name(), "append",
                                                            "of " + std::to_string(added) + " positions at " +
                                                                std::to_string(before) + " adds " +
                                                                std::to_string(rows) + " rows; none given");
        }
        rowsToAdd.push_back(rows);
    }
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        // Must come before the lookup: a stream that gains nothing may be absent from the map, and
        // at() would throw.
        if (rowsToAdd[i] <= 0) continue;
        const auto& arrays = values.at(streams_[i].descriptor.name());
        for (std::size_t c = 0; c < arrays.size(); ++c) streams_[i].components[c].append(arrays[c]);
    }
    positions_ = after;
}

// Checks the ranges against the complete records and the policy, then joins the pieces of all
// ranges in the order given. Empty ranges give arrays of 0 rows.
ResidentSequenceStateStore::Values ResidentSequenceStateStore::read(const std::string& name,
                                                                    const SequenceRecordRanges& ranges) {
    const ResidentSequenceStream& stream = this->stream(name);
    const auto& geometry = stream.descriptor.geometry();
    // The division drops a partial last record: 10 positions at 4 per record give 2 complete
    // records, and the last 2 positions can't be read here. rows() does reach them.
    const std::int64_t complete = positions_ / geometry.positionsPerRecord();
    sequence_store_rules::checkReadBound(name, ranges, complete, "complete");
    sequence_store_rules::checkPolicyCandidates(name, *policies_[index_.at(name)], complete, ranges);
    const std::int64_t r = geometry.rowsPerRecord();
    Values result;
    result.reserve(stream.components.size());
    for (const auto& component : stream.components) {
        std::vector<tensor::array> pieces;
        for (const auto& range : ranges.ranges()) {
            // Turns record bounds into row bounds: with 2 rows per record, records [1, 3) are rows
            // [2, 6).
            auto rangePieces = component.pieces(range.lower * r, range.upper * r);
            pieces.insert(pieces.end(), rangePieces.begin(), rangePieces.end());
        }
        result.push_back(component.join(pieces));
    }
    return result;
}

// Works out the kept rows of every stream before cutting the first, so an error from the geometry
// leaves all streams whole.
void ResidentSequenceStateStore::truncate(std::int64_t target) {
    sequence_store_rules::checkTruncation(positions_, target);
    std::vector<std::int64_t> kept;
    kept.reserve(streams_.size());
    for (const auto& stream : streams_) kept.push_back(stream.descriptor.geometry().rowCount(target));
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        for (auto& component : streams_[i].components) component.truncate(kept[i]);
    }
    positions_ = target;
    // The commit point can't lie beyond the held positions. With 10 committed, a cut to 8 lowers
    // it to 8, while a cut to 11 leaves it at 10.
    committedPositions_ = std::min(committedPositions_, target);
}

ResidentSequenceStateStore::Snapshot ResidentSequenceStateStore::snapshot() const {
    // The values follow the declaration order of the snapshot's fields. The three counts share a
    // type, so swapping two of them would still compile.
    return {configuration_, blockPositions_, positions_, committedPositions_, streams_};
}

// Can move positions and the commit point either way. index_ and policies_ are left alone, since
// they depend only on the configuration, which has just been found to match.
void ResidentSequenceStateStore::restore(const Snapshot& snapshot) {
    if (auto difference = snapshot.configuration.mismatch(configuration_)) throw *difference;
    // The snapshot's streams bring their own blockRows, which must agree with blockPositions_
    // because terms() prices appends from it.
    if (snapshot.blockPositions != blockPositions_) {
        throw SequenceStateError::configurationMismatch(
            "*", "blockPositions",
            "is " + std::to_string(snapshot.blockPositions) + ", expected " + std::to_string(blockPositions_));
    }
    streams_ = snapshot.streams;
    positions_ = snapshot.positions;
    committedPositions_ = snapshot.committedPositions;
}

// Prices the positions named in the request, not those held now. Each stream adds one resident
// figure and two transient ones, for an append and for a read, and the transient figures of all
// streams are summed rather than the largest taken.
SequenceStateTerms ResidentSequenceStateStore::terms(const SequenceStateTermsRequest& request) const {
    using sequence_math::checkedAdd;
    using sequence_math::checkedMultiply;
    std::vector<std::uint64_t> resident;
    std::vector<std::uint64_t> transient;
    for (const auto& stream : streams_) {
        const auto& geometry = stream.descriptor.geometry();
        const std::int64_t residentRows = geometry.rowCount(request.positions());
        const std::int64_t residentBytes = checkedMultiply(residentRows, geometry.rowBytes(), "resident rows");
        // Tested before the cast, which would turn a negative value into a huge unsigned one.
        if (residentBytes < 0) throw SequenceStateError::arithmeticOverflow("resident rows");
        resident.push_back(static_cast<std::uint64_t>(residentBytes));

        const std::int64_t blockRows = geometry.rowCount(blockPositions_);
        const std::int64_t passRows = geometry.rowsSpanned(request.passPositions());
        // The most rows an append handles at once: a tail of at most blockRows - 1 plus the rows
        // of the pass. With blocks of 8 rows and a pass of 3, that is 7 + 3 = 10.
        const std::int64_t transientRows = checkedAdd(blockRows, passRows - 1, "an append");
        transient.push_back(
            static_cast<std::uint64_t>(checkedMultiply(geometry.rowBytes(), transientRows, "an append")));

        // Only complete records count, and a per-token selection lowers the number further: 100
        // positions at 4 per record are 25 records, and a selection of 8 prices 8.
        std::int64_t selected = request.positions() / geometry.positionsPerRecord();
        if (const auto perToken = request.selectedRecordsPerToken()) selected = std::min(selected, *perToken);
        const std::int64_t readBytes = checkedMultiply(selected, geometry.rawRecordBytes(), "a read");
        if (readBytes < 0) throw SequenceStateError::arithmeticOverflow("a read");
        transient.push_back(static_cast<std::uint64_t>(readBytes));
    }
    const auto residentSum = checkedSum(resident);
    const auto transientSum = checkedSum(transient);
    if (!residentSum || !transientSum) throw SequenceStateError::arithmeticOverflow("resident terms");
    SequenceStateTerms terms;
    terms.placement = SequencePlacementKind::resident;
    terms.residentBytes = *residentSum;
    terms.transientBytes = *transientSum;
    return terms;
}

void ResidentSequenceStateStore::checkRows(const std::string& stream, std::int64_t from, std::int64_t to,
                                           std::int64_t held) {
    // An empty range passes, even at the very end of the held rows.
    if (from >= 0 && from <= to && to <= held) return;
    throw SequenceStateError::invalidOperation("stream " + stream + ": rows " + std::to_string(from) + "..<" +
                                               std::to_string(to) + " asked, " + std::to_string(held) + " held");
}

void ResidentSequenceStateStore::checkIndices(const std::string& stream, const std::vector<std::int64_t>& indices,
                                              std::int64_t held) const {
    for (std::int64_t i : indices) {
        // Reports a bad index as a range of one row: index 9 with 9 rows held reads "rows 9..<10
        // asked, 9 held". INT64_MAX is not incremented because that would overflow.
        if (i < 0 || i >= held) checkRows(stream, i, i == INT64_MAX ? i : i + 1, held);
    }
}

const ResidentRowBlocks& ResidentSequenceStateStore::component(const ResidentSequenceStream& stream,
                                                               std::size_t component) const {
    if (component >= stream.components.size()) {
        throw SequenceStateError::invalidOperation("stream " + stream.descriptor.name() + " has no component " +
                                                   std::to_string(component));
    }
    return stream.components[component];
}

// Unlike read(), this asks no policy and reaches the rows of a partial last record.
ResidentSequenceStateStore::Values ResidentSequenceStateStore::rows(const std::string& name, std::int64_t from,
                                                                    std::int64_t to) const {
    const ResidentSequenceStream& stream = this->stream(name);
    checkRows(name, from, to, stream.components.front().count);
    Values result;
    for (const auto& component : stream.components) result.push_back(component.join(component.pieces(from, to)));
    return result;
}

ResidentSequenceStateStore::Values ResidentSequenceStateStore::rows(const std::string& name,
                                                                    const std::vector<std::int64_t>& indices) const {
    const ResidentSequenceStream& stream = this->stream(name);
    checkIndices(name, indices, stream.components.front().count);
    Values result;
    for (const auto& component : stream.components) result.push_back(component.join(component.takePieces(indices)));
    return result;
}

// Resolves the stream and the component before looking at the indices, so an unknown name or
// component is reported first.
std::vector<tensor::array> ResidentSequenceStateStore::rowPieces(const std::string& name,
                                                                 const std::vector<std::int64_t>& indices,
                                                                 std::size_t componentIndex) const {
    const ResidentSequenceStream& stream = this->stream(name);
    const ResidentRowBlocks& rows = component(stream, componentIndex);
    checkIndices(name, indices, rows.count);
    return rows.takePieces(indices);
}

std::vector<tensor::array> ResidentSequenceStateStore::rowSlices(const std::string& name, std::size_t componentIndex,
                                                                 std::int64_t from, std::int64_t to) const {
    const ResidentSequenceStream& stream = this->stream(name);
    const ResidentRowBlocks& rows = component(stream, componentIndex);
    checkRows(name, from, to, rows.count);
    return rows.pieces(from, to);
}

// Any component would do, as append and truncate change all components of a stream by the same
// rows.
std::int64_t ResidentSequenceStateStore::heldRows(const std::string& name) const {
    return stream(name).components.front().count;
}

std::vector<tensor::array> ResidentSequenceStateStore::residentArrays() const {
    std::vector<tensor::array> arrays;
    for (const auto& stream : streams_) {
        for (const auto& component : stream.components) {
            auto held = component.arrays();
            arrays.insert(arrays.end(), held.begin(), held.end());
        }
    }
    return arrays;
}

// Measures the arrays held at this moment, whereas terms() computes a price from the geometry.
// Arrays shared with a snapshot or a copy count in full here.
std::uint64_t ResidentSequenceStateStore::residentBytes() const {
    SaturatingSum bytes;
    for (const auto& array : residentArrays()) bytes.add(array.nbytes());
    return bytes.effectiveValue();
}

}  // namespace corvane
