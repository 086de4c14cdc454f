/*
 * Keeps one stream's records file, digests file and in-memory state in step. Opening checks both
 * files against a manifest entry and loads the chain and the partial block; appended records then
 * collect in a pending buffer. Writing or cutting is split in two: a new committed state is
 * computed first, and the stream takes it over through adopt once the store has put a manifest in
 * force. Complete blocks are checked on first read and remembered in a bitmap, which must be
 * cleared wherever a block can be rewritten.
 */
#include "storage/sequence_state/SequenceStateFileStream.hpp"

#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStreamFileHeader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane {

namespace format = SequenceStateFileFormat;
namespace io = sequence_file_io;
using Stream = SequenceStateFileStore::Stream;

namespace {

// A digest entry has two 32-byte halves: half 0 is the digest of the block's data and half 1 is
// the chain value after that block. The entry index counts from the start of the given buffer, not
// of the file.
SequenceByteView digestOf(const SequenceBytes& entries, std::int64_t entry, std::int64_t half) {
    return SequenceByteView(entries).subspan(static_cast<std::size_t>(entry * format::digestEntryBytes + half * 32),
                                             32);
}

// Expects at least as many bytes as the digest holds; the comparison takes its length from the
// digest alone.
bool sameDigest(const format::Digest& digest, SequenceByteView bytes) {
    return std::equal(digest.begin(), digest.end(), bytes.begin());
}

std::string blockDoesNotFit(const std::string& name, std::int64_t stride, std::int64_t maximum) {
    return "stream " + name + ": a " + std::to_string(stride) + "-byte block does not fit in one " +
           std::to_string(maximum) + "-byte read";
}

void noteRead(SequenceStateFileStore::ReadCounters& counters, std::uint64_t bytes) {
    counters.largestRead = std::max(counters.largestRead, bytes);
}

}  // namespace

// Checks nothing itself. The chain must cover exactly the complete blocks among the committed
// records, and the tail must hold the bytes of the records after them; open establishes both
// before calling this.
Stream::Stream(SequenceStreamDescriptor descriptor, SequenceStreamFileLayout layout,
               std::shared_ptr<const SequencePolicy> policy, std::string headerSHA256, std::int64_t maximumReadBytes,
               std::string recordsPath, std::string digestsPath, io::FileDescriptor recordsFD,
               io::FileDescriptor digestsFD, std::int64_t committedRecords, Digest chain, SequenceBytes tail)
    : descriptor_(std::move(descriptor)),
      layout_(layout),
      policy_(std::move(policy)),
      headerSHA256_(std::move(headerSHA256)),
      maximumReadBytes_(maximumReadBytes),
      recordsPath_(std::move(recordsPath)),
      digestsPath_(std::move(digestsPath)),
      recordsFD_(std::move(recordsFD)),
      digestsFD_(std::move(digestsFD)),
      committedRecords_(committedRecords),
      chain_(chain),
      tail_(std::move(tail)) {}

