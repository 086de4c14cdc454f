/*
 * Records which file on disk was hashed and reads and writes that record as JSON. A file status is
 * turned into an identity, which is stored inside the verified file's entry and can be compared
 * with a later one field by field.
 */
#include "hub/verification-report/ArtifactVerifiedFile.hpp"

#include <sys/stat.h>

namespace corvane {

// Status change time is kept beside modification time because the system advances it on any change
// of content or metadata. A rewrite that keeps the size and puts the old modification time back
// still gives a different identity, and so does a mere change of mode.
ArtifactFilesystemIdentity ArtifactFilesystemIdentity::ofStatus(const struct ::stat& facts) {
    // The values are matched to the fields by position, so this order must follow the declaration;
    // two swapped times would still compile.
    return ArtifactFilesystemIdentity{
        static_cast<std::uint64_t>(facts.st_dev),         static_cast<std::uint64_t>(facts.st_ino),
        static_cast<std::uint64_t>(facts.st_size),        static_cast<std::int64_t>(facts.st_mtim.tv_sec),
        static_cast<std::int64_t>(facts.st_mtim.tv_nsec), static_cast<std::int64_t>(facts.st_ctim.tv_sec),
        static_cast<std::int64_t>(facts.st_ctim.tv_nsec)};
}

ArtifactFilesystemIdentity ArtifactFilesystemIdentity::decode(const StrictReader& reader) {
    ArtifactFilesystemIdentity identity;
    identity.device = reader.uint64("device");
    identity.inode = reader.uint64("inode");
    identity.sizeBytes = reader.uint64("sizeBytes");
    identity.modificationSeconds = reader.int64("modificationSeconds");
    identity.modificationNanoseconds = reader.int64("modificationNanoseconds");
    identity.statusChangeSeconds = reader.int64("statusChangeSeconds");
    identity.statusChangeNanoseconds = reader.int64("statusChangeNanoseconds");
    return identity;
}

ArtifactVerifiedFile ArtifactVerifiedFile::decode(const StrictReader& reader) {
    ArtifactVerifiedFile file;
    file.path = reader.string("path");
    file.expectedSizeBytes = reader.uint64("expectedSizeBytes");
    file.digest = FileDigest::decode(reader.member("digest"));
    // An entry without the key decodes as payload, yet encoding writes the key either way.
    file.isPayload = reader.optionalBoolean("isPayload").value_or(true);
    file.filesystem = ArtifactFilesystemIdentity::decode(reader.member("filesystem"));
    return file;
}

void to_json(nlohmann::json& json, const ArtifactFilesystemIdentity& value) {
    json = nlohmann::json{{"device", value.device},
                          {"inode", value.inode},
                          {"sizeBytes", value.sizeBytes},
                          {"modificationSeconds", value.modificationSeconds},
                          {"modificationNanoseconds", value.modificationNanoseconds},
                          {"statusChangeSeconds", value.statusChangeSeconds},
                          {"statusChangeNanoseconds", value.statusChangeNanoseconds}};
}

void to_json(nlohmann::json& json, const ArtifactVerifiedFile& value) {
    json = nlohmann::json{{"path", value.path},
                          {"expectedSizeBytes", value.expectedSizeBytes},
                          {"digest", value.digest},
                          {"isPayload", value.isPayload},
                          {"filesystem", value.filesystem}};
}

}  // namespace corvane
