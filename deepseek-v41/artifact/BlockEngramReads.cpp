// The engram table of an opened block unit: its rows read as their pages through the unit's reads,
// or sliced from the table held in memory (every page read once), and what holding it and looking
// rows up cost in bytes.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <span>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/artifact/EngramPageBound.hpp"
#include "model-weights/reads/JoinedRanges.hpp"
#include "model-weights/reads/WindowedReads.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "storage/containers/EngramContainerError.hpp"

namespace corvane {

using v41::engramError;

namespace {

// One requested engram row: its page and where its values and scales lie in it.
struct PlannedEngramRow {
    // The two page fields address different things: page is the index within the part, used
    // against the table in memory, and pageOffset is the position in the file, used for reads. The
    // value and scale offsets count from the start of the page.
    std::uint64_t row = 0;
    std::uint64_t page = 0;
    std::uint64_t pageOffset = 0;
    std::int64_t valueOffset = 0;
    std::int64_t scaleOffset = 0;
};

// Turns a table row into its place and refuses a layout whose values or scales would leave the
// page. engramSlice does no bounds check of its own and depends on this one.
PlannedEngramRow planEngramRow(const EngramRowPageContainer::Layout& layout, std::uint64_t row) {
    const EngramRowPageContainer::RowLocation location = layout.location(row);
    // Compares the length with the room left rather than adding offset and length, so the sum
    // cannot overflow. In a 16384-byte page, offset 16300 leaves 84 bytes, so a length of 100 is
    // refused.
    const auto inside = [&layout](std::int64_t offset, std::int64_t length) {
        return offset >= 0 && length >= 0 && offset <= layout.pageBytes && length <= layout.pageBytes - offset;
    };
    if (!inside(location.valueOffsetInPage, layout.rowValueBytes) ||
        !inside(location.scaleOffsetInPage, layout.rowScaleBytes)) {
        throw EngramContainerError::geometryUnsupported("row " + std::to_string(row) + " reaches outside its " +
                                                        std::to_string(layout.pageBytes) + "-byte page");
    }
    return {row, location.page, location.pageOffset, location.valueOffsetInPage, location.scaleOffsetInPage};
}

// Returns a copy, so the row remains valid after the read buffer or held table behind the page is
// gone.
std::vector<std::uint8_t> engramSlice(std::span<const std::byte> page, std::int64_t offset, std::int64_t length) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(page.data()) + offset;
    return std::vector<std::uint8_t>(from, from + length);
}

// The positive test comes first because pageBytes is a divisor in the last one. A 32768-byte page
// is refused, as 16384 % 32768 leaves 16384 rather than 0.
void requireReadablePages(const EngramRowPageContainer::Layout& layout) {
    const std::int64_t pageBytes = layout.pageBytes;
    if (pageBytes <= 0 || pageBytes % EngramRowPageContainer::pageAlignment != 0 ||
        EngramRowPageContainer::headerBytes % pageBytes != 0) {
        throw EngramContainerError::geometryUnsupported("pageBytes " + std::to_string(pageBytes) +
                                                        " is not an aligned read that divides the 16384-byte header");
    }
}

// Reads the pages at `pageOffsets` (file offsets, ascending, distinct) of one part: pages that
// follow one another are one read, the reads go in rounds the arena's engram term holds, and each
// page is handed to `landed` (its offset and bytes) while its read is held.
void readPages(DeepSeekV41UnitReads& unitReads, const DeepSeekV41EngramGeometry::Part& part,
               const std::vector<std::uint64_t>& pageOffsets,
               const std::function<void(std::uint64_t, std::span<const std::byte>)>& landed,
               const DeepSeekV41BlockArtifact::CancellationCheck* check) {
    const auto pageBytes = static_cast<std::uint64_t>(part.layout.pageBytes);
    // Held to at least 1 so that the rounding below never works with a zero granule.
    const std::uint64_t granule =
        static_cast<std::uint64_t>(std::max<std::int64_t>(unitReads.pipeline()->configuration().granuleBytes, 1));
    std::vector<ByteSpan> pages;
    for (const std::uint64_t offset : pageOffsets) pages.push_back({offset, pageBytes});
    const JoinedRanges joined = joinRanges(pages, 0, DeepSeekV41BlockArtifact::engramRoundBytes);
    // Each round's first read, then the end.
    std::vector<std::size_t> rounds;
    std::uint64_t roundBytes = 0;
    for (std::size_t read = 0; read < joined.reads.size(); ++read) {
        // A read is charged its length rounded up to whole granules plus one more granule. With a
        // 4096-byte granule, a 5000-byte read counts as 8192 + 4096 = 12288 bytes.
        const std::uint64_t bytes = roundUp(joined.reads[read].length, granule).value_or(UINT64_MAX) + granule;
        // The first read opens a round whatever its size, so a read that alone exceeds the limit
        // still gets a round. With a limit of 100 and costs of 60, 30 and 20, rounds start at
        // reads 0 and 2.
        if (rounds.empty() || roundBytes + bytes > DeepSeekV41BlockArtifact::engramRoundBytes) {
            rounds.push_back(read);
            roundBytes = 0;
        }
        roundBytes += bytes;
    }
    // The closing entry lets round r cover the reads from rounds[r] up to, but not including,
    // rounds[r + 1]. With no pages the list is just {0}, which makes zero rounds.
    rounds.push_back(joined.reads.size());
    readInGroups(
        rounds.size() - 1,
        [&](std::size_t round) {
            // Polled once per round, before its reads are submitted. Both a null pointer and an
            // empty function mean there is nothing to poll.
            if (check && *check) (*check)();
            std::vector<DeepSeekV41UnitReads::Range> ranges;
            for (std::size_t read = rounds[round]; read < rounds[round + 1]; ++read) {
                ranges.push_back({part.fileReference, part.layout.fileBytes(), joined.reads[read].offset,
                                  joined.reads[read].length});
            }
            return unitReads.submit(ranges, ReadKind::other, 0, false);
        },
        [&](std::size_t round, const std::vector<std::span<std::byte>>& reads) {
            // Goes through the whole page list and skips pages of other rounds. The buffers are
            // numbered from the round's own first read, hence the subtraction: in a round that
            // starts at read 2, read 3 is reads[1].
            for (std::size_t page = 0; page < pageOffsets.size(); ++page) {
                const auto& [read, offsetInRead] = joined.places[page];
                if (read < rounds[round] || read >= rounds[round + 1]) continue;
                // The span points into the read's buffer, so the receiver has to copy what it
                // wants to keep before returning.
                landed(pageOffsets[page], reads[read - rounds[round]].subspan(offsetInRead, pageBytes));
            }
        });
}

}  // namespace

