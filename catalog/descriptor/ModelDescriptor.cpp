/*
 * Computes a descriptor's totals, copies it with another source and converts it to and from JSON.
 * Reading and writing use the same key names, so a field added to one has to be added to the other
 * and to the struct.
 */
#include "catalog/descriptor/ModelDescriptor.hpp"

#include <limits>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::uint64_t ModelDescriptor::totalBytes() const noexcept {
    // A sum that does not fit becomes the largest value, so an oversized model can't wrap round to
    // a small byte count.
    return checkedAdd(payloadBytes, metadataBytes).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::int64_t ModelDescriptor::totalFileCount() const noexcept {
    if (const auto sum = checkedAdd(payloadFileCount, metadataFileCount)) return *sum;
    // Two signed numbers overflow only when they have the same sign, so the first one alone tells
    // the direction; two negative counts saturate at the smallest value.
    return payloadFileCount < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

ModelDescriptor ModelDescriptor::replacingSource(std::string repoID, std::string revision) const {
    // Works on a copy, leaving this descriptor and its byte and file totals as they were.
    ModelDescriptor copy = *this;
    copy.source = ModelSource::huggingFaceRepo(HuggingFaceRepoRef{std::move(repoID), std::move(revision)});
    return copy;
}

std::string ModelDescriptor::sourceRepoID() const {
    if (const auto ref = source.repoRef()) return ref->repoID;
    return {};
}

ModelDescriptor ModelDescriptor::decode(const StrictReader& reader) {
    ModelDescriptor d;
    d.id = ModelID::decode(reader.member("id"));
    d.displayName = reader.string("displayName");
    d.architecture = decodeModelArchitecture(reader.member("architecture"));
    d.layout = decodeArtifactLayout(reader.member("layout"));
    d.source = ModelSource::decode(reader.member("source"));
    d.payloadBytes = reader.uint64("payloadBytes");
    d.metadataBytes = reader.uint64("metadataBytes");
    d.payloadFileCount = reader.int64("payloadFileCount");
    d.metadataFileCount = reader.int64("metadataFileCount");
    d.largestFileBytes = reader.uint64("largestFileBytes");
    // The one key read as optional; its absence later makes fitness() answer with caveats instead
    // of comparing budgets.
    d.minimumBudgetBytes = reader.optionalUInt64("minimumBudgetBytes");
    d.runner = decodeRunnerAvailability(reader.member("runner"));
    d.licenseName = reader.string("licenseName");
    d.licenseAcknowledgementRequired = reader.boolean("licenseAcknowledgementRequired");
    d.notes = reader.stringArray("notes");
    return d;
}

void to_json(nlohmann::json& json, const ModelDescriptor& value) {
    // The library builds an object here because each entry is a pair that starts with a string; a
    // single entry of another form would turn the whole value into an array.
    json = nlohmann::json{
        {"id", value.id},
        {"displayName", value.displayName},
        {"architecture", value.architecture},
        {"layout", value.layout},
        {"source", value.source},
        {"payloadBytes", value.payloadBytes},
        {"metadataBytes", value.metadataBytes},
        {"payloadFileCount", value.payloadFileCount},
        {"metadataFileCount", value.metadataFileCount},
        {"largestFileBytes", value.largestFileBytes},
        {"runner", value.runner},
        {"licenseName", value.licenseName},
        {"licenseAcknowledgementRequired", value.licenseAcknowledgementRequired},
        {"notes", value.notes},
    };
    // Added afterwards so that an absent budget leaves no key, which decode reads back as absent.
    if (value.minimumBudgetBytes) json["minimumBudgetBytes"] = *value.minimumBudgetBytes;
}

}  // namespace corvane