// Checks run from the outside in: header, then counts and lengths, then chain and partial block.
// The data of complete blocks is not read here, so opening does not grow slower with their number;
// their digests are checked when they are read or verified.
std::unique_ptr<Stream> Stream::open(io::FileDescriptor recordsFD, io::FileDescriptor digestsFD,
                                     std::string recordsPath, std::string digestsPath,
                                     const SequenceStateManifest::Stream& entry, const SequenceStateManifest& manifest,
                                     const SequenceStateRegistry& registry, std::int64_t maximumReadBytes) {
    const std::int64_t recordsLength = io::fileLength(recordsFD.get(), recordsPath);
    if (recordsLength < format::headerBytes) {
        throw SequenceStateError::shortFile(recordsPath, format::headerBytes,
                                            static_cast<std::uint64_t>(recordsLength));
    }
    const SequenceBytes headerBytes = io::readFully(recordsFD.get(), recordsPath, 0, format::headerBytes);
    auto header = SequenceStreamFileHeader::parse(headerBytes, recordsPath, registry);
    // The digest of the raw header bytes ties this file to the manifest entry, so a well-formed
    // header with other settings is still refused.
    const std::string headerDigest = format::hexText(format::sha256(headerBytes));
    if (header.stream.name() != entry.name || headerDigest != entry.headerSHA256) {
        throw SequenceStateError::malformed(recordsPath, "header is not the one the manifest names");
    }
    if (header.binding != manifest.binding) {
        throw SequenceStateError::malformed(recordsPath, "header binding is not the manifest's");
    }
    const auto& layout = header.layout;
    const std::string& name = entry.name;
    // Reads work in whole blocks and take at least one at a time, so a maximum below one stride
    // could not be kept.
    if (maximumReadBytes < layout.blockStride()) {
        throw SequenceStateError::invalidOperation(blockDoesNotFit(name, layout.blockStride(), maximumReadBytes));
    }
    const std::int64_t positionsPerRecord = header.stream.geometry().positionsPerRecord();
    // The count is fully determined by the committed positions: 10 positions at 4 a record must be
    // 2 records, because an unfinished record is never stored.
    if (entry.records != manifest.committedPositions / positionsPerRecord) {
        throw SequenceStateError::malformed(std::string(format::manifestFileName),
                                            "stream " + name + " has " + std::to_string(entry.records) +
                                                " records at " + std::to_string(manifest.committedPositions) +
                                                " positions of " + std::to_string(positionsPerRecord) + " a record");
    }
    const std::int64_t digestsLength = io::fileLength(digestsFD.get(), digestsPath);
    // The read is limited to the file's length, so a digests file shorter than its header reaches
    // the header check with the bytes it has.
    const SequenceBytes digestsHeader =
        io::readFully(digestsFD.get(), digestsPath, 0, std::min(format::digestHeaderBytes, digestsLength));
    format::checkDigestsHeader(digestsHeader, digestsPath, headerBytes);

    const std::int64_t records = entry.records;
    const std::int64_t r = layout.recordsPerBlock();
    const std::int64_t completeBlocks = records / r;
    // These are minimum lengths. Longer files are accepted and cut further down, while a shorter
    // one has lost committed data and stops the open.
    const std::int64_t recordsNeeded = layout.recordsFileBytes(records);
    const std::int64_t digestsNeeded = format::digestEntryOffset(completeBlocks);
    if (recordsLength < recordsNeeded) {
        throw SequenceStateError::shortFile(recordsPath, static_cast<std::uint64_t>(recordsNeeded),
                                            static_cast<std::uint64_t>(recordsLength));
    }
    if (digestsLength < digestsNeeded) {
        throw SequenceStateError::shortFile(digestsPath, static_cast<std::uint64_t>(digestsNeeded),
                                            static_cast<std::uint64_t>(digestsLength));
    }

    // With no complete block the chain is the zero digest, which is also the value the first chain
    // step starts from.
    Digest chain = format::zeroDigest;
    if (completeBlocks > 0) {
        // The last entry's second half is the chain over all complete blocks, so one entry is
        // enough to compare the digests file with the manifest.
        const SequenceBytes last = io::readFully(
            digestsFD.get(), digestsPath, format::digestEntryOffset(completeBlocks - 1), format::digestEntryBytes);
        std::copy(last.begin() + 32, last.end(), chain.begin());
    }
    if (format::hexText(chain) != entry.chainSHA256) throw SequenceStateError::chainMismatch(name, records);

    const std::int64_t tailRecords = records - completeBlocks * r;
    SequenceBytes tail;
    if (tailRecords > 0) {
        // The partial block has no entry in the digests file, so its digest comes from the
        // manifest. Its bytes are kept in memory from here on, for reads and for completing the
        // block later.
        tail = io::readFully(recordsFD.get(), recordsPath, layout.blockOffset(completeBlocks),
                             tailRecords * layout.recordBytes());
        if (!entry.tailSHA256 || *entry.tailSHA256 != format::hexText(format::sha256(tail))) {
            throw SequenceStateError::digestMismatch(name, completeBlocks);
        }
    } else if (entry.tailSHA256) {
        throw SequenceStateError::malformed(std::string(format::manifestFileName),
                                            "stream " + name + " names a partial block it does not have");
    }

    // Whatever lies beyond the committed lengths was left by a commit that stopped before its
    // manifest took effect, or by a truncation that stopped after it did.
    if (recordsLength > recordsNeeded) io::cutFile(recordsFD.get(), recordsPath, recordsNeeded);
    // Both lengths were found sufficient above, so these cuts can only shorten. They come after
    // those checks, so a file that fails one of them keeps its extra bytes.
    if (digestsLength > digestsNeeded) io::cutFile(digestsFD.get(), digestsPath, digestsNeeded);

    // The policy has to be made before the next statement, which moves the descriptor out of the
    // header.
    auto policy = registry.makePolicy(header.stream);
    return std::unique_ptr<Stream>(new Stream(
        std::move(header.stream), layout, std::move(policy), headerDigest, maximumReadBytes, std::move(recordsPath),
        std::move(digestsPath), std::move(recordsFD), std::move(digestsFD), records, chain, std::move(tail)));
}

