// The session-state reader: the mapped file, the header checks, the payload reader and the state.
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "experts/state/SequenceArrays.hpp"
#include "model-config/deepseek/DeepSeekV41Config.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "storage/hashing/SHA256.hpp"
#include "tensor/tensor.hpp"

namespace corvane::DeepSeekV41SessionState {

namespace {

using nlohmann::json;

// Every check in this file ends here with the field it names. As it does not return, callers may
// go on to use what they have just checked, and decodeHeader needs no return after its catch.
[[noreturn]] void refuse(std::string field, std::string detail) {
    throw DeepSeekV41SessionRefusal(std::move(field), std::move(detail));
}

// Gives "[2, 64]" for {2, 64} and "[]" for an empty list; used in refusal messages.
template <typename T>
std::string listText(const std::vector<T>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "]";
}

// The file mapped read-only; unmapped and closed when it goes.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        // O_NOFOLLOW refuses a path whose last component is a symbolic link, and O_NONBLOCK keeps
        // open() from waiting on a FIFO before the check for a regular file can turn it down.
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) refuse("file", path + " cannot be read: " + std::strerror(errno));
        struct stat info {};
        if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
            const int error = errno;
            ::close(descriptor);
            refuse("file", path + " cannot be read: " + (error ? std::strerror(error) : "not a regular file"));
        }
        size_ = static_cast<std::size_t>(info.st_size);
        // mmap rejects a length of zero, so an empty file is left unmapped with data_ null.
        // bytes() is then empty and read() refuses the file as truncated.
        if (size_ > 0) {
            // Not populated here: prefault() maps the pages in beside the hash, which reads them.
            void* mapped = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, descriptor, 0);
            if (mapped == MAP_FAILED) {
                // Saved first, since close() may overwrite errno before the message is built.
                const int error = errno;
                ::close(descriptor);
                refuse("file", path + " cannot be read: " + std::strerror(error));
            }
            // The mapping outlives the descriptor, which is closed just below on this path as
            // well.
            data_ = static_cast<const std::uint8_t*>(mapped);
        }
        ::close(descriptor);
    }
    // A copy would unmap the same pages a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
        if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    // The span is valid only while this object lives; whatever outlasts it has to copy the bytes.
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

    // Maps in the pages of `range` (a part of bytes()) ahead of their readers, a piece at a time, so
    // that they take no page fault for every few pages. Only a hint: where the kernel cannot do it,
    // the readers fault the pages in themselves.
    static void prefault(std::span<const std::uint8_t> range) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        // madvise needs a page-aligned start, while the payload begins wherever the header ends.
        // With 4096-byte pages, a range 5000 bytes into the mapping starts at 4096; the extra
        // bytes still belong to the mapping.
        auto start = reinterpret_cast<std::uintptr_t>(range.data()) / page * page;
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(range.data()) + range.size();
        constexpr std::uintptr_t piece = std::uintptr_t{8} << 20;
        while (start < end) {
            const std::uintptr_t length = std::min(piece, end - start);
            // An interrupted piece is skipped, not retried, and its pages are left to the readers.
            // Any other failure ends the hinting.
            if (::madvise(reinterpret_cast<void*>(start), length, MADV_POPULATE_READ) != 0 && errno != EINTR) return;
            start += length;
        }
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Storage for a copied-out tensor, freed with std::free. A large one is aligned to and asked to be
// backed by huge pages, so that filling it takes a fault per 2 MiB rather than per page.
void* copyStorage(std::size_t bytes) {
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    // The upper bound keeps the rounding below from wrapping round to a small size.
    if (bytes >= hugePage && bytes <= std::numeric_limits<std::size_t>::max() - hugePage) {
        // aligned_alloc wants a size that is a multiple of the alignment: 3 MiB becomes 4 MiB. The
        // tail is never filled, as copyOut writes only the tensor's own bytes.
        const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        void* memory = std::aligned_alloc(hugePage, rounded);
        if (memory == nullptr) throw std::bad_alloc();
        (void)::madvise(memory, rounded, MADV_HUGEPAGE);
        return memory;
    }
    // malloc(0) may return null, which the next line would take for a failure, so at least one
    // byte is requested.
    void* memory = std::malloc(std::max<std::size_t>(bytes, 1));
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

// Works from the last byte down: 01 02 with width 2 gives 2, then 2 * 256 + 1 = 513. It reads
// single bytes, so the address needs no alignment, and a width of up to 8 fits the result.
std::uint64_t little(const std::uint8_t* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The header as decoded, with only its types checked. Values are compared with the model, the
// payload and one another in read() and restorePayload(). An empty optional means that the key was
// absent, which those functions refuse or give a default.
struct Header {
    std::string format;
    std::int64_t version = 0;
    DeepSeekV41SessionBinding binding;
    std::string inferenceRevision;
    // Kept as JSON so that firstDifference can quote the stored value of the key that differs.
    json geometry;
    std::int64_t positions = 0;
    TokenDigest tokens;
    std::optional<std::int64_t> firstBlockTokens;
    std::optional<std::int64_t> prefillPassTokens;
    std::vector<DeepSeekV41LaterBlock> laterBlocks;
    std::optional<std::vector<std::int64_t>> engramIndexState;
    std::vector<TensorEntry> tensors;
    std::uint64_t payloadBytes = 0;
    std::string payloadSHA256;
};

// The explicit type test is needed because get() would convert a fraction or a boolean without
// complaint: 2.5 would become 2. A missing key throws from at(), and decodeHeader turns both
// errors into a refusal.
std::int64_t integer(const json& document, const char* key) {
    const json& value = document.at(key);
    if (!value.is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" is not an integer");
    return value.get<std::int64_t>();
}

// Any exception raised in here, from the parser, a missing key or a wrong type, becomes one
// "header" refusal carrying its text, so callers see a single error type for a malformed header.
Header decodeHeader(std::string_view text) {
    try {
        const json document = parseBoundedJSON<json>(text);
        if (!document.is_object()) throw std::invalid_argument("the header is not an object");
        Header h;
        h.format = document.at("format").get<std::string>();
        h.version = integer(document, "version");
        h.binding = document.at("binding").get<DeepSeekV41SessionBinding>();
        h.inferenceRevision = document.at("inferenceRevision").get<std::string>();
        // The geometry is also decoded once here and the result dropped. A malformed one is thus
        // refused as a header error, and the later get<Geometry>() in read() works on JSON known
        // to decode.
        h.geometry = document.at("geometry");
        (void)h.geometry.get<Geometry>();
        // positionLimit, next, only has to be present and an integer. The restored limit is the
        // caller's decodePositionLimit.
        h.positions = integer(document, "positions");
        (void)integer(document, "positionLimit");
        h.tokens = document.at("tokens").get<TokenDigest>();
        // These keys may be absent from a header that still decodes. A missing firstBlockTokens is
        // refused later, a missing prefillPassTokens takes the first block's size, and missing
        // laterBlocks mean there are none.
        if (document.contains("firstBlockTokens")) h.firstBlockTokens = integer(document, "firstBlockTokens");
        if (document.contains("prefillPassTokens")) h.prefillPassTokens = integer(document, "prefillPassTokens");
        if (document.contains("laterBlocks"))
            h.laterBlocks = document["laterBlocks"].get<std::vector<DeepSeekV41LaterBlock>>();
        if (document.contains("engramIndexState")) {
            h.engramIndexState = document["engramIndexState"].get<std::vector<std::int64_t>>();
        }
        h.tensors = document.at("tensors").get<std::vector<TensorEntry>>();
        const json& payloadBytes = document.at("payloadBytes");
        // A signed number is accepted only when it is zero, so a negative size is refused here and
        // not converted to a huge unsigned one.
        if (!payloadBytes.is_number_unsigned() &&
            !(payloadBytes.is_number_integer() && payloadBytes.get<std::int64_t>() == 0)) {
            throw std::invalid_argument("\"payloadBytes\" is not an unsigned integer");
        }
        h.payloadBytes = payloadBytes.get<std::uint64_t>();
        h.payloadSHA256 = document.at("payloadSHA256").get<std::string>();
        return h;
    } catch (const std::exception& error) {
        refuse("header", std::string("the header does not decode: ") + error.what());
    }
}

// Hands out the payload's tensors by name. The constructor checks the bounds of every table entry,
// so later reads can slice without checking again. Each tensor handed out is recorded, and
// requireAllConsumed() finally refuses whatever nobody asked for. The payload must outlive the
// reader, which holds only a view of it.
class PayloadReader {
public:
    // `awaitHashed`, when given, returns once the payload's first bytes up to its argument have been
    // hashed: copies then follow the hash a chunk at a time and read what it has just cached.
    PayloadReader(std::span<const std::uint8_t> payload, const std::vector<TensorEntry>& table,
                  std::function<void(std::uint64_t)> awaitHashed = {})
        : payload_(payload), awaitHashed_(std::move(awaitHashed)) {
        for (const TensorEntry& entry : table) {
            // Without this, emplace would silently keep the first entry and ignore the second.
            if (entries_.count(entry.name) != 0) refuse(entry.name, "appears twice in the tensor table");
            const auto type = sequenceArrayDtype(entry.dtype);
            if (!type) refuse(entry.name, "unknown dtype " + entry.dtype);
            // The offset is compared first so that the subtraction cannot wrap. In a 100 B
            // payload, offset 90 with 20 B fails because only 10 B remain. A shape with a negative
            // extent or an overflowing size has no storedBytes and so equals no byte count.
            const bool fits = storedBytes(type->size, entry.shape) == entry.bytes && entry.offset <= payload.size() &&
                              entry.bytes <= payload.size() - entry.offset;
            if (!fits) {
                refuse(entry.name, "shape " + listText(entry.shape) + " of " + entry.dtype + " does not match its " +
                                       std::to_string(entry.bytes) + " B at offset " + std::to_string(entry.offset) +
                                       " in a " + std::to_string(payload.size()) + " B payload");
            }
            // Entries may lie in any order, leave gaps or overlap: only their bounds are checked.
            entries_.emplace(entry.name, entry);
        }
    }

    // A pure query: it does not count as taking the tensor.
    bool has(const std::string& name) const { return entries_.count(name) != 0; }

    // The returned bytes are a view into the mapped payload, not a copy, and are handed out
    // without waiting for the hash. Taking the same name twice is allowed.
    std::pair<std::vector<std::int64_t>, std::span<const std::uint8_t>> take(const std::string& name,
                                                                             const std::string& dtype) {
        const auto found = entries_.find(name);
        if (found == entries_.end()) refuse(name, "missing");
        if (found->second.dtype != dtype) refuse(name, "stored as " + found->second.dtype + ", expected " + dtype);
        taken_.insert(name);
        return {found->second.shape, payload_.subspan(found->second.offset, found->second.bytes)};
    }

    // An absent tensor gives nullopt, but a present one of the wrong type or shape is refused.
    // Passing no dtype accepts whichever type the entry was stored with.
    std::optional<tensor::array> optionalArray(const std::string& name, std::optional<std::string> dtype) {
        const auto found = entries_.find(name);
        if (found == entries_.end()) return std::nullopt;
        const TensorEntry& entry = found->second;
        if (dtype && entry.dtype != *dtype) refuse(name, "stored as " + entry.dtype + ", expected " + *dtype);
        // An empty shape has to start as false, since the loop would not run for it. Zero extents
        // and those above 2^31 - 1 are refused as well.
        bool positive = !entry.shape.empty();
        for (const std::int64_t d : entry.shape)
            positive = positive && d > 0 && d <= std::numeric_limits<std::int32_t>::max();
        if (!positive) refuse(name, entry.dtype + " " + listText(entry.shape) + " is not an array");
        const auto taken = take(name, entry.dtype);
        // The constructor has already refused entries whose dtype is unknown, so the lookup has a
        // value here.
        const tensor::Dtype type = *sequenceArrayDtype(entry.dtype);
        tensor::Shape shape(taken.first.begin(), taken.first.end());
        // The array owns a copy of its bytes; the mapping goes when reading ends.
        void* copy = copyStorage(taken.second.size());
        // May block until the hashing thread has passed the end of this tensor.
        copyOut(static_cast<std::uint8_t*>(copy), taken.second);
        // std::free suits both of copyStorage's branches, as aligned_alloc and malloc share it.
        return tensor::array(copy, std::move(shape), type, [](void* data) { std::free(data); });
    }

    // The shape is compared in full before anything is allocated or copied, so a tensor of an
    // unexpected size costs only the refusal.
    tensor::array requiredArray(const std::string& name, std::optional<std::string> dtype,
                                const std::vector<std::int64_t>& shape) {
        const auto found = entries_.find(name);
        if (found == entries_.end()) refuse(name, "missing");
        if (found->second.shape != shape) {
            refuse(name, "stored shape " + listText(found->second.shape) + ", expected " + listText(shape));
        }
        // The entry is known to exist, so optionalArray either returns a value or refuses; the
        // dereference never meets an empty optional.
        return *optionalArray(name, std::move(dtype));
    }

    // Refuses a tensor that the model's geometry gives no place to. requireAllConsumed() would
    // catch it too, but with a less specific message.
    void requireAbsent(const std::string& name) const {
        if (has(name)) refuse(name, "present where this block's mode holds none");
    }

    // Rebuilds a list of rows from two flat tensors: base.values holds all elements end to end and
    // base.rowLengths the size of each row. Five values with lengths 2, 0, 3 give rows of two,
    // none and three elements. `width` is the byte size of one stored value and must match
    // `dtype`.
    template <typename Value>
    std::optional<std::vector<std::vector<Value>>> ragged(const std::string& base, const std::string& dtype,
                                                          std::uint64_t width,
                                                          const std::function<Value(const std::uint8_t*)>& decode) {
        const bool values = has(base + ".values");
        const bool lengths = has(base + ".rowLengths");
        // Both absent means there is no list at all, which differs from both present with no rows:
        // that gives an empty list.
        if (!values && !lengths) return std::nullopt;
        if (values != lengths) refuse(base, "values and row lengths must both be present");
        const auto [valueShape, valueBytes] = take(base + ".values", dtype);
        const auto [lengthShape, lengthBytes] = take(base + ".rowLengths", "int64");
        // The rank is tested first, so that element 0 of each shape exists when the byte counts
        // are compared.
        if (valueShape.size() != 1 || lengthShape.size() != 1 ||
            valueBytes.size() != static_cast<std::uint64_t>(valueShape[0]) * width ||
            lengthBytes.size() != static_cast<std::uint64_t>(lengthShape[0]) * 8) {
            refuse(base, "values " + listText(valueShape) + " and row lengths " + listText(lengthShape) +
                             " are not one-dimensional lists of their width");
        }
        const std::uint64_t count = valueBytes.size() / width;
        std::vector<std::int64_t> rowLengths;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < lengthBytes.size(); i += 8) {
            const auto length = static_cast<std::int64_t>(little(lengthBytes.data() + i, 8));
            // The sum is kept from wrapping, because a wrapped total could equal the value count
            // while single rows reach far beyond the stored bytes.
            if (length < 0 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::uint64_t>::max() - total) {
                refuse(base, "a row length is negative or the lengths overflow");
            }
            total += static_cast<std::uint64_t>(length);
            rowLengths.push_back(length);
        }
        // This equality bounds the loops below: `at` ends exactly at the end of the values, and no
        // single row can reserve more than the stored count.
        if (total != count) refuse(base, "row lengths do not add up to the stored values");
        std::vector<std::vector<Value>> rows;
        rows.reserve(rowLengths.size());
        std::size_t at = 0;
        for (const std::int64_t length : rowLengths) {
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(length));
            // `at` runs on across rows, so each row begins where the one before it ended.
            for (std::int64_t i = 0; i < length; ++i, at += width) row.push_back(decode(valueBytes.data() + at));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Call it after every possible tensor has been requested, since anything not yet taken is
    // refused. The map is ordered, so with several leftovers the first by name is reported.
    void requireAllConsumed() const {
        for (const auto& [name, entry] : entries_) {
            if (taken_.count(name) == 0) refuse(name, "stored and not part of any state this model holds");
        }
    }

private:
    // Copies `from` (a part of the payload) into `into` a chunk at a time, each chunk once the hash
    // has passed it. Filling memory never touched before costs a page fault and a cleared page per
    // piece, which on some machines is slower than the hash: a large tensor is copied by two
    // threads, taking alternate chunks (2 MiB, one huge page of the destination each).
    void copyOut(std::uint8_t* into, std::span<const std::uint8_t> from) const {
        constexpr std::size_t chunk = std::size_t{2} << 20;
        // awaitHashed_ counts from the start of the payload, not of this tensor, so the tensor's
        // own offset is added.
        const auto start = static_cast<std::uint64_t>(from.data() - payload_.data());
        // Rounds up: 9 MiB makes 5 chunks, the last of 1 MiB. The helper then copies chunks 1 and
        // 3, and this thread 0, 2 and 4.
        const std::size_t chunks = (from.size() + chunk - 1) / chunk;
        const auto copyChunks = [&](std::size_t first, std::size_t step) {
            for (std::size_t c = first; c < chunks; c += step) {
                const std::size_t done = c * chunk;
                const std::size_t piece = std::min(chunk, from.size() - done);
                // Waits for the end of this piece, not its start, so the whole piece has been
                // hashed before it is copied.
                if (awaitHashed_) awaitHashed_(start + done + piece);
                std::memcpy(into + done, from.data() + done, piece);
            }
        };
        // Up to 6 MiB, which is three chunks, the calling thread copies alone.
        if (chunks < 4) {
            copyChunks(0, 1);
            return;
        }
        std::thread helper;
        try {
            // The two threads write disjoint chunks, so they need no lock between them.
            helper = std::thread(copyChunks, 1, 2);
        } catch (const std::system_error&) {
            // If no thread can be started, this one copies every chunk and the result is the same.
            copyChunks(0, 1);
            return;
        }
        copyChunks(0, 2);
        // The helper uses this function's locals by reference, so it has to finish before they go.
        // The join also makes its writes visible before the array is built.
        helper.join();
    }

    std::span<const std::uint8_t> payload_;
    std::function<void(std::uint64_t)> awaitHashed_;
    std::map<std::string, TensorEntry> entries_;
    std::set<std::string> taken_;
};

// Names the first stored key whose JSON text differs from the model's, for example "window (stored
// 64, model 128)". A key the model does not have is shown against "none". The result is only text
// for the refusal; the decision itself is made on decoded Geometry values.
std::string firstDifference(const json& stored, const json& model) {
    if (stored.is_object() && model.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            const std::string mine = model.contains(key) ? model[key].dump() : "none";
            if (value.dump() != mine) return key + " (stored " + value.dump() + ", model " + mine + ")";
        }
    }
    return "unknown";
}

// The payload's SHA-256, computed on a thread of its own from construction, chunk by chunk with
// its progress published; require() waits for it and refuses a digest other than the header's. The
// thread always hashes to the end and is joined before the payload's mapping can go.
class PayloadDigestCheck {
public:
    // Progress is published once per MiB, so a 2 MiB copy chunk usually waits for two or three of
    // these steps.
    static constexpr std::size_t chunkBytes = std::size_t{1} << 20;

    // hashing_ is the last member declared and thus the last initialised, so the thread finds
    // every other member ready when it starts. Moving its declaration up would break that. The
    // captured `this` is also why copying is deleted.
    PayloadDigestCheck(std::span<const std::uint8_t> payload, std::string expected)
        : expected_(std::move(expected)), hashing_([this, payload] { hash(payload); }) {}
    PayloadDigestCheck(const PayloadDigestCheck&) = delete;
    PayloadDigestCheck& operator=(const PayloadDigestCheck&) = delete;
    // Destroying a thread that is still joinable ends the process, so an exception that skips
    // require() is covered here. The wait may last for the rest of the payload.
    ~PayloadDigestCheck() {
        if (hashing_.joinable()) hashing_.join();
    }
    // Returns once the first `end` bytes of the payload have been hashed (they are then cached).
    void awaitHashed(std::uint64_t end) const {
        // wait() returns when the value is no longer `seen`, which may still be short of `end`,
        // hence the loop. Progress published between the load and the wait is not missed, because
        // wait() compares the value again before sleeping.
        for (std::uint64_t seen = hashed_.load(std::memory_order_acquire); seen < end;
             seen = hashed_.load(std::memory_order_acquire)) {
            hashed_.wait(seen, std::memory_order_acquire);
        }
    }
    // The join makes actual_, written by the hashing thread, readable here without a lock. A
    // second call finds nothing to join and simply compares again.
    void require() {
        if (hashing_.joinable()) hashing_.join();
        if (actual_ != expected_) refuse("payloadSHA256", "the payload does not hash to the header's digest");
    }

private:
    void hash(std::span<const std::uint8_t> payload) {
        SHA256::Hasher hasher;
        for (std::size_t done = 0; done < payload.size();) {
            const std::size_t piece = std::min(chunkBytes, payload.size() - done);
            hasher.update(payload.data() + done, piece);
            done += piece;
            // The release store pairs with the acquire loads in awaitHashed. notify_all is needed
            // because both copying threads may be waiting.
            hashed_.store(done, std::memory_order_release);
            hashed_.notify_all();
        }
        actual_ = hexString(hasher.finalize());
        // Sets the progress past any possible offset once the digest is stored, so no waiter can
        // be left asleep, even with an empty payload.
        hashed_.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_release);
        hashed_.notify_all();
    }

    std::string expected_;
    // Written by the hashing thread and read only after it has been joined.
    std::string actual_;
    // Bytes hashed so far, or the largest 64-bit value when hashing is done. It only grows.
    mutable std::atomic<std::uint64_t> hashed_{0};
    std::thread hashing_;
};

