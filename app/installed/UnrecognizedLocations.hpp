// Why a scanned storage location lists no model copy Corvane can run, in the words the Storage page
// shows beside the folder: a second sample model of a model, a generated checkpoint without
// its sample record (naming the family), an identity document naming a repository no catalog model
// publishes, or no identity document at all (naming the files the scan looks for).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage-locations/discovery/DiscoveryReport.hpp"

namespace corvane {

// None for a location that is not mounted or lists a recognised copy. Reads at most the folder's
// "sample-model.json" and "config.json" (and those of the folders directly inside it).
std::optional<std::string> unrecognizedLocationReason(const LocationScan& scan);

// The folders of a mounted location listing no recognised copy (its own, then those directly inside
// it) that hold a sample model's record: the samples a launch can take on from it.
std::vector<std::string> sampleModelFolders(const LocationScan& scan);

// The reason of each location of the report that has one, by location path.
std::map<std::string, std::string> unrecognizedLocationReasons(const DiscoveryReport& report);

}  // namespace corvane
