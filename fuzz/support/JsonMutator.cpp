// A structure-aware mutator for the JSON targets (libFuzzer's custom-mutator hook). An input
// that parses as JSON is changed as a document: a number pushed to an edge of its type, a date
// text pushed to the edge of the calendar, a string or key mutated as bytes, a member dropped or
// copied, a value replaced by one of another type; the result is written back well-formed, so
// the parser's checks past the syntax are reached. Inputs that do not parse, and one mutation in
// eight, go to libFuzzer's own byte mutation.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/BoundedJSONParse.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using Json = nlohmann::ordered_json;
using Random = std::minstd_rand;

std::size_t pick(Random& random, std::size_t count) { return count == 0 ? 0 : random() % count; }

const std::vector<Json>& edgeNumbers() {
    static const std::vector<Json> values = {
        Json(0),
        Json(-1),
        Json(1),
        Json(std::numeric_limits<std::int64_t>::max()),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(std::int64_t{1} << 31),
        Json(std::int64_t{1} << 32),
        Json(std::int64_t{1} << 53),
        Json((std::int64_t{1} << 53) + 1),
        Json(std::int64_t{1} << 62),
        Json(4294967295u),
        Json(16384),
        Json(-0.0),
        Json(0.5),
        Json(1e308),
        Json(-1e308),
        Json(5e-324),
        Json(9.2233720368547758e18),
        Json(1.8446744073709552e19),
    };
    return values;
}

const std::vector<std::string>& edgeTexts() {
    static const std::vector<std::string> values = {
        "",
        "0000-01-01T00:00:00Z",
        "1012-03-01T00:00:00Z",
        "1677-09-21T00:12:43Z",
        "1677-09-21T00:12:44Z",
        "2262-04-11T23:47:16Z",
        "2262-04-11T23:47:17Z",
        "9999-12-31T23:59:59Z",
        "2026-02-29T00:00:00Z",
        "2026-12-31T23:59:60Z",
        "2026-03-01T09:30:00.999999999999Z",
        "..",
        ".",
        "/",
        "../../etc/passwd",
        "a/../b",
        "a//b",
        std::string("a\0b", 3),
        "\xff\xfe",
        "\xed\xa0\x80",
        "0000000000000000000000000000000000000000",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
        "00000000-0000-0000-0000-000000000000",
        "-1",
        "18446744073709551616",
        "nan",
        "inf",
    };
    return values;
}

// Every value of the document, in document order, so one can be picked uniformly.
void collect(Json& value, std::vector<Json*>& into, int depth) {
    into.push_back(&value);
    if (depth > 64) return;
    if (value.is_object() || value.is_array()) {
        for (auto& child : value) collect(child, into, depth + 1);
    }
}

std::string mutatedBytes(const std::string& text, std::size_t maxSize) {
    if (text.size() >= maxSize) return text.substr(0, maxSize / 2);
    std::string buffer = text;
    buffer.resize(std::max<std::size_t>(text.size() * 2 + 16, 16));
    const std::size_t size =
        LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(buffer.data()), text.size(), std::min(buffer.size(), maxSize));
    buffer.resize(size);
    return buffer;
}

Json otherType(Random& random, const Json& value) {
    switch (pick(random, 6)) {
        case 0:
            return nullptr;
        case 1:
            return Json(random() % 2 == 0);
        case 2:
            return Json::array({value});
        case 3:
            return Json::object({{"value", value}});
        case 4:
            return Json(value.dump(-1, ' ', false, Json::error_handler_t::replace));
        default:
            return edgeNumbers()[pick(random, edgeNumbers().size())];
    }
}

void mutateValue(Random& random, Json& value, std::size_t maxSize) {
    if (value.is_number()) {
        switch (pick(random, 4)) {
            case 0:
                value = edgeNumbers()[pick(random, edgeNumbers().size())];
                return;
            case 1:
            case 2: {  // one step up or down, wrapping at the ends of the type
                const std::uint64_t step = pick(random, 2) == 0 ? 1u : ~std::uint64_t{0};
                if (value.is_number_unsigned()) {
                    value = value.get<std::uint64_t>() + step;
                } else if (value.is_number_integer()) {
                    value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value.get<std::int64_t>()) + step);
                }
                return;
            }
            default:
                value = otherType(random, value);
                return;
        }
    }
    if (value.is_string()) {
        switch (pick(random, 4)) {
            case 0:
                value = edgeTexts()[pick(random, edgeTexts().size())];
                return;
            case 1:
                value = mutatedBytes(value.get<std::string>(), maxSize);
                return;
            case 2:
                value = value.get<std::string>() + value.get<std::string>();
                return;
            default:
                value = otherType(random, value);
                return;
        }
    }
    if (value.is_object() && !value.empty()) {
        auto it = value.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(random, value.size())));
        switch (pick(random, 4)) {
            case 0:
                value.erase(it);
                return;
            case 1: {  // rename the member
                Json moved = *it;
                const std::string key = mutatedBytes(it.key(), maxSize);
                value.erase(it);
                value[key] = std::move(moved);
                return;
            }
            case 2: {             // the same member again under a near key
                Json copy = *it;  // before the insertion, which may move the members
                value[it.key() + "_"] = std::move(copy);
                return;
            }
            default:
                value = otherType(random, value);
                return;
        }
    }
    if (value.is_array() && !value.empty()) {
        const std::size_t at = pick(random, value.size());
        switch (pick(random, 4)) {
            case 0:
                value.erase(at);
                return;
            case 1:
                value.push_back(value[at]);
                return;
            case 2:
                value.insert(value.begin(), value[at]);
                return;
            default:
                value = otherType(random, value);
                return;
        }
    }
    value = otherType(random, value);
}

// The deepest nesting of brackets outside strings; documents deeper than the mutator walks are
// left to byte mutation (writing them back would recurse as deep).
std::size_t nestingDepth(const std::uint8_t* data, std::size_t size) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The document mutated and written back into `data`, or nothing when it does not parse or the
// result does not fit.
std::optional<std::size_t> mutatedDocument(Random& random, std::uint8_t* data, std::size_t size, std::size_t maxSize) {
    // The strict reader's depth limit keeps a deeply nested input from exhausting the stack here too.
    Json document;
    try {
        document = corvane::parseBoundedJSON<Json>(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<Json*> values;
    collect(document, values, 0);
    const std::size_t rounds = 1 + pick(random, 3);
    for (std::size_t i = 0; i < rounds && !values.empty(); ++i) {
        mutateValue(random, *values[pick(random, values.size())], maxSize);
        values.clear();
        collect(document, values, 0);
    }
    const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (text.size() > maxSize) return std::nullopt;
    std::memcpy(data, text.data(), text.size());
    return text.size();
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    Random random(seed);
    if (random() % 8 != 0 && nestingDepth(data, size) <= 64) {
        try {
            if (const auto mutated = mutatedDocument(random, data, size, maxSize)) return *mutated;
        } catch (const std::exception&) {
            // A mutation the document model refuses: fall back to byte mutation.
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}