// The division is exact because the store's append accepts only whole records.
std::int64_t Stream::heldRecords() const noexcept {
    return committedRecords_ + static_cast<std::int64_t>(pending_.size()) / layout_.recordBytes();
}

// Builds the entry from the state passed in, not from the stream's committed fields, so a manifest
// can describe a state that has not been adopted yet. An empty tail leaves its digest unset, which
// open requires when there is no partial block.
SequenceStateManifest::Stream Stream::manifestEntry(const CommittedState& state) const {
    SequenceStateManifest::Stream entry;
    entry.name = name();
    entry.records = state.records;
    entry.headerSHA256 = headerSHA256_;
    entry.chainSHA256 = format::hexText(state.chain);
    if (!state.tail.empty()) entry.tailSHA256 = format::hexText(format::sha256(state.tail));
    return entry;
}

void Stream::readRecords(std::int64_t offset, std::span<std::uint8_t> target) const {
    io::readFully(recordsFD_.get(), recordsPath_, offset, target);
}

// Reads everything again from disk. It neither consults nor sets the verified bits and leaves the
// read counters alone, so blocks already checked by a read are checked once more.
SequenceStateFileStore::Verification Stream::verify() const {
    const std::int64_t r = layout_.recordsPerBlock();
    const std::int64_t stride = layout_.blockStride();
    const std::int64_t blockBytes = layout_.blockBytes();
    const std::int64_t completeBlocks = committedRecords_ / r;
    // As many blocks as fit in one read: a 10,000-byte maximum and a 4,096-byte stride give
    // batches of 2, so 5 blocks are read as 2, 2 and 1.
    const std::int64_t batch = std::max<std::int64_t>(1, maximumReadBytes_ / stride);
    Digest running = format::zeroDigest;
    SequenceBytes buffer;
    for (std::int64_t first = 0; first < completeBlocks; first += batch) {
        const std::int64_t end = std::min(first + batch, completeBlocks);
        buffer.resize(static_cast<std::size_t>((end - first - 1) * stride + blockBytes));
        readRecords(layout_.blockOffset(first), buffer);
        const SequenceBytes entries = io::readFully(digestsFD_.get(), digestsPath_, format::digestEntryOffset(first),
                                                    (end - first) * format::digestEntryBytes);
        for (std::int64_t j = first; j < end; ++j) {
            const auto block = SequenceByteView(buffer).subspan(static_cast<std::size_t>((j - first) * stride),
                                                                static_cast<std::size_t>(blockBytes));
            const Digest digest = format::sha256(block);
            if (!sameDigest(digest, digestOf(entries, j - first, 0))) {
                throw SequenceStateError::digestMismatch(name(), j);
            }
            // The chain is rebuilt from the computed digests and compared at every block, so an
            // error names the first block where the stored chain departs from the data.
            running = format::chainStep(running, digest);
            if (!sameDigest(running, digestOf(entries, j - first, 1))) {
                throw SequenceStateError::chainMismatch(name(), (j + 1) * r);
            }
        }
    }
    // Compares the rebuilt chain with the one in memory, which catches a digests file that agrees
    // with its records but not with the committed state. With no complete blocks both are the zero
    // digest.
    if (running != chain_) throw SequenceStateError::chainMismatch(name(), committedRecords_);
    const std::int64_t tailRecords = committedRecords_ % r;
    if (tailRecords > 0) {
        SequenceBytes onDisk(static_cast<std::size_t>(tailRecords * layout_.recordBytes()));
        readRecords(layout_.blockOffset(completeBlocks), onDisk);
        // The tail in memory was checked against the manifest at open or built by a later commit
        // or cut, so it stands in for a stored digest here.
        if (format::sha256(onDisk) != format::sha256(tail_)) {
            throw SequenceStateError::digestMismatch(name(), completeBlocks);
        }
    }
    return {name(), committedRecords_, completeBlocks, tailRecords};
}

