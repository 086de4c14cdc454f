/*
 * Gathers a line's facts from parser events without building a JSON tree. A key event at the
 * outermost level remembers which member is awaited, the next value event settles that member's
 * fact, and a depth counter keeps nested content out. The facts are handed out only when the whole
 * line scans and is an object.
 */
#include "run-control/traces/TraceLineFacts.hpp"

#include <cstdint>

#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {

namespace {

// Watches the members of the outermost object only; values nested deeper are passed over.
class TraceLineFactsReader final : public JSONEventHandler {
public:
    bool isObject() const noexcept { return isObject_; }
    const TraceLineFacts& facts() const noexcept { return facts_; }

    void startObject() override { open(true); }
    void endObject() override { --depth_; }
    void startArray() override { open(false); }
    void endArray() override { --depth_; }

    void key(std::string_view name) override {
        if (depth_ != 1) return;
        pending_ = Member::none;
        if (name == "kind") {
            pending_ = Member::kind;
        } else if (name == "format") {
            pending_ = Member::format;
        } else if (name == "containsTokenIDs") {
            pending_ = Member::containsTokenIDs;
        } else if (name == "promptTokenIDs" || name == "id" || name == "tokenIDs") {
            // The name alone sets this, whatever the value, even null or an empty array, and no
            // later member clears it.
            facts_.holdsTokenIDs = true;
        }
    }

    void string(std::string_view text) override { member({Value::Type::string, text}); }
    void boolean(bool flag) override { member({Value::Type::boolean, {}, flag}); }
    void integer(std::int64_t) override { member({Value::Type::negativeInteger}); }
    void unsignedInteger(std::uint64_t number) override { member({Value::Type::unsignedInteger, {}, false, number}); }
    void floating(double) override { member({Value::Type::other}); }
    void null() override { member({Value::Type::other}); }

private:
    enum class Member { none, kind, format, containsTokenIDs };
    // The text is compared within the event and never stored, so the view need not outlive the
    // handler call.
    struct Value {
        enum class Type { string, boolean, negativeInteger, unsignedInteger, other } type;
        std::string_view text{};
        bool flag = false;
        std::uint64_t number = 0;
    };

    // The container is reported as a value before the depth rises, while member() still sees level
    // 1. For {"kind":["start"]} the array settles "kind" as not a start, and the string inside
    // arrives at depth 2 and is ignored.
    void open(bool object) {
        if (depth_ == 0)
            isObject_ = object;
        else
            member({Value::Type::other});
        ++depth_;
    }

    // A value (or the start of an array or object): when it is the value of a watched top-level
    // member, that member's fact is set from it, replacing what an earlier duplicate set.
    void member(const Value& value) {
        if (depth_ != 1) return;
        const Member watched = pending_;
        pending_ = Member::none;
        switch (watched) {
            case Member::kind:
                facts_.isStart = value.type == Value::Type::string && value.text == "start";
                break;
            case Member::format:
                // Unsigned 0, 1 and 2 pass and 3 does not; whatever arrives through integer()
                // passes without its value being looked at.
                facts_.hasReadableFormat = value.type == Value::Type::negativeInteger ||
                                           (value.type == Value::Type::unsignedInteger && value.number < 3);
                break;
            case Member::containsTokenIDs:
                facts_.declaresTokenIDs = value.type == Value::Type::boolean && value.flag;
                break;
            case Member::none:
                break;
        }
    }

    TraceLineFacts facts_;
    bool isObject_ = false;
    int depth_ = 0;
    Member pending_ = Member::none;
};

}  // namespace

std::optional<TraceLineFacts> traceLineFacts(std::string_view line) {
    TraceLineFactsReader reader;
    // Facts set before a syntax error are discarded with the line. A bare string or number never
    // reaches open(), so it is no object either.
    if (!scanBoundedJSON(line, reader) || !reader.isObject()) return std::nullopt;
    return reader.facts();
}

}  // namespace corvane
