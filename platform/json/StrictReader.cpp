/*
 * Walks a parsed JSON document through small reader objects, each holding a pointer to one value,
 * that value's path and a share in the document if parse created it. Navigation makes child
 * readers with longer paths; the scalar methods check the type before they convert. A mismatch
 * goes through fail and a missing key throws directly, both as StrictReadError. The optional and
 * array shorthands are built from these same steps, so they report the same errors.
 */
#include "platform/json/StrictReader.hpp"

#include <cmath>
#include <limits>

#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {

namespace {

// Builds the what() text. The visitor needs an overload for each alternative of Case, so a new one
// does not compile until it is described here.
std::string describeStrictReadError(const StrictReadError::Case& c) {
    struct Describe {
        std::string operator()(const StrictReadError::Missing& e) const { return e.path + ": missing"; }
        std::string operator()(const StrictReadError::WrongType& e) const {
            return e.path + ": expected " + e.expected;
        }
        std::string operator()(const StrictReadError::InvalidJson& e) const {
            return "$: not valid JSON (" + e.detail + ")";
        }
    };
    return std::visit(Describe{}, c);
}

// Decides between ".key" and the bracket form in a path. ASCII letters, digits and "_" qualify,
// but not a digit in first place: "a2" does, "2a" and the empty key do not.
bool isIdentifier(std::string_view key) {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// A whole-valued float within [low, high] converted exactly.
template <class Int>
std::optional<Int> wholeFloat(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // 2^63 and 2^64 are exact doubles; compare against them, not against max().
    constexpr double upper = std::is_signed_v<Int> ? 9223372036854775808.0 : 18446744073709551616.0;
    constexpr double lower = std::is_signed_v<Int> ? -9223372036854775808.0 : 0.0;
    if (value < lower || value >= upper) return std::nullopt;
    return static_cast<Int>(value);
}

}  // namespace

// The base class is initialised before case_, so the description is made before c is moved from.
StrictReadError::StrictReadError(Case c) : std::runtime_error(describeStrictReadError(c)), case_(std::move(c)) {}

std::string jsonMemberPath(std::string_view parent, std::string_view key) {
    std::string path(parent);
    if (isIdentifier(key)) {
        path += '.';
        path += key;
    } else {
        path += '[';
        // dump supplies the quotes and escapes: the key "a key" below "$" gives $["a key"].
        // Invalid UTF-8 is replaced rather than thrown on, so building an error path does not
        // raise another error.
        path += nlohmann::json(std::string(key)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        path += ']';
    }
    return path;
}

// owner_ stays empty here, so nothing keeps root alive but the caller.
StrictReader::StrictReader(const nlohmann::json& root) : value_(&root), path_("$") {}

StrictReader::StrictReader(std::shared_ptr<const nlohmann::json> owner, const nlohmann::json* value, std::string path)
    : owner_(std::move(owner)), value_(value), path_(std::move(path)) {}

StrictReader StrictReader::parse(std::string_view text) { return parse(text, nullptr); }

StrictReader StrictReader::parse(std::string_view text, const CancellationToken& cancellation) {
    return parse(text, &cancellation);
}

StrictReader StrictReader::parse(std::string_view text, const CancellationToken* cancellation) {
    auto document = std::make_shared<const nlohmann::json>(parseBoundedJSON<nlohmann::json>(text, cancellation));
    // Taken before the move below, since argument order is unspecified and get() on a moved-from
    // pointer would give null.
    const nlohmann::json* value = document.get();
    return StrictReader(std::move(document), value, "$");
}

void StrictReader::fail(std::string expected) const {
    throw StrictReadError(StrictReadError::WrongType{path_, std::move(expected)});
}

// The gate for all member access: a lookup on a non-object fails with "object" at this reader's
// path, not at the key's.
const nlohmann::json::object_t& StrictReader::object() const {
    if (!value_->is_object()) fail("object");
    return value_->get_ref<const nlohmann::json::object_t&>();
}

StrictReader StrictReader::member(std::string_view key) const {
    const auto& members = object();
    auto found = members.find(std::string(key));
    // Only an absent key is Missing. A null member is returned as a reader, and the typed read
    // that follows fails as WrongType.
    if (found == members.end()) {
        throw StrictReadError(StrictReadError::Missing{jsonMemberPath(path_, key)});
    }
    return StrictReader(owner_, &found->second, jsonMemberPath(path_, key));
}

std::optional<StrictReader> StrictReader::optionalMember(std::string_view key) const {
    const auto& members = object();
    auto found = members.find(std::string(key));
    if (found == members.end() || found->second.is_null()) return std::nullopt;
    // The child shares owner_, so it stays valid after its parent is gone.
    return StrictReader(owner_, &found->second, jsonMemberPath(path_, key));
}

// True for a member that is null, where optionalMember gives nothing.
bool StrictReader::contains(std::string_view key) const { return object().count(std::string(key)) != 0; }

// Members come in key order, not document order, because nlohmann::json keeps its objects in a
// sorted map.
std::vector<std::pair<std::string, StrictReader>> StrictReader::members() const {
    std::vector<std::pair<std::string, StrictReader>> out;
    for (const auto& [key, value] : object()) {
        out.emplace_back(key, StrictReader(owner_, &value, jsonMemberPath(path_, key)));
    }
    return out;
}

std::vector<StrictReader> StrictReader::elements() const {
    if (!value_->is_array()) fail("array");
    std::vector<StrictReader> out;
    const auto& array = value_->get_ref<const nlohmann::json::array_t&>();
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        out.push_back(StrictReader(owner_, &array[i], path_ + "[" + std::to_string(i) + "]"));
    }
    return out;
}

std::string StrictReader::string() const {
    if (!value_->is_string()) fail("string");
    return value_->get<std::string>();
}

// The library stores an integer as signed or unsigned, so each form has its own range check.
// 9223372036854775807 is accepted, one more is refused, 3.0 gives 3 and 1.5 fails.
std::int64_t StrictReader::int64() const {
    if (value_->is_number_integer() && !value_->is_number_unsigned()) {
        return value_->get<std::int64_t>();
    }
    if (value_->is_number_unsigned()) {
        const auto u = value_->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(u);
        }
    } else if (value_->is_number_float()) {
        if (auto whole = wholeFloat<std::int64_t>(value_->get<double>())) return *whole;
    }
    // Every refused case falls through to here; fail is noreturn, so no return value is needed.
    fail("integer");
}