// Declared ahead for read(). The definition stands in the second unnamed namespace below, which is
// the same namespace as this one.
DeepSeekV41GenerationState restorePayload(std::span<const std::uint8_t> payload, const Header& h,
                                          const DeepSeekV41SessionModel& model, const DeepSeekV41Config& config,
                                          std::int64_t decodePositionLimit, std::optional<std::int64_t> firstTurnTokens,
                                          const PayloadDigestCheck& digestCheck);

}  // namespace

// Checks run from the outside in: prefix, header, binding, geometry, payload size, then contents.
// Nothing in the payload is looked at until the header is known to fit this model. The result owns
// its data and does not depend on the file after the return.
DeepSeekV41GenerationState read(const std::string& path, const DeepSeekV41SessionModel& model,
                                const DeepSeekV41SessionBinding& binding, std::string_view inferenceRevision,
                                std::int64_t decodePositionLimit, std::optional<std::int64_t> firstTurnTokens) {
    const DeepSeekV41Config& config = *model.config;
    // Declared before digestCheck and so destroyed after it: the hashing thread is joined before
    // the pages are unmapped. Keep this order.
    const MappedFile file(path);
    const std::span<const std::uint8_t> bytes = file.bytes();
    // The prefix is 8 bytes of magic and 8 of header length, and both are read directly below.
    if (bytes.size() < 16)
        refuse("file", "truncated: " + std::to_string(bytes.size()) + " B is shorter than the prefix");
    if (std::memcmp(bytes.data(), magic.data(), 8) != 0) refuse("magic", "this is not a V4.1 session state file");
    const std::uint64_t headerBytes = little(bytes.data() + 8, 8);
    // Written as a subtraction because 16 + headerBytes could wrap for a huge declared length. A
    // 1000 B file has 984 B after the prefix, so a declared 990 is refused.
    if (bytes.size() - 16 < headerBytes) {
        refuse("header", "truncated: the header declares " + std::to_string(headerBytes) + " B and the file holds " +
                             std::to_string(bytes.size() - 16) + " B after the prefix");
    }
    // Applied before parsing, so an oversized header is never decoded.
    if (headerBytes > maximumHeaderBytes) {
        refuse("header", std::to_string(headerBytes) + " B exceed the " + std::to_string(maximumHeaderBytes) +
                             " B a header may hold");
    }
    // The text is a view straight into the mapping; decodeHeader copies what it keeps into the
    // Header.
    const Header h = decodeHeader(
        std::string_view(reinterpret_cast<const char*>(bytes.data() + 16), static_cast<std::size_t>(headerBytes)));
    if (h.format != formatName) refuse("format", h.format + " is not " + std::string(formatName));
    if (h.version != formatVersion) {
        refuse("version",
               "format version " + std::to_string(h.version) + "; this build reads " + std::to_string(formatVersion));
    }
    // Plain string comparison with what the caller opened: the two strings must be identical,
    // letter case included.
    if (h.binding.publicationRevision != binding.publicationRevision) {
        refuse("binding.publicationRevision",
               "written against " + h.binding.publicationRevision + ", opened " + binding.publicationRevision);
    }
    if (h.binding.indexSHA256 != binding.indexSHA256) {
        refuse("binding.indexSHA256",
               "written against index.json " + h.binding.indexSHA256 + ", opened " + binding.indexSHA256);
    }
    // A state from different arithmetic is refused even where all its shapes would fit.
    if (h.inferenceRevision != inferenceRevision) {
        refuse("inferenceRevision", "written by the arithmetic of " + h.inferenceRevision +
                                        "; this runner implements " + std::string(inferenceRevision));
    }
    const json modelGeometry = makeGeometry(config);
    if (h.geometry.get<Geometry>() != makeGeometry(config)) {
        refuse("geometry." + firstDifference(h.geometry, modelGeometry),
               "the snapshot's configuration is not this model's");
    }
    // The payload starts right after the header with no padding, so its tensors may lie at
    // unaligned addresses. That is why values are copied or assembled from bytes, not read through
    // typed pointers.
    const std::span<const std::uint8_t> payload = bytes.subspan(16 + headerBytes);
    // The match must be exact: bytes appended after the payload are refused just as missing ones
    // are.
    if (payload.size() != h.payloadBytes) {
        refuse("payload", "truncated or extended: the header declares " + std::to_string(h.payloadBytes) +
                              " B and the file holds " + std::to_string(payload.size()) + " B");
    }
    // The payload is hashed on a second thread while this one checks the table and copies the tensors
    // out. A wrong digest is the refusal whatever the rest finds, as if it had been checked first.
    PayloadDigestCheck digestCheck(payload, h.payloadSHA256);
    // Runs on this thread while the hash is already under way, before the first tensor is copied.
    MappedFile::prefault(payload);
    try {
        DeepSeekV41GenerationState restored =
            restorePayload(payload, h, model, config, decodePositionLimit, firstTurnTokens, digestCheck);
        // The tensors were copied before the whole digest was known, so the state is given out
        // only once the digest has matched.
        digestCheck.require();
        return restored;
    } catch (const DeepSeekV41SessionRefusal&) {
        // If the payload is damaged, this throws the digest refusal in place of the one caught. If
        // the digest matches, the first refusal was the real reason and is passed on.
        digestCheck.require();
        throw;
    }
}