// Results follow the order of the request, and a row asked for twice is returned twice, each with
// its own bytes. With a held table the rows are cut from memory; otherwise their pages are read
// through the unit.
std::vector<EngramRowPageContainer::Row> DeepSeekV41BlockArtifact::engramRows(const std::vector<std::uint64_t>& rows,
                                                                              const HeldEngramTable* held) const {
    if (!engram_) throw engramError(unitID_ + " publishes no engram table");
    // Every row is located first: the first refusal ends the call before any read.
    std::map<std::int64_t, std::vector<std::size_t>> byPart;
    std::map<std::int64_t, const DeepSeekV41EngramGeometry::Part*> parts;
    std::vector<PlannedEngramRow> planned(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const DeepSeekV41EngramGeometry::Part* part = engram_->partContainingRow(rows[i]);
        if (part == nullptr) {
            throw engramError("row " + std::to_string(rows[i]) + " is outside the " +
                              std::to_string(engram_->tableRows) + "-row table of " + unitID_);
        }
        requireReadablePages(part->layout);
        planned[i] = planEngramRow(part->layout, rows[i]);
        // Stores positions in the request, not row numbers. Rows {7, 3, 7} become positions 0, 1
        // and 2, so each result finds its slot even after grouping by part and with repeated rows.
        byPart[part->partIndex].push_back(i);
        parts[part->partIndex] = part;
    }
    std::vector<EngramRowPageContainer::Row> result(rows.size());
    const auto take = [&](std::size_t i, const EngramRowPageContainer::Layout& layout,
                          std::span<const std::byte> page) {
        result[i] =
            EngramRowPageContainer::Row{rows[i], engramSlice(page, planned[i].valueOffset, layout.rowValueBytes),
                                        engramSlice(page, planned[i].scaleOffset, layout.rowScaleBytes)};
    };
    // This path returns without asking for the unit's reads, so no file is touched when the table
    // is in memory.
    if (held) {
        for (const auto& [index, members] : byPart) {
            const EngramRowPageContainer::Layout& layout = parts.at(index)->layout;
            const auto found = held->pages.find(index);
            const auto pageBytes = static_cast<std::uint64_t>(layout.pageBytes);
            for (const std::size_t i : members) {
                // The held bytes of a part begin at its first page, not at the file header, so the
                // page index alone gives the position: page 3 of 16384-byte pages starts at 49152.
                const std::uint64_t at = planned[i].page * pageBytes;
                // The start is compared with the size before being subtracted from it; in another
                // order the unsigned subtraction could wrap and let a short table through.
                if (found == held->pages.end() || at > found->second.size() || pageBytes > found->second.size() - at) {
                    throw engramError(unitID_ + "'s held engram table lacks the page of row " +
                                      std::to_string(rows[i]));
                }
                take(i, layout,
                     std::span<const std::byte>(reinterpret_cast<const std::byte*>(found->second.data()) + at,
                                                pageBytes));
            }
        }
        return result;
    }
    const std::shared_ptr<DeepSeekV41UnitReads> unitReads = reads();
    for (const auto& [index, members] : byPart) {
        const DeepSeekV41EngramGeometry::Part& part = *parts.at(index);
        // The set supplies the ascending, distinct offsets readPages requires, and rows that share
        // a page cause it to be read once.
        std::set<std::uint64_t> pageOffsets;
        for (const std::size_t i : members) pageOffsets.insert(planned[i].pageOffset);
        readPages(
            *unitReads, part, std::vector<std::uint64_t>(pageOffsets.begin(), pageOffsets.end()),
            [&](std::uint64_t offset, std::span<const std::byte> page) {
                // One page can hold several requested rows, so the search continues after the
                // first match.
                for (const std::size_t i : members) {
                    if (planned[i].pageOffset == offset) take(i, part.layout, page);
                }
            },
            nullptr);
    }
    return result;
}

