#include "conversations/documents/DocumentTextWriter.hpp"

#include <charconv>

#include "platform/text/Utf8Validity.hpp"

namespace corvane {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

void DocumentTextWriter::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void DocumentTextWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (hasElements_.empty()) return;
    if (hasElements_.back()) out_ += ',';
    hasElements_.back() = true;
    newline(hasElements_.size());
}

void DocumentTextWriter::key(std::string_view name) {
    if (hasElements_.back()) out_ += ',';
    hasElements_.back() = true;
    newline(hasElements_.size());
    appendString(name);
    out_ += ": ";
    afterKey_ = true;
}

void DocumentTextWriter::beginObject() {
    beforeValue();
    out_ += '{';
    hasElements_.push_back(false);
}

void DocumentTextWriter::endObject() {
    const bool any = hasElements_.back();
    hasElements_.pop_back();
    if (any) newline(hasElements_.size());
    out_ += '}';
}

void DocumentTextWriter::beginArray() {
    beforeValue();
    out_ += '[';
    hasElements_.push_back(false);
}

void DocumentTextWriter::endArray() {
    const bool any = hasElements_.back();
    hasElements_.pop_back();
    if (any) newline(hasElements_.size());
    out_ += ']';
}

void DocumentTextWriter::string(std::string_view text) {
    beforeValue();
    appendString(text);
}

void DocumentTextWriter::appendString(std::string_view text) {
    const std::size_t mark = out_.size();
    bool nonASCII = false;
    out_ += '"';
    std::size_t runStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        nonASCII |= byte >= 0x80;
        if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != '/') continue;
        out_.append(text.data() + runStart, i - runStart);
        runStart = i + 1;
        switch (byte) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '/':
                out_ += "\\/";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hexDigits[byte >> 4], hexDigits[byte & 0xF]};
                out_.append(escape, sizeof escape);
            }
        }
    }
    out_.append(text.data() + runStart, text.size() - runStart);
    out_ += '"';
    if (nonASCII && !isWellFormedUtf8(text)) {
        // The library's replacement of invalid bytes instead, then "/" escaped like everywhere else.
        out_.resize(mark);
        for (const char c :
             nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
            if (c == '/') out_ += '\\';
            out_ += c;
        }
    }
}

void DocumentTextWriter::unsignedInteger(std::uint64_t value) {
    beforeValue();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void DocumentTextWriter::integer(std::int64_t value) {
    beforeValue();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void DocumentTextWriter::number(double value) {
    beforeValue();
    // The library's own shortest form ("1.0", "0.25", "1e+20"), the routine its dump calls, so the
    // bytes match the dump's.
    char buffer[64];
    const char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, static_cast<std::size_t>(end - buffer));
}

void DocumentTextWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void DocumentTextWriter::value(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::object:
            beginObject();
            for (auto it = json.begin(); it != json.end(); ++it) {
                key(it.key());
                value(it.value());
            }
            endObject();
            return;
        case nlohmann::json::value_t::array:
            beginArray();
            for (const auto& element : json) value(element);
            endArray();
            return;
        case nlohmann::json::value_t::string:
            string(json.get_ref<const std::string&>());
            return;
        case nlohmann::json::value_t::number_unsigned:
            unsignedInteger(json.get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            integer(json.get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            number(json.get<double>());
            return;
        case nlohmann::json::value_t::boolean:
            boolean(json.get<bool>());
            return;
        default:
            beforeValue();
            out_ += "null";
            return;
    }
}

}  // namespace corvane
