// The in-memory sequence-state store: every stream's rows live in arrays cut into blocks of a
// fixed number of positions, so that an append never copies what is already held, under the
// same contract as the file store (append, records of complete records checked against the
// stream's policy, commit, truncation, snapshots, restore) and priced as the resident placement.
// Nothing is persisted; commit only moves the commit point.
//
// A value: copies and snapshots share the arrays, which are never changed in place. The owner
// serialises the calls that change a store.
#pragma once

#include "experts/state/ResidentRowBlocks.hpp"
#include "storage/sequence_state/SequencePolicy.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/sequence_state/SequenceStateStore.hpp"
#include "storage/sequence_state/SequenceStoreConfiguration.hpp"
#include "tensor/tensor.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

struct ResidentSequenceStream {
    SequenceStreamDescriptor descriptor;
    std::vector<ResidentRowBlocks> components;  // in the geometry's component order
};

struct ResidentSequenceStateSnapshot {
    SequenceStoreConfiguration configuration;
    std::int64_t blockPositions = 0;
    std::int64_t positions = 0;
    std::int64_t committedPositions = 0;
    std::vector<ResidentSequenceStream> streams;
};

class ResidentSequenceStateStore final
    : public SequenceStateStore<std::vector<tensor::array>, ResidentSequenceStateSnapshot> {
public:
    // An empty store. Refuses, in this order: a configuration the registry does not accept, a
    // block below 1 position, and per stream a codec other than raw, a block that is not whole
    // records, and a component dtype without an array dtype.
    ResidentSequenceStateStore(SequenceStoreConfiguration configuration, std::int64_t blockPositions,
                               const SequenceStateRegistry& registry);

    // The store interface. Every refusal throws SequenceStateError and leaves the store unchanged.
    const SequenceStoreConfiguration& configuration() const override { return configuration_; }
    bool isPersistent() const override { return false; }
    std::int64_t positions() const override { return positions_; }
    std::int64_t committedPositions() const override { return committedPositions_; }
    // `values` maps a stream to one array per component holding the rows the new positions add
    // to it (a partial record adds its share); a stream that gains no rows may be left out.
    void append(std::int64_t positions, const std::map<std::string, Values>& values) override;
    // The rows of complete records (committed or not), one array per component.
    Values read(const std::string& stream, const SequenceRecordRanges& ranges) override;
    void commit() override { committedPositions_ = positions_; }
    void truncate(std::int64_t positions) override;
    Snapshot snapshot() const override;
    // Takes the snapshot's positions and commit point, after checking that its configuration and
    // block size are the store's.
    void restore(const Snapshot& snapshot) override;
    SequenceStateTerms terms(const SequenceStateTermsRequest& request) const override;

    // Rows [from, to) of every component of the stream.
    Values rows(const std::string& stream, std::int64_t from, std::int64_t to) const;
    // The rows at the indices, in their order (repeats allowed), of every component.
    Values rows(const std::string& stream, const std::vector<std::int64_t>& indices) const;
    // The rows at the indices of one component, as per-block pieces (not joined).
    std::vector<tensor::array> rowPieces(const std::string& stream, const std::vector<std::int64_t>& indices,
                                         std::size_t component) const;
    // Rows [from, to) of one component as per-block pieces (not joined).
    std::vector<tensor::array> rowSlices(const std::string& stream, std::size_t component, std::int64_t from,
                                         std::int64_t to) const;
    std::int64_t heldRows(const std::string& stream) const;
    // Every block and tail of every component of every stream.
    std::vector<tensor::array> residentArrays() const;
    std::uint64_t residentBytes() const;

    std::int64_t blockPositions() const noexcept { return blockPositions_; }
    const std::vector<ResidentSequenceStream>& streams() const noexcept { return streams_; }

private:
    const ResidentSequenceStream& stream(const std::string& name) const;
    const ResidentRowBlocks& component(const ResidentSequenceStream& stream, std::size_t component) const;
    // Refuses [from, to) unless 0 <= from <= to <= held.
    static void checkRows(const std::string& stream, std::int64_t from, std::int64_t to, std::int64_t held);
    void checkIndices(const std::string& stream, const std::vector<std::int64_t>& indices, std::int64_t held) const;

    SequenceStoreConfiguration configuration_;
    std::int64_t blockPositions_ = 0;
    std::int64_t positions_ = 0;
    std::int64_t committedPositions_ = 0;
    std::vector<ResidentSequenceStream> streams_;
    std::map<std::string, std::size_t> index_;
    std::vector<std::shared_ptr<const SequencePolicy>> policies_;
};

}  // namespace corvane
