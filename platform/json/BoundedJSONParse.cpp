#include "platform/json/BoundedJSONParse.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/BoundedDocumentBuilder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

[[noreturn]] void refuse(std::string detail) { throw StrictReadError(StrictReadError::InvalidJson{std::move(detail)}); }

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

// Hands the library's SAX events to a JSONEventHandler under the same depth limit as the builder.
class BoundedEventForwarder {
public:
    using Json = nlohmann::json;
    explicit BoundedEventForwarder(JSONEventHandler& handler) : handler_(handler) {}

    bool null() {
        handler_.null();
        return true;
    }
    bool boolean(bool value) {
        handler_.boolean(value);
        return true;
    }
    bool number_integer(Json::number_integer_t value) {
        handler_.integer(value);
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        handler_.unsignedInteger(value);
        return true;
    }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        handler_.floating(value);
        return true;
    }
    bool string(Json::string_t& value) {
        handler_.string(value);
        return true;
    }
    bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values
    bool start_object(std::size_t) {
        if (!open()) return false;
        handler_.startObject();
        return true;
    }
    bool key(Json::string_t& key) {
        handler_.key(key);
        return true;
    }
    bool end_object() {
        --depth_;
        handler_.endObject();
        return true;
    }
    bool start_array(std::size_t) {
        if (!open()) return false;
        handler_.startArray();
        return true;
    }
    bool end_array() {
        --depth_;
        handler_.endArray();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool open() {
        if (depth_ >= maximumJSONDepth) return false;
        ++depth_;
        return true;
    }

    JSONEventHandler& handler_;
    int depth_ = 0;
};

}  // namespace

bool scanBoundedJSON(std::string_view text, JSONEventHandler& handler) {
    // The library's lexer takes a NUL byte for the end of the input; JSON text never holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) return false;
    BoundedEventForwarder forwarder(handler);
    return nlohmann::json::sax_parse(text.begin(), text.end(), &forwarder, nlohmann::json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
}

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
