// The session-state writer: checks, the tensor plan, the streamed file.
#include "deepseek-v41/session/DeepSeekV41SessionWriter.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <span>
#include <thread>
#include <vector>

#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "platform/files/PositionalIO.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV41SessionState {

namespace {

using nlohmann::json;

// Checks a generation's state, plans its tensors and streams them into a replacement file that
// takes the target's place only at commit. Planning fixes each tensor's offset and size and stores
// a callback; nothing is written until the whole header is known. The file holds a 16-byte lead,
// the JSON header, then the payload in plan order. The payload digest exists only after the last
// tensor, so the header goes out first with 64 zeros in its place and is rewritten at the same
// length. A refusal or I/O error leaves by exception, before commit is reached.
[[noreturn]] void refuseSessionWriter(std::string field, std::string detail) {
    throw DeepSeekV41SessionRefusal(std::move(field), std::move(detail));
}

// Subtracting from the maximum keeps the test itself from wrapping: with a at the maximum minus 5,
// a b of 5 passes and 6 is refused.
std::uint64_t checkedSum(std::uint64_t a, std::uint64_t b) {
    if (b > std::numeric_limits<std::uint64_t>::max() - a) refuseSessionWriter("payload", "its size overflows 64 bits");
    return a + b;
}

// Where tensor bytes go: the file (named in its errors by the target it will replace), the payload
// digest and a count. Small pieces are hashed and
// written in turn. A large piece is hashed on a second thread while this one writes it, the two a
// few chunks apart so that the hash reads bytes the write has just brought into the cache; both
// only read the bytes, and the piece is hashed whole before the next one starts, so the order
// holds. Written ranges are handed to writeback as they fill, so that the closing fsync finds most
// of the file already on its way to the disk.
class Sink {
public:
    // The descriptor is borrowed, never closed here. Writeback tracking starts at the sink's own
    // offset, so a payload sink does not count the header bytes before it.
    Sink(int descriptor, std::string path, std::uint64_t fileOffset)
        : descriptor_(descriptor), path_(std::move(path)), fileOffset_(fileOffset) {
        flushedUpTo_ = fileOffset;
    }

