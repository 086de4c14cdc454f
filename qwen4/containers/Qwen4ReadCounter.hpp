// The read accounting of a Qwen4 container: bytes, reads and seconds per category of read
// (layer dense items, the final mixer, the output head, embedding rows, n-gram rows), guarded by
// one lock so that a snapshot never shows half an update.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

class Qwen4ReadCounter {
public:
    enum class Category { layerDense, finalMixer, head, embedding, ngram };
    static constexpr Category allCategories[] = {Category::layerDense, Category::finalMixer, Category::head,
                                                 Category::embedding, Category::ngram};
    static std::string_view name(Category category);

    struct Snapshot {
        std::map<std::string, std::uint64_t> bytes;
        std::map<std::string, std::int64_t> reads;
        std::map<std::string, double> seconds;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;

        std::uint64_t bytesFor(Category category) const;
        std::int64_t readsFor(Category category) const;
        // The sum of all byte entries; throws Qwen4Error (artifact) when it leaves 64 bits.
        std::uint64_t totalBytes() const;
        // This snapshot less an earlier one of the same counter, with an entry for every category.
        // An earlier snapshot holding more bytes or reads than this one is refused (Qwen4Error,
        // operatorInput) rather than wrapped.
        Snapshot subtracting(const Snapshot& earlier) const;
    };

    // Adds to a category's entries, creating them at zero. A negative byte count and sums that
    // leave their range are refused (Qwen4Error) and change nothing.
    void record(Category category, std::int64_t bytes, std::int64_t reads, double seconds);
    Snapshot totals() const;
    // Adds every entry of `snapshot`; refused like record, changing nothing.
    void add(const Snapshot& snapshot);

private:
    mutable std::mutex lock_;
    Snapshot state_;
};

void to_json(nlohmann::json& json, const Qwen4ReadCounter::Snapshot& snapshot);

}  // namespace corvane
