// Checked sums of the container's read accounting.
#include "qwen4/containers/Qwen4ReadCounter.hpp"

#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "runners/documents/RawValueNames.hpp"

namespace corvane {
namespace {

// Looks up without inserting, so a category that was never recorded reads as zero and the snapshot
// stays unchanged.
template <typename T>
T entryOf(const std::map<std::string, T>& map, std::string_view key) {
    const auto found = map.find(std::string(key));
    return found == map.end() ? T{} : found->second;
}

// `into` plus `from`, computed aside so that a refusal changes nothing.
Qwen4ReadCounter::Snapshot summed(const Qwen4ReadCounter::Snapshot& into, const Qwen4ReadCounter::Snapshot& from) {
    Qwen4ReadCounter::Snapshot out = into;
    for (const auto& [key, value] : from.bytes) {
        // Indexing creates a missing key at zero in the copy, so a first entry goes through the
        // same checked sum as later ones.
        const auto sum = checkedAdd(out.bytes[key], value);
        if (!sum) throw qwen4ArtifactError("the read bytes of " + key + " leave 64 bits");
        out.bytes[key] = *sum;
    }
    for (const auto& [key, value] : from.reads) {
        const auto sum = checkedAdd(out.reads[key], value);
        if (!sum) throw qwen4ArtifactError("the read count of " + key + " leaves 64 bits");
        out.reads[key] = *sum;
    }
    // Seconds are floating point and have no range check; only bytes and reads can refuse the sum.
    for (const auto& [key, value] : from.seconds) out.seconds[key] += value;
    return out;
}

}  // namespace

std::string_view Qwen4ReadCounter::name(Category category) {
    // These names are the keys of the snapshot maps, and so of the JSON too. Renaming one
    // separates new entries from those already stored under the old name.
    static constexpr auto names = rawValueNames<Category>({{Category::layerDense, "layerDense"},
                                                           {Category::finalMixer, "finalMixer"},
                                                           {Category::head, "head"},
                                                           {Category::embedding, "embedding"},
                                                           {Category::ngram, "ngram"}});
    return names.name(category);
}

std::uint64_t Qwen4ReadCounter::Snapshot::bytesFor(Category category) const { return entryOf(bytes, name(category)); }

std::int64_t Qwen4ReadCounter::Snapshot::readsFor(Category category) const { return entryOf(reads, name(category)); }

std::uint64_t Qwen4ReadCounter::Snapshot::totalBytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, value] : bytes) {
        const auto sum = checkedAdd(total, value);
        if (!sum) throw qwen4ArtifactError("the read bytes leave 64 bits");
        total = *sum;
    }
    return total;
}

Qwen4ReadCounter::Snapshot Qwen4ReadCounter::Snapshot::subtracting(const Snapshot& earlier) const {
    Snapshot out;
    // Walks the fixed categories rather than the maps' keys. A category missing on either side
    // counts as zero, and a key that names no category is left out of the result.
    for (const Category category : allCategories) {
        const std::string key(name(category));
        const std::uint64_t laterBytes = entryOf(bytes, key);
        const std::uint64_t earlierBytes = entryOf(earlier.bytes, key);
        const std::int64_t laterReads = entryOf(reads, key);
        const std::int64_t earlierReads = entryOf(earlier.reads, key);
        // Must come before the subtraction, since the byte counts are unsigned: 100 - 300 would
        // wrap to almost 2^64. With 300 B in 3 reads now and 100 B in 1 read earlier, the result
        // is 200 B in 2 reads. Seconds are not compared.
        if (earlierBytes > laterBytes || earlierReads > laterReads) {
            throw qwen4OperatorInputError("a read snapshot of " + key + " (" + std::to_string(earlierBytes) +
                                          " B) is later than the one it is subtracted from (" +
                                          std::to_string(laterBytes) + " B)");
        }
        out.bytes[key] = laterBytes - earlierBytes;
        out.reads[key] = laterReads - earlierReads;
        out.seconds[key] = entryOf(seconds, key) - entryOf(earlier.seconds, key);
    }
    return out;
}

void Qwen4ReadCounter::record(Category category, std::int64_t bytes, std::int64_t reads, double seconds) {
    // Checked before the cast to unsigned below, which would turn -1 into the largest 64-bit
    // count.
    if (bytes < 0 || reads < 0) throw qwen4OperatorInputError("a read is recorded with a negative count");
    Snapshot one;
    const std::string key(name(category));
    one.bytes[key] = static_cast<std::uint64_t>(bytes);
    one.reads[key] = reads;
    one.seconds[key] = seconds;
    // add takes the lock itself. The mutex is not recursive, so record must not hold it when
    // calling.
    add(one);
}

Qwen4ReadCounter::Snapshot Qwen4ReadCounter::totals() const {
    std::lock_guard guard(lock_);
    // The copy is made while the lock is held, so the three maps belong to the same moment.
    return state_;
}

void Qwen4ReadCounter::add(const Snapshot& snapshot) {
    std::lock_guard guard(lock_);
    // The state is replaced only after summed has returned. If a sum is refused, the exception
    // leaves before the assignment and the old totals stand.
    state_ = summed(state_, snapshot);
}

void to_json(nlohmann::json& json, const Qwen4ReadCounter::Snapshot& snapshot) {
    json = nlohmann::json{{"bytes", snapshot.bytes}, {"reads", snapshot.reads}, {"seconds", snapshot.seconds}};
}

}  // namespace corvane