    // Returns only when the whole piece is both written and hashed, so the caller may free or
    // reuse the data straight afterwards.
    void put(const void* data, std::size_t count) {
        written_ += count;
        // A piece below 4 MiB is not worth a thread. One of exactly 4 MiB already takes the
        // two-thread path.
        if (count < concurrentHashBytes) {
            hasher_.update(data, count);
            write(data, count);
            return;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        std::atomic<std::size_t> released{0};  // bytes the hash may take
        // Advanced by the hashing thread alone; the writing thread reads it to decide whether to
        // wait.
        std::atomic<std::size_t> hashed{0};
        std::atomic<bool> abandoned{false};
        std::thread hashing([&] {
            std::size_t done = 0;
            while (done < count) {
                // Blocks only while released still equals done. If the writer has moved on several
                // chunks meanwhile, the next update takes them all at once.
                released.wait(done, std::memory_order_acquire);
                if (abandoned.load(std::memory_order_acquire)) return;
                const std::size_t ready = released.load(std::memory_order_acquire);
                hasher_.update(bytes + done, ready - done);
                done = ready;
                hashed.store(done, std::memory_order_release);
                hashed.notify_one();
            }
        });
        try {
            for (std::size_t offset = 0; offset < count;) {
                const std::size_t piece = std::min(chunkBytes, count - offset);
                // The release store makes the chunk available before its own write starts, so both
                // threads may be reading it at once.
                released.store(offset + piece, std::memory_order_release);
                released.notify_one();
                write(bytes + offset, piece);
                offset += piece;
                // Stay at most two chunks ahead of the hash, so that it finds the bytes still cached.
                for (std::size_t seen = hashed.load(std::memory_order_acquire); seen + 2 * chunkBytes < offset;
                     seen = hashed.load(std::memory_order_acquire)) {
                    hashed.wait(seen, std::memory_order_acquire);
                }
            }
        } catch (...) {
            // The flag is set before released changes, so a hash thread woken by that change sees
            // it and stops. Storing count ends the wait, since done is below count for as long as
            // the loop runs. The join must come before the rethrow: the thread uses this frame's
            // locals, and destroying a joinable std::thread terminates the program.
            abandoned.store(true, std::memory_order_release);
            released.store(count, std::memory_order_release);
            released.notify_one();
            hashing.join();
            throw;
        }
        hashing.join();
    }
    std::uint64_t written() const noexcept { return written_; }
    // Finalizes the hash, so it belongs after the last put.
    std::string digest() { return hexString(hasher_.finalize()); }

private:
    static constexpr std::size_t concurrentHashBytes = 4u << 20;
    static constexpr std::size_t chunkBytes = 1u << 20;
    static constexpr std::uint64_t writebackBytes = 16u << 20;

    // Writes at an explicit offset, so two sinks can share one descriptor without disturbing each
    // other. A short write is an error even when no errno came with it; EIO then stands in.
    void write(const void* data, std::size_t count) {
        const PositionalTransfer wrote = pwriteFull(descriptor_, data, count, fileOffset_);
        fileOffset_ += wrote.bytes;
        if (wrote.bytes != count)
            throw FileError::fromErrno("write", path_, wrote.errorNumber ? wrote.errorNumber : EIO);
        if (fileOffset_ - flushedUpTo_ >= writebackBytes) {
            // Only a start: durability still comes from the fsync at commit, which reports errors.
            (void)::sync_file_range(descriptor_, static_cast<off_t>(flushedUpTo_),
                                    static_cast<off_t>(fileOffset_ - flushedUpTo_), SYNC_FILE_RANGE_WRITE);
            // The next range starts where this one ended. A tail shorter than 16 MiB is never
            // started here and is left to the closing fsync.
            flushedUpTo_ = fileOffset_;
        }
    }

    int descriptor_;
    std::string path_;
    std::uint64_t fileOffset_;
    std::uint64_t flushedUpTo_;
    // During a large put only the hashing thread touches this; the join hands it back before the
    // next piece.
    SHA256::Hasher hasher_;
    std::uint64_t written_ = 0;
};

// Fills a small buffer and hands it to the sink when full.
class Chunker {
public:
    explicit Chunker(Sink& sink) : sink_(sink) { buffer_.reserve(capacity); }
    ~Chunker() = default;
    // Appends the low width bytes, least significant first: 0x01020304 at width 4 becomes 04 03 02
    // 01.
    void little(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        if (buffer_.size() >= capacity) flush();
    }
    // Must be called after the last value. The destructor does not flush, so a tail left in the
    // buffer would be lost and the tensor would come up short of its planned bytes.
    void flush() {
        if (!buffer_.empty()) sink_.put(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr std::size_t capacity = 1 << 16;
    Sink& sink_;
    std::vector<std::uint8_t> buffer_;
};

// An evaluated row-major array is written from its own storage; anything else is made so first.
void putArray(Sink& sink, const tensor::array& value) {
    if (value.is_available() && value.flags().row_contiguous) {
        sink.put(value.data<std::uint8_t>(), value.nbytes());
        return;
    }
    // Made when the tensor is emitted, not when it is planned, so this dense form lives only while
    // its own bytes are being written.
    tensor::array dense = tensor::contiguous(value);
    dense.eval();
    sink.put(dense.data<std::uint8_t>(), dense.nbytes());
}

// The entry is settled at planning time; emit runs later and must give exactly entry.bytes bytes,
// which write() checks.
struct Planned {
    TensorEntry entry;
    std::function<void(Sink&)> emit;
};

class Plan {
public:
    std::vector<Planned> tensors;
    std::uint64_t payload = 0;

    // The running payload size becomes the new entry's offset, so entries tile the payload without
    // gaps. Tensors of 100 and 40 bytes get offsets 0 and 100 and leave payload at 140.
    void add(std::string name, tensor::Dtype dtype, std::vector<std::int64_t> shape, std::function<void(Sink&)> emit) {
        const std::string typeName = dtypeName(dtype);
        const std::optional<std::uint64_t> bytes = storedBytes(dtype.size, shape);
        if (!bytes) refuseSessionWriter("payload", "its size overflows 64 bits");
        TensorEntry entry{std::move(name), typeName, std::move(shape), payload, *bytes};
        payload = checkedSum(payload, *bytes);
        tensors.push_back({std::move(entry), std::move(emit)});
    }

    void array(std::string name, const tensor::array& value) {
        std::vector<std::int64_t> shape(value.shape().begin(), value.shape().end());
        add(std::move(name), value.dtype(), std::move(shape), [value](Sink& sink) { putArray(sink, value); });
    }

    // Stores the blocks as one tensor, their bytes back to back in block order: blocks of 3 and 2
    // rows read as a single 5-row tensor. That needs one dtype throughout. There must be at least
    // one block, which callers ensure by checking count() first.
    void compressed(const std::string& name, const DeepSeekV41CompressedRows& rows) {
        const std::vector<tensor::array>& blocks = rows.blocks();
        const tensor::Dtype dtype = blocks.front().dtype();
        for (const tensor::array& block : blocks) {
            if (block.dtype() != dtype) {
                refuseSessionWriter(
                    name, "blocks of " + dtypeName(dtype) + " and " + std::string(tensor::dtype_name(block.dtype())));
            }
        }
        add(name, dtype, {rows.count(), rows.width()}, [blocks](Sink& sink) {
            for (const tensor::array& block : blocks) putArray(sink, block);
        });
    }

    // Splits rows of unequal length into flat values and an int64 length per row: {5,6}, {}, {7}
    // become values 5,6,7 and lengths 2,0,1, so empty rows survive. The callbacks hold rows by
    // reference, so the rows must stay alive and unchanged until the plan has been emitted.
    template <typename Value>
    void ragged(const std::string& base, const std::vector<std::vector<Value>>& rows, tensor::Dtype dtype,
                std::function<std::uint64_t(Value)> bits) {
        std::uint64_t total = 0;
        for (const auto& row : rows) total = checkedSum(total, row.size());
        const int width = dtype.size;
        add(base + ".values", dtype, {static_cast<std::int64_t>(total)}, [&rows, bits, width](Sink& sink) {
            Chunker chunker(sink);
            for (const auto& row : rows) {
                for (const Value value : row) chunker.little(bits(value), width);
            }
            chunker.flush();
        });
        add(base + ".rowLengths", tensor::int64, {static_cast<std::int64_t>(rows.size())}, [&rows](Sink& sink) {
            Chunker chunker(sink);
            for (const auto& row : rows) chunker.little(row.size(), 8);
            chunker.flush();
        });
    }
};

// The ndim test comes first because a scalar has no dimension 0 to ask for.
bool hasRows(const std::optional<tensor::array>& keys) { return keys && keys->ndim() > 0 && keys->shape(0) > 0; }

}  // namespace

// The state must not change during the call, since some planned callbacks read it directly. The
// checks on it all run before the replacement file is made, so a state refused by them costs no
// disk writes.
DeepSeekV41SessionSnapshotSummary write(const DeepSeekV41GenerationState& s, const DeepSeekV41Config& config,
                                        const DeepSeekV41SessionBinding& binding, std::string_view inferenceRevision,
                                        const std::string& path, const std::function<void(WriteStep)>& onStep) {
    const auto step = [&onStep](WriteStep reached) {
        if (onStep) onStep(reached);
    };
    if (!s.usable)
        refuseSessionWriter("state", "a pass failed part-way through this generation; its state is not whole");
    if (static_cast<std::int64_t>(s.caches.size()) != config.numberOfLayers || s.nextPosition <= 0) {
        refuseSessionWriter("state", "a released or never-prefilled generation has nothing to snapshot");
    }
    const auto idCount = static_cast<std::int64_t>(s.consumedTokenIDs.size());
    // There must be one recorded id per consumed position, because nextPosition is also used below
    // as the length of the tokens tensor.
    if (idCount != s.nextPosition) {
        refuseSessionWriter("tokens", std::to_string(idCount) + " ids recorded against " +
                                          std::to_string(s.nextPosition) + " positions consumed");
    }
    if (s.firstBlockTokenCount <= 0 || s.firstBlockTokenCount > s.nextPosition) {
        refuseSessionWriter("firstBlockTokens", "a first block of " + std::to_string(s.firstBlockTokenCount) +
                                                    " ids cannot open " + std::to_string(s.nextPosition) +
                                                    " positions");
    }
    std::optional<std::vector<std::int64_t>> engramState;
    if (!config.engramLayerIDs.empty()) {
        // A missing source and one that offers no restorable form both end as null and are refused
        // alike. A model without Engram layers skips this, and its header has no engramIndexState.
        const auto* restorable = s.engramIndices ? s.engramIndices->restorable() : nullptr;
        if (restorable == nullptr) {
            refuseSessionWriter("engramIndexState", "this generation's Engram row-address source cannot be carried");
        }
        engramState = restorable->restorableState();
    }

    Plan plan;
    for (std::size_t i = 0; i < s.caches.size(); ++i) {
        const DeepSeekV41AttentionCaches& caches = s.caches[i];
        const std::string prefix = "block." + std::to_string(i) + ".";
        if (caches.window.dtype() != tensor::bfloat16) {
            refuseSessionWriter(prefix + "window", "the window is " +
                                                       std::string(tensor::dtype_name(caches.window.dtype())) +
                                                       "; a restorable window is bfloat16");
        }
        plan.array(prefix + "window", caches.window);
        // Rows that hold nothing are left out: restoring treats an absent cache as empty.
        if (caches.compressedRows && caches.compressedRows->count() > 0) {
            plan.compressed(prefix + "compressed", *caches.compressedRows);
        }
        if (hasRows(caches.indexKeys)) plan.array(prefix + "indexKeys", *caches.indexKeys);
        if (caches.compressorState) {
            plan.array(prefix + "compressor.values", caches.compressorState->values);
            plan.array(prefix + "compressor.scores", caches.compressorState->scores);
        }
    }
    if (s.shared != nullptr) {
        const DeepSeekV41SharedAttentionRuntime& shared = *s.shared;
        if (shared.publishedCompressed && shared.publishedCompressed->count() > 0) {
            plan.compressed("shared.compressedKeyValues", *shared.publishedCompressed);
        }
        if (hasRows(shared.indexKeys)) plan.array("shared.indexKeys", *shared.indexKeys);
        if (shared.topKIndices) {
            plan.ragged<std::int64_t>("shared.topK", *shared.topKIndices, tensor::int64,
                                      [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
        }
        if (shared.candidateMask) {
            std::vector<std::vector<bool>> const& mask = *shared.candidateMask;
            // std::vector<bool> packs its bits and has no byte storage to write from, so each flag
            // goes out as one byte, 0 or 1.
            plan.ragged<bool>("shared.candidateMask", mask, tensor::uint8,
                              [](bool v) { return static_cast<std::uint64_t>(v ? 1 : 0); });
        }
        if (shared.lastIndexScoreRows) {
            // The bit pattern is stored, not a converted number, so each float comes back exactly:
            // 1.0 is 0x3F800000, written 00 00 80 3F.
            plan.ragged<float>("shared.lastIndexScoreRows", *shared.lastIndexScoreRows, tensor::float32,
                               [](float v) { return static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v)); });
        }
    }
    for (const std::int64_t id : s.consumedTokenIDs) {
        // The cast turns a negative id into a huge value (-1 becomes 2^64 - 1), so this one
        // comparison refuses both ends of the range.
        if (static_cast<std::uint64_t>(id) > std::numeric_limits<std::uint32_t>::max()) {
            refuseSessionWriter("tokens", "token id " + std::to_string(id) + " does not fit a UInt32");
        }
    }
    const std::span<const std::int64_t> ids = s.consumedTokenIDs;
    plan.add("tokens", tensor::uint32, {s.nextPosition}, [ids](Sink& sink) {
        Chunker chunker(sink);
        for (const std::int64_t id : ids) chunker.little(static_cast<std::uint64_t>(id), 4);
        chunker.flush();
    });

    const std::string tokenSHA256 = tokenDigest(s.consumedTokenIDs);
    json header{{"format", formatName},
                {"version", formatVersion},
                {"binding", binding},
                {"inferenceRevision", inferenceRevision},
                {"geometry", makeGeometry(config)},
                {"positions", s.nextPosition},
                {"positionLimit", s.positionLimit},
                {"tokens", TokenDigest{s.nextPosition, tokenSHA256}},
                {"firstBlockTokens", s.firstBlockTokenCount},
                {"payloadBytes", plan.payload},
                {"payloadSHA256", std::string(64, '0')}};
    // Written only when it differs from firstBlockTokens, so an absent key means the two are
    // equal.
    if (s.prefillPassTokenCount != s.firstBlockTokenCount) header["prefillPassTokens"] = s.prefillPassTokenCount;
    if (!s.laterBlockSpans.empty()) {
        header["laterBlocks"] = s.laterBlockSpans;
    }
    if (engramState) header["engramIndexState"] = *engramState;
    json table = json::array();
    for (const Planned& planned : plan.tensors) table.push_back(planned.entry);
    header["tensors"] = std::move(table);
    // Fixes the header's length, and with it where the payload starts. The 64 zeros take the room
    // of a SHA-256 in hex.
    const std::string placeholder = header.dump();
    if (placeholder.size() > maximumHeaderBytes) {
        refuseSessionWriter("header", std::to_string(placeholder.size()) + " bytes exceed the " +
                                          std::to_string(maximumHeaderBytes) + "-byte limit");
    }
    const std::uint64_t headerBytes = placeholder.size();
    const std::uint64_t fileBytes = checkedSum(checkedSum(16, headerBytes), plan.payload);

    AtomicReplacement replacement(path);
    step(WriteStep::temporaryMade);
    Sink prelude(replacement.descriptor(), path, 0);
    std::uint8_t lead[16];
    std::copy(magic.begin(), magic.end(), lead);
    // The header length fills bytes 8 to 15, low byte first: 1000 is stored as E8 03 and six zero
    // bytes.
    for (int i = 0; i < 8; ++i) lead[8 + i] = static_cast<std::uint8_t>(headerBytes >> (8 * i));
    prelude.put(lead, 16);
    prelude.put(placeholder.data(), placeholder.size());
    step(WriteStep::headerWritten);
    // A separate sink, so the digest and count cover tensor bytes alone. With a 1000-byte header
    // it starts at offset 1016.
    Sink payload(replacement.descriptor(), path, checkedSum(16, headerBytes));
    for (const Planned& planned : plan.tensors) {
        // Halfway is counted in tensors, not bytes: with five planned, the step is reported after
        // two are written. The plan is never empty, as tokens is always in it.
        if (&planned == &plan.tensors[plan.tensors.size() / 2]) step(WriteStep::payloadHalfWritten);
        const std::uint64_t before = payload.written();
        planned.emit(payload);
        // A tensor that gave more or fewer bytes than planned would shift all those after it away
        // from their offsets in the table.
        if (payload.written() - before != planned.entry.bytes) {
            refuseSessionWriter(planned.entry.name, "gave " + std::to_string(payload.written() - before) +
                                                        " bytes for " + std::to_string(planned.entry.bytes) +
                                                        " planned");
        }
    }
    header["payloadSHA256"] = payload.digest();
    const std::string finished = header.dump();
    // A longer header would overwrite the start of the payload, and a shorter one would disagree
    // with the length already in the lead.
    if (finished.size() != placeholder.size())
        refuseSessionWriter("header", "its length changed while the payload was written");
    // Offset 16 skips the lead, which stays valid because the length is unchanged.
    const PositionalTransfer rewrote = pwriteFull(replacement.descriptor(), finished.data(), finished.size(), 16);
    if (rewrote.bytes != finished.size()) {
        throw FileError::fromErrno("pwrite", path, rewrote.errorNumber ? rewrote.errorNumber : EIO);
    }
    step(WriteStep::headerRewritten);
    // Comes last, once the header carries the real digest, so the target is never replaced by a
    // file still holding the zeros.
    replacement.commit();
    step(WriteStep::committed);
    return DeepSeekV41SessionSnapshotSummary{fileBytes, plan.payload, s.nextPosition, tokenSHA256};
}

}  // namespace corvane::DeepSeekV41SessionState
