// Writes a conversation document's text in one pass, without building a JSON tree first: the same
// bytes as the JSON library's two-space pretty form with sorted keys and "/" escaped, which the
// callers emit key by key in sorted order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class DocumentTextWriter {
public:
    explicit DocumentTextWriter(std::size_t reserve = 0) { out_.resize(reserve); }

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // A member's key; its value follows.
    void key(std::string_view name);

    void string(std::string_view text);
    void unsignedInteger(std::uint64_t value);
    void integer(std::int64_t value);
    // A finite double (callers refuse the others first).
    void number(double value);
    void boolean(bool value);
    // Any JSON value (objects' keys in their stored order).
    void value(const nlohmann::json& json);

    std::string take() {
        out_.resize(length_);
        length_ = 0;
        return std::move(out_);
    }

private:
    void beforeValue();
    void newline(std::size_t depth);
    void appendString(std::string_view text);
    // Room for `count` more bytes at the end of the text; returns where they go.
    char* room(std::size_t count) {
        if (count > out_.size() - length_) grow(count);
        return out_.data() + length_;
    }
    void grow(std::size_t count);
    // `bytes` is never null (an empty run is skipped by the caller).
    void append(const char* bytes, std::size_t count) {
        std::memcpy(room(count), bytes, count);
        length_ += count;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }

    // The text so far is out_'s first length_ bytes; the rest is room already allocated, so appends
    // are plain copies without per-append bookkeeping.
    std::string out_;
    std::size_t length_ = 0;
    // Per open object or array: whether it has an element yet.
    std::vector<char> hasElements_;
    bool afterKey_ = false;
};

}  // namespace corvane