// Reads the blocks from first up to, but not including, end in one read and checks those not yet
// verified. The range must hold at least one block, all complete and committed. On a mismatch it
// throws, so the caller gets no bytes from the run.
SequenceBytes Stream::readBlocks(std::int64_t first, std::int64_t end, ReadCounters& counters) {
    const std::int64_t stride = layout_.blockStride();
    const std::int64_t blockBytes = layout_.blockBytes();
    // The read stops at the last block's data and leaves out the rest of its stride. Three blocks
    // of 4,000 bytes at a stride of 4,096 need 2 x 4,096 + 4,000 = 12,192 bytes.
    SequenceBytes buffer(static_cast<std::size_t>((end - first - 1) * stride + blockBytes));
    readRecords(layout_.blockOffset(first), buffer);
    counters.recordReads += 1;
    counters.recordReadBytes += buffer.size();
    noteRead(counters, buffer.size());

    // When all blocks in the run were verified earlier, the digests file is not read at all. A
    // single unverified block brings in the entries of the whole run.
    bool allVerified = true;
    for (std::int64_t j = first; j < end && allVerified; ++j) allVerified = isVerified(j);
    if (allVerified) return buffer;

    const SequenceBytes entries = readDigestEntries(first, end, counters);
    for (std::int64_t j = first; j < end; ++j) {
        if (isVerified(j)) continue;
        const auto block = SequenceByteView(buffer).subspan(static_cast<std::size_t>((j - first) * stride),
                                                            static_cast<std::size_t>(blockBytes));
        if (!sameDigest(format::sha256(block), digestOf(entries, j - first, 0))) {
            throw SequenceStateError::digestMismatch(name(), j);
        }
        // Marked one by one, so blocks that passed before a failing one stay verified.
        markVerified(j);
        counters.blocksVerified += 1;
    }
    return buffer;
}

SequenceBytes Stream::readDigestEntries(std::int64_t first, std::int64_t end, ReadCounters& counters) const {
    const std::int64_t length = (end - first) * format::digestEntryBytes;
    SequenceBytes entries = io::readFully(digestsFD_.get(), digestsPath_, format::digestEntryOffset(first), length);
    counters.digestReads += 1;
    counters.digestReadBytes += entries.size();
    noteRead(counters, entries.size());
    return entries;
}

// One bit for each block, with the vector grown only when needed: block 70 is bit 6 of word 1.
void Stream::markVerified(std::int64_t block) {
    const auto word = static_cast<std::size_t>(block / 64);
    if (verified_.size() <= word) verified_.resize(word + 1, 0);
    verified_[word] |= std::uint64_t{1} << (block % 64);
}

bool Stream::isVerified(std::int64_t block) const noexcept {
    const auto word = static_cast<std::size_t>(block / 64);
    // A block beyond the end of the bitmap counts as unverified, so the bitmap need not grow when
    // blocks are committed.
    return word < verified_.size() && ((verified_[word] >> (block % 64)) & 1U) != 0;
}

void Stream::appendPending(SequenceByteView records) {
    pending_.insert(pending_.end(), records.begin(), records.end());
}

// The count must be a whole number of records and no larger than the buffer, since a larger one
// would add bytes that were never appended.
void Stream::keepPending(std::int64_t bytes) { pending_.resize(static_cast<std::size_t>(bytes)); }

