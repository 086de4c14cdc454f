// Reading records of the sequence-state file store and pricing its paged placement.
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"
#include "storage/sequence_state/SequenceStateFileFormat.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateFileStream.hpp"
#include "storage/sequence_state/SequenceStoreRules.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace format = SequenceStateFileFormat;
using sequence_math::checkedAdd;
using sequence_math::checkedMultiply;

// Returns the requested records packed together in range order. Each record comes from one of
// three places, by index: complete committed blocks on disk, then the committed partial block,
// then pending records. The disk part is copied first, which matches range order because lower
// indexes come first.
SequenceBytes SequenceStateFileStore::read(const std::string& name, const SequenceRecordRanges& ranges) {
    Stream& stream = this->stream(name);
    const std::int64_t held = stream.heldRecords();
    sequence_store_rules::checkReadBound(name, ranges, held, "held");
    sequence_store_rules::checkPolicyCandidates(name, stream.policy(), held, ranges);

    const std::int64_t recordBytes = stream.layout().recordBytes();
    const std::int64_t r = stream.layout().recordsPerBlock();
    const std::int64_t stride = stream.layout().blockStride();
    // The size is checked before the buffer is allocated, since the copies below rely on it
    // holding every requested record.
    SequenceBytes result(static_cast<std::size_t>(checkedMultiply(ranges.recordCount(), recordBytes, "a read")));
    std::size_t written = 0;
    const auto copy = [&](const std::uint8_t* source, std::int64_t records) {
        const auto bytes = static_cast<std::size_t>(records * recordBytes);
        std::memcpy(result.data() + written, source, bytes);
        written += bytes;
    };

    // Records in complete committed blocks come from the records file, in runs of consecutive
    // blocks that fit in one read.
    const std::int64_t firstInMemory = (stream.committedRecords() / r) * r;
    // The parts of the ranges that lie on disk, and the blocks they touch without repeats. With 4
    // records a block and 10 committed, records from 8 on are in memory, so ranges 1 to 3 and 6 to
    // 12 (upper ends excluded) leave 1 to 3 and 6 to 8 here, in blocks 0 and 1.
    std::vector<SequenceRecordRange> onDisk;
    std::vector<std::int64_t> blocks;
    for (const auto& range : ranges.ranges()) {
        const std::int64_t end = std::min(range.upper, firstInMemory);
        if (range.lower >= end) continue;
        onDisk.push_back({range.lower, end});
        // Starting after the last listed block keeps a block shared by two ranges from being read
        // twice. With 4 records a block, ranges 1 to 2 and 3 to 6 both touch block 0, and the
        // second range adds only block 1.
        for (std::int64_t b = std::max(range.lower / r, blocks.empty() ? 0 : blocks.back() + 1); b <= (end - 1) / r;
             ++b) {
            blocks.push_back(b);
        }
    }
    // A run is limited by whole strides: a 10,000-byte maximum with a 4,096-byte stride allows 2
    // blocks per read.
    const std::int64_t runLimit = std::max<std::int64_t>(1, maximumReadBytes_ / stride);
    std::size_t segment = 0;
    // The cursor into the disk ranges outlives each run, because a range may span several runs and
    // a run may serve several ranges.
    std::int64_t nextRecord = onDisk.empty() ? 0 : onDisk.front().lower;
    for (std::size_t i = 0; i < blocks.size();) {
        std::size_t j = i + 1;
        while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1 && static_cast<std::int64_t>(j - i) < runLimit) ++j;
        const std::int64_t first = blocks[i];
        const std::int64_t end = blocks[j - 1] + 1;
        const SequenceBytes buffer = stream.readBlocks(first, end, counters_);
        const std::int64_t runEnd = std::min(end * r, firstInMemory);
        while (segment < onDisk.size()) {
            const std::int64_t from = std::max(onDisk[segment].lower, nextRecord);
            // This range starts in a later run, so the current buffer has nothing more to give.
            if (from >= runEnd) break;
            const std::int64_t to = std::min(onDisk[segment].upper, runEnd);
            for (std::int64_t record = from; record < to;) {
                // Copies at most up to the end of the current block, since the stride may leave a
                // gap between the data of two blocks. With 4 records a block, records 2 to 7 (7
                // excluded) are copied as 2 and then 3 records.
                const std::int64_t count = std::min(to, (record / r + 1) * r) - record;
                copy(buffer.data() + (record / r - first) * stride + (record % r) * recordBytes, count);
                record += count;
            }
            nextRecord = to;
            // The range goes on past this run, so it stays current and the next run resumes at
            // nextRecord.
            if (to < onDisk[segment].upper) break;
            ++segment;
            if (segment < onDisk.size()) nextRecord = onDisk[segment].lower;
        }
        i = j;
    }

    // The committed partial block and the pending records are served from memory.
    const std::int64_t committed = stream.committedRecords();
    for (const auto& range : ranges.ranges()) {
        // For a range wholly on disk both copies below are skipped. With 4 records a block and 10
        // committed, range 6 to 12 takes records 8 and 9 from the tail and 10 and 11 from pending.
        const std::int64_t from = std::max(range.lower, firstInMemory);
        const std::int64_t tailEnd = std::min(range.upper, committed);
        if (from < tailEnd) copy(stream.tail().data() + (from - firstInMemory) * recordBytes, tailEnd - from);
        const std::int64_t pendingFrom = std::max(from, committed);
        if (pendingFrom < range.upper) {
            copy(stream.pending().data() + (pendingFrom - committed) * recordBytes, range.upper - pendingFrom);
        }
    }
    return result;
}

