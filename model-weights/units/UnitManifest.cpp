/*
 * Parses manifest bytes into a JSON root and copies its keys into plain structs: the identity keys
 * first, then one entry per element of "files". One number reader, built from the rules, is handed
 * down to the file and member decoders, so the same fraction rule governs every integer of a
 * manifest. A StrictReadError ends the whole decode, except while "members" is tried as a count
 * and as a table, where it only clears the reading that failed.
 */
#include "model-weights/units/UnitManifest.hpp"

#include "platform/json/StrictReader.hpp"

namespace corvane {

namespace {

// Integer readings under the rules' fraction rule.
class ManifestNumbers {
public:
    explicit ManifestNumbers(bool wholeOnly) : wholeOnly_(wholeOnly) {}

    // Both readings go through whole() first, so the fraction rule applies to signed and unsigned
    // values alike; sign and range are left to int64() and uint64().
    std::int64_t integer(const StrictReader& value) const { return whole(value).int64(); }
    std::uint64_t unsignedInteger(const StrictReader& value) const { return whole(value).uint64(); }

    // Only a key that is not there gives nullopt. A value that is there but is no integer still
    // throws, so being optional does not hide a malformed number.
    std::optional<std::int64_t> optionalInteger(const StrictReader& object, std::string_view key) const {
        const auto value = object.optionalMember(key);
        if (!value) return std::nullopt;
        return integer(*value);
    }
    std::optional<std::uint64_t> optionalUnsigned(const StrictReader& object, std::string_view key) const {
        const auto value = object.optionalMember(key);
        if (!value) return std::nullopt;
        return unsignedInteger(*value);
    }
    std::vector<std::int64_t> integers(const StrictReader& array) const {
        std::vector<std::int64_t> values;
        for (const StrictReader& element : array.elements()) values.push_back(integer(element));
        return values;
    }
    // Keeps an empty array apart from a missing key: [] gives a present, empty vector, a missing
    // key gives nullopt.
    std::optional<std::vector<std::int64_t>> optionalIntegers(const StrictReader& object, std::string_view key) const {
        const auto value = object.optionalMember(key);
        if (!value) return std::nullopt;
        return integers(*value);
    }

private:
    // The test looks at how the number was written, not at its value: under wholeOnly_ a 3.0 is
    // refused although it equals 3. The result refers to the argument itself, so it must not
    // outlive it.
    const StrictReader& whole(const StrictReader& value) const {
        if (wholeOnly_ && value.json().is_number_float()) value.fail("integer");
        return value;
    }

