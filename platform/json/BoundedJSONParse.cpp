#include "platform/json/BoundedJSONParse.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

// Builds the document as the parser reports values, like the library's own DOM builder (so the
// work is linear in the text), but refuses a container opened below maximumJSONDepth open ones and
// polls the cancellation token every few thousand events.
template <typename Json>
class BoundedDocumentBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    enum class Stop { none, tooDeep, invalid, outOfRange, cancelled };

    explicit BoundedDocumentBuilder(const CancellationToken* cancellation) : cancellation_(cancellation) {}

    bool null() { return add(nullptr) != nullptr && tick(); }
    bool boolean(bool value) { return add(value) != nullptr && tick(); }
    bool number_integer(number_integer_t value) { return add(value) != nullptr && tick(); }
    bool number_unsigned(number_unsigned_t value) { return add(value) != nullptr && tick(); }
    bool number_float(number_float_t value, const string_t&) { return add(value) != nullptr && tick(); }
    bool string(string_t& value) { return add(std::move(value)) != nullptr && tick(); }
    bool binary(binary_t&) {  // JSON text has no binary values
        stop_ = Stop::invalid;
        return false;
    }
    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool key(string_t& key) {
        member_ = &(*open_.back())[std::move(key)];
        return tick();
    }
    bool end_object() {
        open_.pop_back();
        return tick();
    }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return tick();
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        stop_ = error.id == 406 ? Stop::outOfRange : Stop::invalid;
        errorByte_ = position;
        return false;
    }

    Stop stop() const { return stop_; }
    std::size_t errorByte() const { return errorByte_; }
    Json take() { return std::move(root_); }

private:
    template <typename Value>
    Json* add(Value&& value) {
        if (open_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.template get_ref<typename Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *member_ = Json(std::forward<Value>(value));
        return member_;
    }

    bool open(nlohmann::json::value_t type) {
        if (open_.size() >= static_cast<std::size_t>(maximumJSONDepth)) {
            stop_ = Stop::tooDeep;
            return false;
        }
        open_.push_back(add(type));
        return tick();
    }

    bool tick() {
        if (cancellation_ != nullptr && ++events_ % 4096 == 0 && cancellation_->isCancelled()) {
            stop_ = Stop::cancelled;
            return false;
        }
        return true;
    }

    const CancellationToken* cancellation_;
    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
    Stop stop_ = Stop::none;
    std::size_t errorByte_ = 0;
    std::uint64_t events_ = 0;
};

[[noreturn]] void refuse(std::string detail) {
    throw StrictReadError(StrictReadError::InvalidJson{std::move(detail)});
}

}  // namespace

template <typename Json>
Json parseBoundedJSON(std::string_view text, const CancellationToken* cancellation) {
    if (cancellation != nullptr) cancellation->checkCancellation();
    BoundedDocumentBuilder<Json> builder(cancellation);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    if (parsed) {
        // The library's lexer takes a NUL byte for the end of the input, so a valid document
        // followed by NUL bytes parses; JSON text never holds a raw NUL.
        const std::size_t nul = text.find('\0');
        if (nul != std::string_view::npos) refuse("at byte " + std::to_string(nul + 1));
        return builder.take();
    }
    switch (builder.stop()) {
        case BoundedDocumentBuilder<Json>::Stop::tooDeep:
            refuse("nested deeper than " + std::to_string(maximumJSONDepth) + " levels");
        case BoundedDocumentBuilder<Json>::Stop::outOfRange:
            refuse("a number is out of range");
        case BoundedDocumentBuilder<Json>::Stop::cancelled:
            throw CancellationError();
        case BoundedDocumentBuilder<Json>::Stop::invalid:
        case BoundedDocumentBuilder<Json>::Stop::none:
            break;
    }
    refuse("at byte " + std::to_string(builder.errorByte()));
}

template nlohmann::json parseBoundedJSON(std::string_view, const CancellationToken*);
template nlohmann::ordered_json parseBoundedJSON(std::string_view, const CancellationToken*);

namespace {

// Appends the compact JSON of `value` to `out` until `out` holds `limit` bytes; false once cut.
// Every level adds at least one byte, so the recursion is no deeper than the limit.
bool appendExcerpt(const nlohmann::json& value, std::string& out, std::size_t limit) {
    if (out.size() >= limit) return false;
    const auto render = [](const nlohmann::json& v) {
        return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
        out += object ? '{' : '[';
        bool firstMember = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!firstMember) out += ',';
            firstMember = false;
            if (object && !appendExcerpt(nlohmann::json(it.key()), out, limit)) return false;
            if (object) out += ':';
            if (!appendExcerpt(it.value(), out, limit)) return false;
        }
        out += object ? '}' : ']';
        return out.size() <= limit;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const std::size_t room = limit - out.size();
        if (text.size() > room) {  // render only a prefix: the rest cannot be shown anyway
            std::size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            out += render(nlohmann::json(text.substr(0, cut)));
            out.pop_back();  // the closing quote: the text goes on
            return false;
        }
    }
    out += render(value);
    return out.size() <= limit;
}

}  // namespace

std::string jsonExcerpt(const nlohmann::json& value, std::size_t longest) {
    std::string out;
    if (appendExcerpt(value, out, longest)) return out;
    std::size_t cut = std::min(out.size(), longest);
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out.resize(cut);
    return out + "...";
}

}  // namespace corvane