namespace {

// Works in a fixed order: ids first, then the block layout and limit that depend on their count,
// then caches and shared arrays, and last the Engram state, which is replayed from the ids. The
// state is built in a local, so a refusal at any step leaves nothing half restored.
DeepSeekV41GenerationState restorePayload(std::span<const std::uint8_t> payload, const Header& h,
                                          const DeepSeekV41SessionModel& model, const DeepSeekV41Config& config,
                                          std::int64_t decodePositionLimit, std::optional<std::int64_t> firstTurnTokens,
                                          const PayloadDigestCheck& digestCheck) {
    // The callback holds digestCheck by reference, and read() keeps that object alive beyond this
    // call.
    PayloadReader reader(payload, h.tensors, [&digestCheck](std::uint64_t end) { digestCheck.awaitHashed(end); });
    const auto [tokenShape, tokenBytes] = reader.take("tokens", "uint32");
    // Comparing whole shapes also refuses ids stored with more than one dimension, even when their
    // number would agree.
    if (tokenShape != std::vector<std::int64_t>{h.tokens.count}) {
        refuse("tokens.count", "the header declares " + std::to_string(h.tokens.count) + " ids and the payload holds " +
                                   listText(tokenShape));
    }
    std::vector<std::int64_t> ids;
    ids.reserve(tokenBytes.size() / 4);
    for (std::size_t i = 0; i < tokenBytes.size(); i += 4)
        ids.push_back(static_cast<std::int64_t>(little(tokenBytes.data() + i, 4)));
    // Checked apart from the payload digest, as it ties the ids to the token record in the header.
    if (tokenDigest(ids) != h.tokens.sha256)
        refuse("tokens.sha256", "the stored ids do not hash to the header's digest");
    const auto idCount = static_cast<std::int64_t>(ids.size());
    // At least one position is required, the same condition isPrefilled() puts on a state.
    if (h.positions < 1 || h.positions != idCount) {
        refuse("positions", std::to_string(h.positions) + " positions against " + std::to_string(idCount) + " ids");
    }
    for (const std::int64_t id : ids) {
        // Only the upper bound needs a test: the ids were read from four unsigned bytes and cannot
        // be negative.
        if (id >= config.vocabularySize) {
            refuse("tokens", "an id lies outside the " + std::to_string(config.vocabularySize) + "-entry vocabulary");
        }
    }
    // The first block must hold at least one id and cannot be longer than everything fed: for 20
    // positions, 1 to 20 are accepted.
    if (!h.firstBlockTokens || *h.firstBlockTokens <= 0 || *h.firstBlockTokens > h.positions) {
        refuse("firstBlockTokens", "the header records a first block of " +
                                       (h.firstBlockTokens ? std::to_string(*h.firstBlockTokens) : std::string("no")) +
                                       " ids for " + std::to_string(h.positions) + " positions");
    }
    const std::int64_t firstBlock = *h.firstBlockTokens;
    // With no recorded pass size, the first block counts as fed in a single pass.
    const std::int64_t passSize = h.prefillPassTokens.value_or(firstBlock);
    if (passSize < 1 || passSize > firstBlock) {
        refuse("prefillPassTokens", "the header records passes of " + std::to_string(passSize) + " ids for a " +
                                        std::to_string(firstBlock) + "-id first block");
    }
    // Later blocks must be in order and must not overlap, but may leave gaps. After an 8-id first
    // block with 20 positions, a block of 5 at position 10 fits and ends at 15; the next may then
    // start at 15 or later.
    std::int64_t previousEnd = firstBlock;
    for (const DeepSeekV41LaterBlock& block : h.laterBlocks) {
        // The overflow test has to stand before the sum start + tokens; && stops there when it
        // fails.
        const bool fits = block.start >= previousEnd && block.tokens >= 2 &&
                          block.start <= std::numeric_limits<std::int64_t>::max() - block.tokens &&
                          block.start + block.tokens <= h.positions && block.passTokens >= 1 &&
                          block.passTokens <= block.tokens;
        if (!fits) {
            refuse("laterBlocks", "the header records a later block of " + std::to_string(block.tokens) +
                                      " ids at position " + std::to_string(block.start) + " in passes of " +
                                      std::to_string(block.passTokens) + ", after position " +
                                      std::to_string(previousEnd) + ", for " + std::to_string(h.positions) +
                                      " positions");
        }
        previousEnd = block.start + block.tokens;
    }
    // Checked only when the caller gives its first turn's length; without it any valid first block
    // is accepted.
    if (firstTurnTokens && *firstTurnTokens != firstBlock) {
        refuse("firstBlockTokens", "the state was opened with a " + std::to_string(firstBlock) +
                                       "-id first block and this conversation's first turn is " +
                                       std::to_string(*firstTurnTokens) + " ids");
    }
    // A limit equal to the stored positions is accepted, though it leaves no room for a further
    // one.
    if (decodePositionLimit < h.positions || decodePositionLimit > model.positionCount) {
        refuse("decodePositionLimit", std::to_string(decodePositionLimit) + " must cover the " +
                                          std::to_string(h.positions) + " positions consumed and lie inside the " +
                                          std::to_string(model.positionCount) + " this model was built for");
    }

    DeepSeekV41GenerationState restored;
    for (std::int64_t i = 0; i < config.numberOfLayers; ++i) {
        // at() throws std::out_of_range, not a refusal, should the model list fewer geometries
        // than the configuration has layers.
        const DeepSeekV41AttentionGeometry& g = model.geometries.at(static_cast<std::size_t>(i));
        const std::string prefix = "block." + std::to_string(i) + ".";
        // init() decides from the geometry whether the block has a compressor state. The test on
        // compressorState below follows that choice, so file and model must agree on it.
        DeepSeekV41AttentionCaches caches = DeepSeekV41AttentionCaches::init(g);
        // Required in every block whatever its mode, at the full window size even when fewer
        // positions have been fed.
        caches.window = reader.requiredArray(prefix + "window", "bfloat16", {g.windowSize, g.headDimension});
        // Only whole groups of positions count: 100 positions at ratio 8 give 12 rows, and the
        // last 4 add none. The test for a ratio above zero also avoids dividing by it.
        const std::int64_t rows = g.compressionRatio > 0 ? h.positions / g.compressionRatio : 0;
        // A full-mode block that has not completed a row yet goes to the other branch, where the
        // file must hold no compressed tensors for it.
        if (g.mode == DeepSeekV41AttentionMode::full && rows > 0) {
            caches.setCompressedKeyValues(
                reader.requiredArray(prefix + "compressed", std::nullopt, {rows, g.headDimension}));
            // No dtype is demanded for these two tensors, so they come back in the type they were
            // stored with; only their shapes are fixed.
            caches.indexKeys = reader.requiredArray(prefix + "indexKeys", std::nullopt, {rows, g.indexHeadDimension});
        } else {
            reader.requireAbsent(prefix + "compressed");
            reader.requireAbsent(prefix + "indexKeys");
        }
        if (caches.compressorState) {
            caches.compressorState->values =
                reader.requiredArray(prefix + "compressor.values", "float32", {g.compressionRatio, g.headDimension});
            caches.compressorState->scores =
                reader.requiredArray(prefix + "compressor.scores", "float32", {g.compressionRatio, g.headDimension});
        } else {
            reader.requireAbsent(prefix + "compressor.values");
            reader.requireAbsent(prefix + "compressor.scores");
        }
        // Pushed in layer order, giving exactly one entry per layer, as isPrefilled() expects.
        restored.caches.push_back(std::move(caches));
    }
    restored.shared = std::make_shared<DeepSeekV41SharedAttentionRuntime>();
    // The shared tensors are optional, and their absence is carried over as an empty value. Unlike
    // the blocks' tensors, they are not compared with a shape derived from the geometry.
    if (auto kv = reader.optionalArray("shared.compressedKeyValues", std::nullopt))
        restored.shared->setCompressedKeyValues(*kv);
    restored.shared->indexKeys = reader.optionalArray("shared.indexKeys", std::nullopt);
    restored.shared->topKIndices = reader.ragged<std::int64_t>(
        "shared.topK", "int64", 8, [](const std::uint8_t* b) { return static_cast<std::int64_t>(little(b, 8)); });
    // Any byte other than zero reads as true.
    restored.shared->candidateMask =
        reader.ragged<bool>("shared.candidateMask", "uint8", 1, [](const std::uint8_t* b) { return *b != 0; });
    // The four bytes are taken as the float's bit pattern, so each score comes back exactly, NaN
    // included.
    restored.shared->lastIndexScoreRows = reader.ragged<float>(
        "shared.lastIndexScoreRows", "float32", 4,
        [](const std::uint8_t* b) { return std::bit_cast<float>(static_cast<std::uint32_t>(little(b, 4))); });
    // Has to stay after the last request for a tensor: one asked for below this line would already
    // have been refused as unknown.
    reader.requireAllConsumed();

    if (!config.engramLayerIDs.empty()) {
        if (!h.engramIndexState) {
            refuse("engramIndexState", "this configuration has Engram blocks and the snapshot carries no n-gram state");
        }
        // The factory may be unset. That, a null source and a source without a restorable side all
        // end in the same refusal.
        std::unique_ptr<DeepSeekV41EngramIndexSource> source =
            model.makeEngramIndices ? model.makeEngramIndices() : nullptr;
        auto* restorable = source ? source->restorable() : nullptr;
        if (restorable == nullptr) {
            refuse("engramIndexState", "this model's Engram row-address source cannot be restored");
        }
        // The stored words carry no digest: the state the stored ids give is the one restored, and a
        // stored state that differs from it is refused.
        try {
            // The stored words go into the source that is kept, while a second, fresh source is
            // fed the ids. Comparing the two then shows whether the words belong to these ids.
            restorable->restore(*h.engramIndexState);
            std::unique_ptr<DeepSeekV41EngramIndexSource> replay = model.makeEngramIndices();
            auto* replayed = replay ? replay->restorable() : nullptr;
            if (replayed == nullptr)
                refuse("engramIndexState", "this model's Engram row-address source cannot be restored");
            // Called for its effect on the replayed state; the indices it returns are not used.
            replayed->indices(ids);
            if (replayed->restorableState() != restorable->restorableState()) {
                refuse("engramIndexState", "the stored n-gram state is not the one the stored ids give");
            }
        } catch (const DeepSeekV41SessionRefusal&) {
            // Passed on as it is, so that the handler below cannot wrap a refusal raised inside
            // this block in a second one.
            throw;
        } catch (const std::exception& error) {
            refuse("engramIndexState", error.what());
        }
        // The restored source is kept and the replayed one dropped. Ownership becomes shared, as
        // the state's field requires.
        restored.engramIndices = std::move(source);
    } else if (h.engramIndexState) {
        // State the model has no use for is refused and not ignored, like a leftover tensor.
        refuse("engramIndexState", "the snapshot carries Engram state and this configuration has no Engram block");
    }
    // nextPosition equals the number of ids, as checked above, so the next pass continues right
    // after the last stored id. `usable` keeps its default of true.
    restored.nextPosition = h.positions;
    restored.positionLimit = decodePositionLimit;
    restored.consumedTokenIDs = std::move(ids);
    restored.firstBlockTokenCount = firstBlock;
    restored.prefillPassTokenCount = passSize;
    restored.laterBlockSpans = h.laterBlocks;
    return restored;
}

}  // namespace

}  // namespace corvane::DeepSeekV41SessionState