    bool wholeOnly_;
};

UnitManifestMember decodeMember(const StrictReader& member, const ManifestNumbers& numbers) {
    // A braced list is evaluated from left to right, so a member with both a bad dtype and a bad
    // shape is reported for its dtype. Reordering the fields would change which fault is named.
    return UnitManifestMember{.sourceTensor = member.string("source_tensor"),
                              .dtype = member.string("dtype"),
                              .shape = numbers.integers(member.member("shape")),
                              .offset = numbers.unsignedInteger(member.member("offset")),
                              .bytes = numbers.unsignedInteger(member.member("bytes"))};
}

std::vector<UnitManifestMember> decodeMembers(const StrictReader& members, const ManifestNumbers& numbers) {
    std::vector<UnitManifestMember> decoded;
    // A throw from one member drops the whole vector, so a table is never returned partly filled.
    for (const StrictReader& member : members.elements()) decoded.push_back(decodeMember(member, numbers));
    return decoded;
}

// "members" as a count or as a table; whichever reading fails is absent.
void decodeMembersEitherWay(const StrictReader& file, const ManifestNumbers& numbers, UnitManifestFile& decoded) {
    // Each reading has its own try, so a failed count does not keep the table from being read. A
    // count of 8 ends up in memberCount with members absent, a table the other way round, and a
    // value that is neither leaves both absent.
    try {
        decoded.memberCount = numbers.optionalInteger(file, "members");
    } catch (const StrictReadError&) {
        decoded.memberCount.reset();
    }
    try {
        if (const auto members = file.optionalMember("members")) decoded.members = decodeMembers(*members, numbers);
    } catch (const StrictReadError&) {
        decoded.members.reset();
    }
}

// No key here depends on another: a file may carry some of them, and the rest stay absent. A value
// of the wrong type throws, unlike one under "members".
void decodePagedKeys(const StrictReader& file, const ManifestNumbers& numbers, UnitManifestFile& decoded) {
    decoded.tableRows = numbers.optionalUnsigned(file, "table_rows");
    decoded.rowBase = numbers.optionalUnsigned(file, "row_base");
    decoded.pages = numbers.optionalUnsigned(file, "pages");
    decoded.partIndex = numbers.optionalInteger(file, "part_index");
    decoded.pageBytes = numbers.optionalInteger(file, "page_bytes");
    decoded.rowsPerPage = numbers.optionalInteger(file, "rows_per_page");
    decoded.rowWeightBytes = numbers.optionalInteger(file, "row_weight_bytes");
    decoded.rowScaleBytes = numbers.optionalInteger(file, "row_scale_bytes");
    decoded.scaleOffsetInPage = numbers.optionalInteger(file, "scale_offset_in_page");
    decoded.padBytesPerPage = numbers.optionalInteger(file, "pad_bytes_per_page");
    decoded.firstPageOffset = numbers.optionalUnsigned(file, "first_page_offset");
}

// The keys are read in the order each format has always read them, so that a manifest with two
// faults names the same one.
UnitManifestFile decodeFile(const StrictReader& file, const UnitManifestRules& rules, const ManifestNumbers& numbers) {
    const bool extended = rules.packedAndPagedKeys;
    UnitManifestFile decoded;
    decoded.name = file.string("name");
    decoded.kind = file.string("kind");
    decoded.bytes = numbers.unsignedInteger(file.member("bytes"));
    decoded.rows = numbers.optionalInteger(file, "rows");
    // The same key a second time. The signed reading above has to succeed first, so a present
    // value must pass both.
    if (extended) decoded.rowsUnsigned = numbers.optionalUnsigned(file, "rows");
    decoded.cols = numbers.optionalInteger(file, "cols");
    decoded.count = numbers.optionalInteger(file, "count");
    decoded.elementBits = numbers.optionalInteger(file, "element_bits");
    decoded.group = numbers.optionalInteger(file, "group");
    decoded.blockRows = numbers.optionalInteger(file, "block_rows");
    decoded.layout = file.optionalString("layout");
    // Without the flag these keys are not even looked up, so a badly typed value under one of them
    // goes unnoticed.
    if (extended) {
        decoded.rowsPerMember = numbers.optionalInteger(file, "rows_per_member");
        decoded.membersPerTile = numbers.optionalInteger(file, "members_per_tile");
        // Read at this point only under the flag; otherwise "members" comes last, after "sha256".
        decodeMembersEitherWay(file, numbers, decoded);
    }
    decoded.sourceTensor = file.optionalString("source_tensor");
    if (extended) decoded.sourceScaleTensor = file.optionalString("source_scale_tensor");
    decoded.dtype = file.optionalString("dtype");
    decoded.shape = numbers.optionalIntegers(file, "shape");
    decoded.sha256 = file.optionalString("sha256");
    if (extended) {
        decodePagedKeys(file, numbers, decoded);
    } else if (const auto members = file.optionalMember("members")) {
        // Here "members" can only be a table: a failed reading is not caught, so a plain count
        // refuses the manifest.
        decoded.members = decodeMembers(*members, numbers);
    }
    return decoded;
}

}  // namespace

UnitManifest UnitManifest::decode(std::string_view bytes, const UnitManifestRules& rules) {
    using ExpertOrder = UnitManifestRules::ExpertOrder;
    const ManifestNumbers numbers(rules.wholeIntegersOnly);
    const StrictReader root = StrictReader::parse(bytes);
    UnitManifest manifest;
    manifest.unit = root.string("unit");
    manifest.sourceRepository = root.string("source_repo");
    manifest.sourceRevision = root.string("source_revision");
    // An optional order with a bad element is reported before any file is read, while a required
    // one is reported only after all files have decoded. With ExpertOrder::ignored neither branch
    // runs and expertOrder stays absent.
    if (rules.expertOrder == ExpertOrder::optional)
        manifest.expertOrder = numbers.optionalIntegers(root, "expert_order");
    for (const StrictReader& file : root.member("files").elements()) {
        // Entries keep the order of the array and repeated names are kept too;
        // admitUnitPayloadFiles refuses those later.
        manifest.files.push_back(decodeFile(file, rules, numbers));
    }
    if (rules.expertOrder == ExpertOrder::required)
        manifest.expertOrder = numbers.integers(root.member("expert_order"));
    return manifest;
}

std::string shapeText(std::span<const std::int64_t> shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The separator goes before each element but the first, so {5} gives "[5]" and an empty
        // shape gives "[]".
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

}  // namespace corvane
