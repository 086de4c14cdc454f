// A strict, typed reader over a parsed JSON document. Each value knows its path ("$",
// "$.jobs[2].size", "$[\"a key\"]"); asking for a member that is missing, or for a type the
// value does not have (null included), fails with a StrictReadError naming the path and
// the expectation, e.g. "$.jobs[2].size: expected integer". Optional members accept a
// missing key and null alike. Keys the caller does not ask for are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/json/BoundedJSONParse.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane {

class StrictReadError : public std::runtime_error {
public:
    struct Missing {  // a required key is absent
        std::string path;
        bool operator==(const Missing&) const = default;
    };
    struct WrongType {  // null or another type where `expected` was needed
        std::string path;
        std::string expected;  // "object", "array", "string", "integer", ...
        bool operator==(const WrongType&) const = default;
    };
    struct InvalidJson {  // the text does not parse
        std::string detail;
        bool operator==(const InvalidJson&) const = default;
    };
    using Case = std::variant<Missing, WrongType, InvalidJson>;

    explicit StrictReadError(Case c);
    const Case& errorCase() const noexcept { return case_; }
    bool operator==(const StrictReadError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

class StrictReader {
public:
    // Reads a document held elsewhere (it must outlive the reader and its children).
    explicit StrictReader(const nlohmann::json& root);
    // Parses `text` in one linear pass; throws StrictReadError (InvalidJson) when it is not JSON or
    // nests arrays and objects more than maximumDepth levels deep. Every document from outside the
    // process (files, network bodies) is parsed here or through parseBoundedJSON.
    static StrictReader parse(std::string_view text);
    // The same for bytes whose parse a caller may cancel (network bodies): throws CancellationError
    // once `cancellation` is cancelled.
    static StrictReader parse(std::string_view text, const CancellationToken& cancellation);
    static constexpr int maximumDepth = maximumJSONDepth;

    const std::string& path() const noexcept { return path_; }
    const nlohmann::json& json() const noexcept { return *value_; }
    bool isNull() const noexcept { return value_->is_null(); }

    // Objects.
    StrictReader member(std::string_view key) const;
    // Absent when the key is missing or null.
    std::optional<StrictReader> optionalMember(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::pair<std::string, StrictReader>> members() const;

    // Arrays.
    std::vector<StrictReader> elements() const;

    // Scalars. Integers must be whole numbers in range (a whole float such as 3.0 counts).
    std::string string() const;
    std::int64_t int64() const;
    std::uint64_t uint64() const;
    double number() const;
    bool boolean() const;

    // Shorthands for members.
    std::string string(std::string_view key) const { return member(key).string(); }
    std::int64_t int64(std::string_view key) const { return member(key).int64(); }
    std::uint64_t uint64(std::string_view key) const { return member(key).uint64(); }
    double number(std::string_view key) const { return member(key).number(); }
    bool boolean(std::string_view key) const { return member(key).boolean(); }
    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<std::int64_t> optionalInt64(std::string_view key) const;
    std::optional<std::uint64_t> optionalUInt64(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::vector<std::string> stringArray(std::string_view key) const;
    std::vector<std::int64_t> int64Array(std::string_view key) const;
    std::vector<std::uint64_t> uint64Array(std::string_view key) const;

    [[noreturn]] void fail(std::string expected) const;

private:
    static StrictReader parse(std::string_view text, const CancellationToken* cancellation);
    StrictReader(std::shared_ptr<const nlohmann::json> owner, const nlohmann::json* value, std::string path);
    const nlohmann::json::object_t& object() const;

    std::shared_ptr<const nlohmann::json> owner_;  // set when the reader parsed the text
    const nlohmann::json* value_;
    std::string path_;
};

// The path of `key` below `parent`: ".key" for identifier-like keys, else ["key"].
std::string jsonMemberPath(std::string_view parent, std::string_view key);

}  // namespace corvane