// Writes and flushes the pending records and returns the state they lead to, without changing the
// stream. The new bytes lie beyond the committed lengths, so until a manifest names them an open
// cuts them off again.
Stream::CommittedState Stream::writePending() const {
    const std::int64_t recordBytes = layout_.recordBytes();
    const std::int64_t r = layout_.recordsPerBlock();
    const std::int64_t newRecords = static_cast<std::int64_t>(pending_.size()) / recordBytes;
    if (newRecords == 0) return currentState();
    const std::int64_t total = sequence_math::checkedAdd(committedRecords_, newRecords, "records");

    // Records, one positional write per block touched; committed bytes are never rewritten.
    for (std::int64_t h = committedRecords_; h < total;) {
        // Stops at the block's end because the next block starts at its own stride offset. With 4
        // records a block, 6 committed and 3 pending, record 6 and 7 go in one write and record 8
        // in another.
        const std::int64_t end = std::min((h / r + 1) * r, total);
        const auto from = static_cast<std::size_t>((h - committedRecords_) * recordBytes);
        const auto length = static_cast<std::size_t>((end - h) * recordBytes);
        io::writeFully(recordsFD_.get(), recordsPath_, layout_.recordOffset(h),
                       SequenceByteView(pending_).subspan(from, length));
        h = end;
    }

    // Digest entries of every block the pending records complete, chained on the committed chain.
    const auto blockBytes = static_cast<std::size_t>(layout_.blockBytes());
    // Starts from the committed partial block, whose bytes must be hashed together with the
    // pending ones that complete it.
    CommittedState state{total, chain_, tail_};
    SequenceBytes entries;
    SequenceByteView rest(pending_);
    while (!rest.empty()) {
        const std::size_t take = std::min(blockBytes - state.tail.size(), rest.size());
        state.tail.insert(state.tail.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
        // Falling short of a full block means the pending bytes are used up; what has gathered
        // becomes the new partial block.
        if (state.tail.size() < blockBytes) break;
        const Digest blockDigest = format::sha256(state.tail);
        state.chain = format::chainStep(state.chain, blockDigest);
        entries.insert(entries.end(), blockDigest.begin(), blockDigest.end());
        entries.insert(entries.end(), state.chain.begin(), state.chain.end());
        state.tail.clear();
    }
    if (!entries.empty()) {
        // The first new entry belongs to the block that was partial or not yet begun. With 4
        // records a block and 6 committed, that is entry 6 / 4 = 1, after the entry of block 0.
        io::writeFully(digestsFD_.get(), digestsPath_, format::digestEntryOffset(committedRecords_ / r), entries);
    }
    // Both files are flushed before returning, because the caller next writes a manifest that
    // relies on their contents.
    io::barrierFlush(recordsFD_.get(), recordsPath_);
    io::barrierFlush(digestsFD_.get(), digestsPath_);
    return state;
}

// Works out the chain and partial block as they were at a smaller or equal committed count,
// without changing committed fields or files. The count must not exceed the committed records, as
// the digest entries and tail bytes are taken from what is already stored.
Stream::CommittedState Stream::committedState(std::int64_t records, ReadCounters& counters) {
    const std::int64_t r = layout_.recordsPerBlock();
    const std::int64_t completeBlocks = records / r;
    CommittedState state{records, format::zeroDigest, {}};
    if (completeBlocks > 0) {
        const SequenceBytes entry = readDigestEntries(completeBlocks - 1, completeBlocks, counters);
        std::copy(entry.begin() + 32, entry.end(), state.chain.begin());
    }
    const std::int64_t tailRecords = records - completeBlocks * r;
    if (tailRecords > 0) {
        const auto length = static_cast<std::size_t>(tailRecords * layout_.recordBytes());
        // A cut inside the current partial block is a prefix of the tail in memory. That block is
        // not complete on disk and has no digest entry, so it could not go through readBlocks.
        if (completeBlocks == committedRecords_ / r) {
            state.tail.assign(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(length));
        } else {
            // The cut falls inside a complete block, which is read whole and verified before its
            // first records become the new tail.
            const SequenceBytes block = readBlocks(completeBlocks, completeBlocks + 1, counters);
            state.tail.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    return state;
}

// Takes over a state once it is in force, after a commit as well as after a cut, and drops all
// pending records.
void Stream::adopt(const CommittedState& state) {
    committedRecords_ = state.records;
    chain_ = state.chain;
    tail_ = state.tail;
    pending_.clear();
    const std::int64_t firstCleared = state.records / layout_.recordsPerBlock();
    const auto firstWord = static_cast<std::size_t>(firstCleared / 64);
    if (firstWord < verified_.size()) {
        // Forgets every block from the new partial one onwards, since later commits may write
        // other records there. With 70 complete blocks, word 1 keeps its lowest 6 bits (blocks 64
        // to 69); with 64 the mask is 0 and the whole word is cleared.
        verified_[firstWord] &= (std::uint64_t{1} << (firstCleared % 64)) - 1;
        verified_.resize(firstWord + 1);
    }
}

// Leaves the stream's memory alone, so the store can adopt the state first and cut afterwards. The
// digests file keeps entries for complete blocks only; a partial block remains in the records file
// alone.
void Stream::cutFiles(const CommittedState& state) const {
    io::cutFile(recordsFD_.get(), recordsPath_, layout_.recordsFileBytes(state.records));
    io::cutFile(digestsFD_.get(), digestsPath_, format::digestEntryOffset(state.records / layout_.recordsPerBlock()));
}

// Cuts the files before memory follows, so a failed cut leaves the stream's fields at the old
// state.
void Stream::cut(const CommittedState& state) {
    cutFiles(state);
    adopt(state);
}

void Stream::close() noexcept {
    recordsFD_.close();
    digestsFD_.close();
}

}  // namespace corvane
