// The canonical form of an artifact root's path, by which verification records and discovered
// artifacts are matched, and the catalog descriptor re-pinned to what a record proved. The record
// itself belongs to the verification services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalog/descriptor/ModelDescriptor.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

namespace corvane {

// The path made absolute against the working folder and standardised ("." and ".." removed,
// symbolic links not resolved), with "/private/var"
// folded to "/var".
std::string canonicalRootPath(std::string_view path);

// The descriptor re-pinned to the revision a stored verification proved: unchanged unless the
// record's evidence names the descriptor's repository (ignoring case) at another 40-hex commit,
// in which case the evidence's repository spelling and revision are taken. This joins the
// catalog's descriptor with the verification record, so it lives beside the record.
ModelDescriptor pinnedToVerifiedRevision(const ModelDescriptor& descriptor,
                                         const std::optional<ArtifactVerificationRecord>& record);

}  // namespace corvane