std::uint64_t StrictReader::uint64() const {
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    // Also true for unsigned values, which have already returned above, so only signed ones arrive
    // and a negative one falls through to fail.
    if (value_->is_number_integer()) {
        const auto i = value_->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    } else if (value_->is_number_float()) {
        if (auto whole = wholeFloat<std::uint64_t>(value_->get<double>())) return *whole;
    }
    fail("unsigned integer");
}

// Accepts integers too; beyond 2^53 the conversion to double may round them.
double StrictReader::number() const {
    if (!value_->is_number()) fail("number");
    return value_->get<double>();
}

bool StrictReader::boolean() const {
    if (!value_->is_boolean()) fail("boolean");
    return value_->get<bool>();
}

std::optional<std::string> StrictReader::optionalString(std::string_view key) const {
    auto m = optionalMember(key);
    // Missing or null gives nothing, but a present value of another type still throws. The other
    // optional shorthands do the same.
    return m ? std::optional(m->string()) : std::nullopt;
}

std::optional<std::int64_t> StrictReader::optionalInt64(std::string_view key) const {
    auto m = optionalMember(key);
    return m ? std::optional(m->int64()) : std::nullopt;
}

std::optional<std::uint64_t> StrictReader::optionalUInt64(std::string_view key) const {
    auto m = optionalMember(key);
    return m ? std::optional(m->uint64()) : std::nullopt;
}

std::optional<double> StrictReader::optionalNumber(std::string_view key) const {
    auto m = optionalMember(key);
    return m ? std::optional(m->number()) : std::nullopt;
}

std::optional<bool> StrictReader::optionalBoolean(std::string_view key) const {
    auto m = optionalMember(key);
    return m ? std::optional(m->boolean()) : std::nullopt;
}

// The key is required and one bad element fails the whole read, named by its index, as "$.tags[1]:
// expected string". The integer arrays below work alike.
std::vector<std::string> StrictReader::stringArray(std::string_view key) const {
    std::vector<std::string> out;
    for (const StrictReader& element : member(key).elements()) out.push_back(element.string());
    return out;
}

std::vector<std::int64_t> StrictReader::int64Array(std::string_view key) const {
    std::vector<std::int64_t> out;
    for (const StrictReader& element : member(key).elements()) out.push_back(element.int64());
    return out;
}

std::vector<std::uint64_t> StrictReader::uint64Array(std::string_view key) const {
    std::vector<std::uint64_t> out;
    for (const StrictReader& element : member(key).elements()) out.push_back(element.uint64());
    return out;
}

}  // namespace corvane
