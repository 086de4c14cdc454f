/*
 * Walks the JSON text once through parser callbacks and fills the result as values arrive, so no
 * tree of the whole header is built. A key picks a slot for the value after it, the value takes
 * that slot, and an opened container pushes a frame whose slot tells how its own members are read.
 * Only a nested metadata value is built as a small document, which is turned back into text when
 * it closes. Refusals come two ways: a callback returns false and scan throws a StrictReadError,
 * or a cap is passed and the callback throws straight through the parser.
 */
#include "model-config/safetensors/SafetensorsHeaderScan.hpp"

#include <climits>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/json/BoundedDocumentBuilder.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

using Json = nlohmann::json;

// A header number: a non-negative whole JSON number up to 2^63 - 1. Whole values written with a
// fraction (3.0) count; floating values are taken only below 2^53, where their decimal form is
// exact.
std::optional<std::int64_t> headerInteger(const Json& value) {
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // reading one above 2^63 - 1 as int64_t would turn it negative.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        return i >= 0 ? std::optional(i) : std::nullopt;
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 3.0 gives 3 and 1e3 gives 1000, while 2.5, -1.0 and 2^53 itself give nothing. The range
        // test has to come before the cast, since casting a double outside the int64_t range is
        // undefined.
        if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 9007199254740992.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Where the next value of the header goes.
enum class Slot {
    skip,          // not kept (members of a record other than the three, values of ignored kinds)
    record,        // a top-level member: a tensor record
    metadata,      // the "__metadata__" member
    metadataItem,  // one member of the metadata object
    dtype,
    shape,
    dataOffsets,
    number,  // an element of "shape" or "data_offsets"
};

// Parser callbacks with one frame for each open container. While item_ is set, values and keys go
// to that builder instead of the slots, and the frames pushed then serve only the depth limit and
// the matching pops in close.
class HeaderScanner {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit HeaderScanner(SafetensorsHeaderScan& out) : out_(out) {}

    bool null() { return item_ ? counted(8) && item_->null() : scalar(Json(nullptr)); }
    bool boolean(bool value) { return item_ ? counted(8) && item_->boolean(value) : scalar(Json(value)); }
    bool number_integer(number_integer_t value) {
        return item_ ? counted(8) && item_->number_integer(value) : scalar(Json(value));
    }
    bool number_unsigned(number_unsigned_t value) {
        return item_ ? counted(8) && item_->number_unsigned(value) : scalar(Json(value));
    }
    bool number_float(number_float_t value, const string_t& text) {
        return item_ ? counted(8) && item_->number_float(value, text) : scalar(Json(value));
    }
    bool string(string_t& value) {
        return item_ ? counted(value.size()) && item_->string(value) : scalar(Json(std::move(value)));
    }
    bool binary(binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }

    bool key(string_t& key) {
        if (item_) return counted(key.size()) && item_->key(key);
        const Slot parent = frames_.back();
        // The header object and a tensor record both have a record frame, so the depth tells a
        // tensor name from a member name.
        if (frames_.size() == 1) {  // a top-level name, when the header is an object
            if (parent == Slot::skip) return true;
            name_ = std::move(key);
            next_ = name_ == "__metadata__" ? Slot::metadata : Slot::record;
        } else if (parent == Slot::metadata) {
            counted(key.size());
            metadataKey_ = std::move(key);
            next_ = Slot::metadataItem;
        } else if (parent == Slot::record) {
            next_ = key == "dtype"          ? Slot::dtype
                    : key == "shape"        ? Slot::shape
                    : key == "data_offsets" ? Slot::dataOffsets
                                            : Slot::skip;
            // A repeated member replaces the earlier one, as in a parsed document.
            if (next_ == Slot::dtype) record().dtype.reset();
            if (next_ == Slot::shape) {
                record().hasShape = false;
                record().shape.clear();
            }
            if (next_ == Slot::dataOffsets) {
                record().hasDataOffsets = false;
                record().dataOffsetCount = 0;
            }
        }
        return true;
    }

    // Called by the parser on a syntax error or an unrepresentable number; id 406 is the library's
    // number overflow, such as 1e999. Returning false ends the parse without a library exception,
    // so scan can report it in its own type.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        errorByte_ = position;
        outOfRange_ = error.id == 406;
        return false;
    }

    bool tooDeep() const { return tooDeep_; }
    bool outOfRange() const { return outOfRange_; }
    std::size_t errorByte() const { return errorByte_; }

private:
    SafetensorsRawRecord& record() { return out_.records[name_]; }

    void pushNumber(std::optional<std::int64_t> number) {
        SafetensorsRawRecord& r = record();
        const std::int64_t value = number.value_or(SafetensorsRawRecord::notANumber);
        if (list_ == Slot::shape) {
            r.shape.push_back(value);
        } else if (r.dataOffsetCount++ < 2) {
            // The count has already grown, so the index is one below it: [0, 16, 99] stores 0 and
            // 16 and leaves the count at 3, which still shows that the list was too long.
            r.dataOffsets[r.dataOffsetCount - 1] = value;
        }
    }

    // The slot the value at the current position takes (consumed by that value).
    Slot take() {
        const Slot parent = frames_.back();
        if (parent == Slot::skip) return Slot::skip;
        // A list has no keys to set next_, so its elements are recognised by the frame alone.
        if (parent == Slot::shape || parent == Slot::dataOffsets) return Slot::number;
        const Slot slot = next_;
        next_ = Slot::skip;
        return slot;
    }

    void startRecord(bool isObject) {
        // A repeated name passes even when the map is full, as it replaces an entry and adds none.
        if (!out_.records.contains(name_) && out_.records.size() >= SafetensorsHeaderScan::maximumTensorRecords) {
            throw TinyK3Error::malformedSafetensors("header holds more than " +
                                                    std::to_string(SafetensorsHeaderScan::maximumTensorRecords) +
                                                    " tensor records");
        }
        // Starting from an empty record drops the members of an earlier record with the same name
        // instead of merging the two.
        SafetensorsRawRecord fresh;
        fresh.isObject = isObject;
        out_.records[name_] = std::move(fresh);
    }

    void clearMetadata() {
        out_.metadata.clear();
        metadataBytes_ = 0;
    }

    void keepMetadata(std::string text) {
        counted(text.size());
        out_.metadata[metadataKey_] = std::move(text);
    }

    bool scalar(Json value) {
        if (frames_.empty()) return true;  // a scalar header: not an object
        switch (take()) {
            case Slot::record:
                startRecord(false);
                break;
            case Slot::metadata:  // a metadata value that is not an object is ignored
                clearMetadata();
                break;
            case Slot::metadataItem:
                // Strings are kept as they are and other scalars as JSON text, so true becomes
                // "true" and 1.50 becomes "1.5".
                keepMetadata(value.is_string() ? value.get<std::string>()
                                               : value.dump(-1, ' ', false, Json::error_handler_t::replace));
                break;
            case Slot::dtype:
                if (value.is_string()) record().dtype = value.get<std::string>();
                break;
            case Slot::number:
                pushNumber(headerInteger(value));
                break;
            case Slot::shape:
            case Slot::dataOffsets:
            case Slot::skip:
                break;
        }
        return true;
    }

    bool open(bool object) {
        // Tested before the push, so up to maximumJSONDepth containers may be open at once.
        // Returning false stops the parser without a parse_error call, which is why the reason is
        // kept in tooDeep_.
        if (frames_.size() >= static_cast<std::size_t>(maximumJSONDepth)) {
            tooDeep_ = true;
            return false;
        }
        if (item_) {
            frames_.push_back(Slot::metadataItem);
            return object ? item_->start_object(0) : item_->start_array(0);
        }
        if (frames_.empty()) {  // the header itself: its members are tensor records
            out_.isObject = object;
            frames_.push_back(object ? Slot::record : Slot::skip);
            return true;
        }
        Slot slot = take();
        switch (slot) {
            case Slot::record:
                startRecord(object);
                if (!object) slot = Slot::skip;
                break;
            case Slot::metadata:
                clearMetadata();
                if (!object) slot = Slot::skip;
                break;
            case Slot::metadataItem:
                item_ = std::make_unique<BoundedDocumentBuilder<Json>>();
                frames_.push_back(Slot::metadataItem);
                return object ? item_->start_object(0) : item_->start_array(0);
            case Slot::shape:
            case Slot::dataOffsets: {
                if (object) {
                    slot = Slot::skip;
                    break;
                }
                SafetensorsRawRecord& r = record();
                (slot == Slot::shape ? r.hasShape : r.hasDataOffsets) = true;
                list_ = slot;
                break;
            }
            case Slot::number:
                pushNumber(std::nullopt);  // a nested list or object is no number
                // [2, [3, 4]] therefore yields 2 and one notANumber, not the inner 3 and 4.
                slot = Slot::skip;
                break;
            case Slot::dtype:
            case Slot::skip:
                slot = Slot::skip;
                break;
        }
        frames_.push_back(slot);
        return true;
    }

    bool close(bool object) {
        frames_.pop_back();
        if (!item_) return true;
        if (!(object ? item_->end_object() : item_->end_array())) return false;
        if (item_->complete()) {
            Json value = item_->take();
            // Without the reset, later callbacks would still go to the finished builder.
            // metadataKey_ still holds the outer key here, because inner keys went to the builder.
            item_.reset();
            keepMetadata(value.dump(-1, ' ', false, Json::error_handler_t::replace));
        }
        return true;
    }

    // Metadata is counted as it is kept: keys, texts, and 8 bytes for each nested scalar.
    bool counted(std::size_t bytes) {
        // A nested value counts while it is built and again as text: key "k" with [1, 2] adds 1
        // for the key, 16 for the two numbers and 5 for "[1,2]", 22 in all. Counting during the
        // build stops a huge nested value before it is complete.
        metadataBytes_ += bytes;
        if (metadataBytes_ > SafetensorsHeaderScan::maximumMetadataBytes) {
            throw TinyK3Error::malformedSafetensors(
                "header metadata exceeds " + std::to_string(SafetensorsHeaderScan::maximumMetadataBytes) + " bytes");
        }
        return true;
    }

    SafetensorsHeaderScan& out_;
    std::vector<Slot> frames_;  // one per open container, with the slot it fills
    Slot next_ = Slot::skip;
    std::string name_;
    std::string metadataKey_;
    Slot list_ = Slot::shape;                             // the list whose elements are being read
    std::unique_ptr<BoundedDocumentBuilder<Json>> item_;  // builds a nested metadata value
    std::uint64_t metadataBytes_ = 0;
    bool tooDeep_ = false;
    bool outOfRange_ = false;
    std::size_t errorByte_ = 0;
};

}  // namespace

SafetensorsHeaderScan SafetensorsHeaderScan::scan(std::string_view text) {
    SafetensorsHeaderScan out;
    HeaderScanner scanner(out);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &scanner, nlohmann::json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    const auto refuse = [](std::string detail) {
        return StrictReadError(StrictReadError::InvalidJson{std::move(detail)});
    };
    if (!parsed) {
        if (scanner.tooDeep()) throw refuse("nested deeper than " + std::to_string(maximumJSONDepth) + " levels");
        if (scanner.outOfRange()) throw refuse("a number is out of range");
        throw refuse("at byte " + std::to_string(scanner.errorByte()));
    }
    // The parser takes a NUL byte as the end of its input and would ignore whatever follows it. In
    // {} followed by a NUL, the byte has index 2 and is reported as byte 3, counted from 1.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        throw refuse("at byte " + std::to_string(nul + 1));
    }
    return out;
}

}  // namespace corvane
