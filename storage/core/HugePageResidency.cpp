/*
 * Walks the smaps text once, line by line, and sums the huge-page figures of the mappings inside
 * the asked range. A mapping's header line decides whether it counts, and that decision holds for
 * the field lines below it until the next header. The sum therefore relies on each header coming
 * before its own fields.
 */
#include "storage/core/HugePageResidency.hpp"

#include <array>
#include <charconv>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {
namespace {

// The colon is part of each name, so the prefix test in addHugeField cannot match a longer field
// name.
constexpr std::array<std::string_view, 4> hugeFields{
    "AnonHugePages:", "ShmemPmdMapped:", "Shared_Hugetlb:", "Private_Hugetlb:"};

// The whole text must be hexadecimal digits: "7f00" parses, "7f00x" does not, although from_chars
// alone would accept its front.
bool parseHex(std::string_view text, std::uintptr_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc{} && end == text.data() + text.size();
}

// "start-end perms ..." -> the range; false for any other line.
bool parseMappingHeader(std::string_view line, std::uintptr_t& start, std::uintptr_t& end) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view range = line.substr(0, space);
    const auto dash = range.find('-');
    // "7f0000000000-7f0000200000 rw-p" yields both ends. A field line such as "AnonHugePages:
    // 2048 kB" has no dash before its first blank and is turned down here.
    return dash != std::string_view::npos && parseHex(range.substr(0, dash), start) &&
           parseHex(range.substr(dash + 1), end);
}

// "<field>   <n> kB" -> n x 1024 bytes added to `total` when `field` is one of the huge-page figures.
void addHugeField(std::string_view line, std::int64_t& total) {
    for (const std::string_view field : hugeFields) {
        if (line.substr(0, field.size()) != field) continue;
        std::string_view rest = line.substr(field.size());
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        std::int64_t kib = 0;
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
        if (error != std::errc{} || kib <= 0) return;
        // "2048 kB" adds 2,097,152. An overflow in either step pins the total at INT64_MAX instead
        // of wrapping.
        total = checkedAdd(checkedMultiply(kib, std::int64_t{1024}), total).value_or(INT64_MAX);
        return;
    }
}

}  // namespace

std::int64_t hugePageBytesWithin(std::string_view smaps, std::uintptr_t begin, std::uintptr_t end) {
    std::int64_t total = 0;
    bool inside = false;
    while (!smaps.empty()) {
        const auto newline = smaps.find('\n');
        const std::string_view line = smaps.substr(0, newline);
        // The last line may lack a newline; the rest of the text is then dropped whole, which ends
        // the loop.
        smaps.remove_prefix(newline == std::string_view::npos ? smaps.size() : newline + 1);
        std::uintptr_t start = 0;
        std::uintptr_t stop = 0;
        if (parseMappingHeader(line, start, stop)) {
            // Assigned at every header, so a mapping that reaches outside the range also stops the
            // counting begun by the one before it.
            inside = start >= begin && stop <= end && start < stop;
        } else if (inside) {
            addHugeField(line, total);
        }
    }
    return total;
}

}  // namespace corvane
