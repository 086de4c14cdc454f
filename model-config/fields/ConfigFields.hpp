// Field tables of configuration documents: each entry pairs a document key with the member of the
// decoded document it fills, so a reader states each key once and one path reads them all, in
// table order (the first missing or mistyped key is the one reported). A nested object is a
// section entry whose function reads the member object.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "model-config/common/DocumentValues.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {

template <typename Document>
struct ConfigField {
    // Reads the object under the entry's key into the document.
    using Section = void (*)(const StrictReader& object, Document& document);
    using Target =
        std::variant<bool Document::*, std::int64_t Document::*, float Document::*, std::optional<float> Document::*,
                     std::string Document::*, std::vector<std::int64_t> Document::*,
                     std::vector<std::uint64_t> Document::*, std::vector<std::string> Document::*, Section>;

    std::string_view key;
    Target target;
};

namespace config_fields_detail {
inline void readMember(const StrictReader& o, std::string_view key, bool& value) { value = o.boolean(key); }
inline void readMember(const StrictReader& o, std::string_view key, std::int64_t& value) { value = o.int64(key); }
inline void readMember(const StrictReader& o, std::string_view key, float& value) { value = realMember(o, key); }
inline void readMember(const StrictReader& o, std::string_view key, std::optional<float>& value) {
    value = optionalRealMember(o, key);
}
inline void readMember(const StrictReader& o, std::string_view key, std::string& value) { value = o.string(key); }
inline void readMember(const StrictReader& o, std::string_view key, std::vector<std::int64_t>& value) {
    value = o.int64Array(key);
}
inline void readMember(const StrictReader& o, std::string_view key, std::vector<std::uint64_t>& value) {
    value = o.uint64Array(key);
}
inline void readMember(const StrictReader& o, std::string_view key, std::vector<std::string>& value) {
    value = o.stringArray(key);
}
}  // namespace config_fields_detail

// Reals are read as realMember and optionalRealMember read them (32-bit floats; absent or null
// is no value for an optional one); integers must be whole and in range. Throws StrictReadError.
template <typename Document>
void readFields(const StrictReader& object, Document& document, std::span<const ConfigField<Document>> fields) {
    for (const ConfigField<Document>& field : fields) {
        std::visit(
            [&](auto target) {
                if constexpr (std::is_same_v<decltype(target), typename ConfigField<Document>::Section>) {
                    target(object.member(field.key), document);
                } else {
                    config_fields_detail::readMember(object, field.key, document.*target);
                }
            },
            field.target);
    }
}

namespace config_fields_detail {
template <typename MemberPointer>
struct MemberOf;
template <typename Part, typename Owner>
struct MemberOf<Part Owner::*> {
    using Document = Owner;
    using Section = Part;
};
}  // namespace config_fields_detail

// A section entry's function: reads the object into document.*member with the section's own
// table, e.g. {"rope_scaling", readSection<&Document::ropeScaling, ropeScalingFields>}.
template <auto member, const auto& fields>
void readSection(const StrictReader& object,
                 typename config_fields_detail::MemberOf<decltype(member)>::Document& document) {
    using Part = typename config_fields_detail::MemberOf<decltype(member)>::Section;
    readFields<Part>(object, document.*member, fields);
}

template <typename Document>
Document readDocument(const StrictReader& object, std::span<const ConfigField<Document>> fields) {
    Document document;
    readFields(object, document, fields);
    return document;
}

// "<documentName> could not be decoded: <reason>", the refusal of a document that does not parse
// or whose field table cannot be read.
std::string undecodableText(std::string_view documentName, const StrictReadError& error);

// Parses the bytes and reads the field table; a StrictReadError is passed to `refuse` as the
// undecodable text (refuse throws the family's own error).
template <typename Document, typename Refuse>
Document decodeDocument(std::string_view bytes, std::string_view documentName,
                        std::span<const ConfigField<Document>> fields, Refuse refuse) {
    try {
        return readDocument(StrictReader::parse(bytes), fields);
    } catch (const StrictReadError& error) {
        refuse(undecodableText(documentName, error));
        throw;  // refuse does not return
    }
}

}  // namespace corvane