// Prices the store by arithmetic alone, with no file access. The figures are upper estimates for
// reads: they take no account of runs of blocks sharing a read or of blocks already verified.
SequenceStateTerms SequenceStateFileStore::terms(const SequenceStateTermsRequest& request) const {
    std::int64_t resident = 0;
    std::int64_t stored = 0;
    std::int64_t readBytes = 0;
    std::int64_t reads = 0;
    std::int64_t writeBytes = 0;
    std::int64_t transient = 0;
    const std::int64_t maximum = maximumReadBytes_;
    const auto nonNegative = [](std::int64_t value) { return std::max<std::int64_t>(0, value); };
    for (const auto& stream : streams_) {
        const std::int64_t p = stream->descriptor().geometry().positionsPerRecord();
        const auto& layout = stream->layout();
        const std::int64_t r = layout.recordsPerBlock();
        const std::int64_t recordBytes = layout.recordBytes();
        const std::int64_t stride = layout.blockStride();
        const std::int64_t n = request.positions() / p;
        const std::int64_t complete = n / r;
        const std::int64_t blocks = ceilingDivide(n, r);
        const auto selected = request.selectedRecordsPerToken();
        const std::int64_t s = selected ? std::min(n, *selected) : n;
        // In the worst case each selected record lies in a different block, but never in more
        // blocks than exist. With 1,000 records in blocks of 64 there are 16 blocks, so 10
        // selected records touch 10 and 100 touch 16.
        const std::int64_t touched = std::min(blocks, s);

        // What a stream keeps in memory: a partial block of at most r - 1 records, and the
        // verified bitmap at one 8-byte word for every 64 blocks.
        const std::int64_t streamResident =
            checkedAdd(nonNegative(checkedMultiply(r - 1, recordBytes, "resident bytes")),
                       checkedMultiply(8, ceilingDivide(blocks, 64), "resident bytes"), "resident bytes");
        resident = checkedAdd(resident, nonNegative(streamResident), "resident bytes");

        std::int64_t recordsFile = 0;
        try {
            recordsFile = layout.recordsFileBytes(n);
        } catch (const SequenceStateError&) {
            throw SequenceStateError::arithmeticOverflow("stored bytes");
        }
        // Only complete blocks have a digest entry, so the count here is rounded down while the
        // block count above is rounded up.
        const std::int64_t digestsFile =
            checkedAdd(format::digestHeaderBytes, checkedMultiply(format::digestEntryBytes, complete, "stored bytes"),
                       "stored bytes");
        stored = checkedAdd(stored, nonNegative(checkedAdd(recordsFile, digestsFile, "stored bytes")), "stored bytes");

        const std::int64_t streamReadBytes =
            checkedMultiply(touched, checkedAdd(stride, format::digestEntryBytes, "reads"), "reads");
        readBytes = checkedAdd(readBytes, nonNegative(streamReadBytes), "read bytes");
        // Two reads for each touched block: one for its records and one for its digest entry.
        reads = checkedAdd(reads, nonNegative(checkedMultiply(2, touched, "reads")), "reads");
        writeBytes =
            checkedAdd(writeBytes, checkedAdd(recordBytes, format::digestEntryBytes, "write bytes"), "write bytes");

        const std::int64_t append =
            checkedMultiply(recordBytes, ceilingDivide(request.passPositions(), p), "an append");
        // A run's buffer is never priced above the largest allowed read; the digest entries below
        // are limited in the same way, to the blocks that fit in one read.
        const std::int64_t staging = std::min(checkedMultiply(touched, stride, "read staging"), maximum);
        const std::int64_t result = checkedMultiply(s, recordBytes, "a read's result");
        const std::int64_t digests =
            checkedMultiply(format::digestEntryBytes, std::min(maximum / stride, touched), "digest entries");
        std::int64_t streamTransient = 0;
        for (std::int64_t part : {append, staging, result, digests}) {
            streamTransient = checkedAdd(streamTransient, nonNegative(part), "transient");
        }
        // Transient bytes are added up over the streams, as if all of them were being appended to
        // and read at the same time.
        transient = checkedAdd(transient, streamTransient, "transient bytes");
    }
    const auto unsignedTerm = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    return {SequencePlacementKind::paged, unsignedTerm(resident),   unsignedTerm(stored),   unsignedTerm(readBytes),
            unsignedTerm(reads),          unsignedTerm(writeBytes), unsignedTerm(transient)};
}

}  // namespace corvane
