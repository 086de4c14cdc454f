// Building a JSON document from SAX events, as the library's own DOM builder does (linear in the
// text) but refusing a container opened below maximumJSONDepth open ones and polling a
// cancellation token every few thousand events. parseBoundedJSON drives it over whole texts;
// streaming readers feed it the events of one member they keep.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/concurrency/CancellationToken.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {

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

    explicit BoundedDocumentBuilder(const CancellationToken* cancellation = nullptr) : cancellation_(cancellation) {}

    // True once the outermost value has been closed (or was a scalar).
    bool complete() const { return open_.empty() && started_; }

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
            started_ = true;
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
    bool started_ = false;
    Stop stop_ = Stop::none;
    std::size_t errorByte_ = 0;
    std::uint64_t events_ = 0;
};

}  // namespace corvane
