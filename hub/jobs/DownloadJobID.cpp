/*
 * Converts a job identity to and from JSON: to_json writes the UUID text under "rawValue", and
 * decode rejects text that Uuid::parse cannot read.
 */
#include "hub/jobs/DownloadJobID.hpp"

namespace corvane {

DownloadJobID DownloadJobID::decode(const StrictReader& reader) {
    const StrictReader raw = reader.member("rawValue");
    const auto uuid = Uuid::parse(raw.string());
    if (!uuid) raw.fail("a UUID in its canonical 8-4-4-4-12 form");
    return DownloadJobID{*uuid};
}

void to_json(nlohmann::json& json, const DownloadJobID& value) { json = nlohmann::json{{"rawValue", value.text()}}; }

}  // namespace corvane