// front() is valid because engramRows either throws or returns exactly one result per requested
// row.
EngramRowPageContainer::Row DeepSeekV41BlockArtifact::engramRow(std::uint64_t row) const {
    return engramRows({row}).front();
}

// Loads the table part by part into one buffer each, keyed by part index and holding the pages
// without the file header. engramRows relies on exactly this arrangement.
DeepSeekV41BlockArtifact::HeldEngramTable DeepSeekV41BlockArtifact::readEngramTable(
    const CancellationCheck* check) const {
    if (!engram_) throw engramError(unitID_ + " publishes no engram table");
    HeldEngramTable held;
    const std::shared_ptr<DeepSeekV41UnitReads> unitReads = reads();
    for (const DeepSeekV41EngramGeometry::Part& part : engram_->parts) {
        requireReadablePages(part.layout);
        const std::uint64_t bytes = part.layout.pagedBytes();
        // Tests that the part fits a size_t and that the running total cannot wrap, both before
        // anything is allocated for it.
        if (bytes > std::numeric_limits<std::size_t>::max() || bytes > UINT64_MAX - held.bytes) {
            throw engramError(unitID_ + "'s engram table exceeds the memory a process can address");
        }
        std::vector<std::uint8_t> pages(static_cast<std::size_t>(bytes));
        std::vector<std::uint64_t> offsets;
        offsets.reserve(static_cast<std::size_t>(part.layout.pageCount));
        for (std::uint64_t page = 0; page < part.layout.pageCount; ++page)
            offsets.push_back(part.layout.pageOffset(page));
        readPages(
            *unitReads, part, offsets,
            [&](std::uint64_t offset, std::span<const std::byte> landed) {
                // Offsets are file positions while the buffer begins at the first page. If that
                // page is at 16384, a page read from 24576 is copied to byte 8192.
                std::memcpy(pages.data() + (offset - part.layout.firstPageOffset), landed.data(), landed.size());
            },
            check);
        held.bytes += bytes;
        // Moved only after readPages has returned, since its callback writes into this buffer by
        // reference.
        held.pages[part.partIndex] = std::move(pages);
    }
    return held;
}

// Adds up the same page bytes that readEngramTable allocates, so the cost can be known without
// loading. A total that does not fit saturates instead of wrapping, and a block without a table
// costs 0.
std::uint64_t DeepSeekV41BlockArtifact::engramTableBytes() const {
    if (!engram_) return 0;
    SaturatingSum bytes;
    for (const DeepSeekV41EngramGeometry::Part& part : engram_->parts) bytes.add(part.layout.pagedBytes());
    return bytes.value;
}

// Gives the bound the table's total page count and its largest page size. A page count that
// overflows becomes UINT64_MAX, so the limit is never understated by wrapping.
std::uint64_t DeepSeekV41BlockArtifact::engramPageBytesPerToken(std::int64_t rowsPerToken) const {
    if (!engram_) return 0;
    std::uint64_t pages = 0;
    std::int64_t widest = 0;
    for (const DeepSeekV41EngramGeometry::Part& part : engram_->parts) {
        pages = checkedAdd(pages, part.layout.pageCount).value_or(UINT64_MAX);
        widest = std::max(widest, part.layout.pageBytes);
    }
    return engramPageBoundBytes(rowsPerToken, pages, widest);
}

}  // namespace corvane
