// One stream of the sequence-state file store: its records and digests files, its committed
// record count with the digest chain and the tail of the partial block, the records appended
// since the last commit, and the blocks verified on read since open.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequencePolicy.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateManifest.hpp"
#include "storage/sequence_state/SequenceStreamDescriptor.hpp"
#include "storage/sequence_state/SequenceStreamFileLayout.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

class SequenceStateFileStore::Stream {
public:
    using Digest = SequenceStateFileFormat::Digest;

    // The committed state a stream is to take once the manifest naming it is in place.
    struct CommittedState {
        std::int64_t records = 0;
        Digest chain{};
        SequenceBytes tail;
        bool operator==(const CommittedState&) const = default;
    };
    struct CommitPlan {
        CommittedState state;
    };

    // Checks one stream against its manifest entry and cuts its files back to the committed
    // lengths. The descriptors are closed when the check fails.
    static std::unique_ptr<Stream> open(sequence_file_io::FileDescriptor recordsFD,
                                        sequence_file_io::FileDescriptor digestsFD, std::string recordsPath,
                                        std::string digestsPath, const SequenceStateManifest::Stream& entry,
                                        const SequenceStateManifest& manifest, const SequenceStateRegistry& registry,
                                        std::int64_t maximumReadBytes);

    const SequenceStreamDescriptor& descriptor() const noexcept { return descriptor_; }
    const std::string& name() const noexcept { return descriptor_.name(); }
    const SequenceStreamFileLayout& layout() const noexcept { return layout_; }
    const SequencePolicy& policy() const noexcept { return *policy_; }
    const std::string& headerSHA256() const noexcept { return headerSHA256_; }
    std::int64_t maximumReadBytes() const noexcept { return maximumReadBytes_; }
    const std::string& recordsPath() const noexcept { return recordsPath_; }
    const std::string& digestsPath() const noexcept { return digestsPath_; }
    int recordsFD() const noexcept { return recordsFD_.get(); }
    int digestsFD() const noexcept { return digestsFD_.get(); }
    std::int64_t committedRecords() const noexcept { return committedRecords_; }
    const Digest& chain() const noexcept { return chain_; }
    const SequenceBytes& tail() const noexcept { return tail_; }
    const SequenceBytes& pending() const noexcept { return pending_; }
    const std::vector<std::uint64_t>& verified() const noexcept { return verified_; }

    // Records held: committed ones and whole pending ones.
    std::int64_t heldRecords() const noexcept;
    CommittedState currentState() const { return {committedRecords_, chain_, tail_}; }
    // The manifest entry naming a committed state of this stream.
    SequenceStateManifest::Stream manifestEntry(const CommittedState& state) const;

    // Every committed byte checked against the digests file and the chain; counters untouched.
    Verification verify() const;

    // Complete blocks first to end - 1, read in one call and verified against their digests
    // the first time each is read since open.
    SequenceBytes readBlocks(std::int64_t first, std::int64_t end, ReadCounters& counters);
    // The 64-byte digest entries of blocks first to end - 1.
    SequenceBytes readDigestEntries(std::int64_t first, std::int64_t end, ReadCounters& counters) const;
    void markVerified(std::int64_t block);
    bool isVerified(std::int64_t block) const noexcept;

    void appendPending(SequenceByteView records);
    void keepPending(std::int64_t bytes);
    void clearPending() noexcept { pending_.clear(); }

    // Writes the pending records and their new digest entries and flushes both files; the
    // stream itself does not change.
    CommittedState writePending() const;
    // The state at `records` (at most the committed records), reading the chain and, for a tail
    // inside an older block, that block.
    CommittedState committedState(std::int64_t records, ReadCounters& counters);
    // Takes a state as committed: pending emptied, verified bits of blocks from the state's last
    // complete block on cleared.
    void adopt(const CommittedState& state);
    // Cuts both files to a state's lengths.
    void cutFiles(const CommittedState& state) const;
    // Cuts both files to a state and adopts it.
    void cut(const CommittedState& state);

    void close() noexcept;

private:
    Stream(SequenceStreamDescriptor descriptor, SequenceStreamFileLayout layout,
           std::shared_ptr<const SequencePolicy> policy, std::string headerSHA256, std::int64_t maximumReadBytes,
           std::string recordsPath, std::string digestsPath, sequence_file_io::FileDescriptor recordsFD,
           sequence_file_io::FileDescriptor digestsFD, std::int64_t committedRecords, Digest chain, SequenceBytes tail);

    void readRecords(std::int64_t offset, std::span<std::uint8_t> target) const;

    SequenceStreamDescriptor descriptor_;
    SequenceStreamFileLayout layout_;
    std::shared_ptr<const SequencePolicy> policy_;
    std::string headerSHA256_;
    std::int64_t maximumReadBytes_ = 0;
    std::string recordsPath_;
    std::string digestsPath_;
    sequence_file_io::FileDescriptor recordsFD_;
    sequence_file_io::FileDescriptor digestsFD_;
    std::int64_t committedRecords_ = 0;
    Digest chain_{};
    SequenceBytes tail_;
    SequenceBytes pending_;
    std::vector<std::uint64_t> verified_;
};

}  // namespace corvane
