// The persistent sequence-state store: every stream of a configuration kept in a records file and
// a digests file inside one directory, the committed state named by "manifest.json", which a
// commit or truncation replaces atomically. Opening recovers the last committed state; reads
// verify each complete block against its digest once per open.
#pragma once

#include "storage/sequence_state/SequenceBytes.hpp"
#include "storage/sequence_state/SequenceStateManifest.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/sequence_state/SequenceStateStore.hpp"
#include "storage/sequence_state/SequenceStreamFileLayout.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace corvane {

class SequenceStateFileStore final : public SequenceStateStore<SequenceBytes, SequenceStateManifest> {
public:
    // Settings for creating a store; all three are given by the caller.
    struct Options {
        std::int64_t recordsPerBlock = 0;   // 1 to 65,536, for every stream
        std::int64_t blockAlignment = 0;    // a power of two up to 16,384, for every stream
        std::int64_t maximumReadBytes = 0;  // the largest single read; at least every block stride
        bool operator==(const Options&) const = default;
    };

    // Read statistics since open; never reset.
    struct ReadCounters {
        std::uint64_t recordReads = 0;
        std::uint64_t recordReadBytes = 0;
        std::uint64_t digestReads = 0;
        std::uint64_t digestReadBytes = 0;
        std::uint64_t largestRead = 0;
        std::uint64_t blocksVerified = 0;
        bool operator==(const ReadCounters&) const = default;
    };

    struct Verification {
        std::string stream;
        std::int64_t records = 0;
        std::int64_t completeBlocks = 0;
        std::int64_t partialBlockRecords = 0;
        bool operator==(const Verification&) const = default;
    };

    // Raised by the commit that is asked to stop after the stream files are written and flushed
    // but before the manifest is replaced.
    class CommitFault : public std::runtime_error {
    public:
        struct BeforeManifest {
            bool operator==(const BeforeManifest&) const = default;
        };
        using Case = std::variant<BeforeManifest>;

        explicit CommitFault(Case errorCase);
        static CommitFault beforeManifest() { return CommitFault(BeforeManifest{}); }
        const Case& errorCase() const noexcept { return errorCase_; }
        friend bool operator==(const CommitFault& a, const CommitFault& b) { return a.errorCase_ == b.errorCase_; }

    private:
        Case errorCase_;
    };

    class Stream;

    // Creates a new store directory (with missing parents) and opens it.
    static std::unique_ptr<SequenceStateFileStore> create(const std::filesystem::path& directory,
                                                          const SequenceStoreConfiguration& configuration,
                                                          const SequenceStateRegistry& registry,
                                                          const Options& options);
    // Opens an existing store at its committed state, cutting back whatever an interrupted commit
    // or truncation left beyond it.
    static std::unique_ptr<SequenceStateFileStore> open(const std::filesystem::path& directory,
                                                        const SequenceStateRegistry& registry,
                                                        const std::optional<SequenceBinding>& expectedBinding,
                                                        std::int64_t maximumReadBytes);

    // The only way a manifest is written: "manifest.json.new" written and flushed, renamed over
    // "manifest.json", and the directory flushed.
    static void writeManifest(const SequenceStateManifest& manifest, const std::filesystem::path& directory);

    // bindingMismatch(key, found value, expected value) at the first key that differs.
    static void checkBinding(const SequenceBinding& found, const SequenceBinding& expected);

    ~SequenceStateFileStore() override;
    SequenceStateFileStore(const SequenceStateFileStore&) = delete;
    SequenceStateFileStore& operator=(const SequenceStateFileStore&) = delete;

    // Checks every committed byte of every stream.
    std::vector<Verification> verify() const;
    // Closes every descriptor; a second call does nothing.
    void close() noexcept;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    std::int64_t maximumReadBytes() const noexcept { return maximumReadBytes_; }
    std::int64_t generation() const noexcept { return generation_; }
    const ReadCounters& counters() const noexcept { return counters_; }
    const SequenceStreamFileLayout& layout(const std::string& stream) const;
    Stream& stream(const std::string& name);
    const Stream& stream(const std::string& name) const;

    // The store interface.
    const SequenceStoreConfiguration& configuration() const override { return configuration_; }
    bool isPersistent() const override { return true; }
    std::int64_t positions() const override { return positions_; }
    std::int64_t committedPositions() const override { return committedPositions_; }
    void append(std::int64_t positions, const std::map<std::string, SequenceBytes>& records) override;
    SequenceBytes read(const std::string& stream, const SequenceRecordRanges& ranges) override;
    void commit() override { commit(true); }
    // With `writeManifest` false the commit writes and flushes the stream files and then fails
    // with CommitFault::beforeManifest, leaving the manifest and the store object unchanged.
    void commit(bool writeManifest);
    void truncate(std::int64_t positions) override;
    SequenceStateManifest snapshot() const override;
    void restore(const SequenceStateManifest& snapshot) override;
    SequenceStateTerms terms(const SequenceStateTermsRequest& request) const override;

private:
    SequenceStateFileStore(std::filesystem::path directory, SequenceStoreConfiguration configuration,
                           std::int64_t maximumReadBytes, std::int64_t committedPositions, std::int64_t generation,
                           std::vector<std::unique_ptr<Stream>> streams);

    SequenceStateManifest manifestWith(std::int64_t generation, std::int64_t committedPositions,
                                       const std::vector<SequenceStateManifest::Stream>& streams) const;
    // Cuts the store back below its committed positions: manifest first, stream files after it.
    void truncateCommitted(std::int64_t positions);

    std::filesystem::path directory_;
    SequenceStoreConfiguration configuration_;
    std::int64_t maximumReadBytes_ = 0;
    std::int64_t positions_ = 0;
    std::int64_t committedPositions_ = 0;
    std::int64_t generation_ = 0;
    ReadCounters counters_;
    std::vector<std::unique_ptr<Stream>> streams_;
    std::map<std::string, std::size_t> index_;
};

}  // namespace corvane
