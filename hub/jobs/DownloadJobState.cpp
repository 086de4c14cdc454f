/*
 * Turns a job record into JSON and back, and works out from the disk how far each plan file has
 * got. Records are written by the to_json functions and read by the matching decode methods, so a
 * member changed in one must change in the other. deriveFileStates goes another way: it opens the
 * root folder, then each file's own folder below it, and judges by file type and size alone. It
 * therefore yields pending, partial or fetched, never verified or failed. It can also shorten an
 * overlong part file, so calling it may change the disk.
 */
#include "hub/jobs/DownloadJobState.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/coding/CorvaneKitJSON.hpp"
#include "platform/files/AnchoredWalk.hpp"
#include "platform/files/FileError.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/text/Base64.hpp"

namespace corvane {

namespace {

std::string dateText(SystemTime time) { return iso8601Text(time, DatePrecision::seconds); }

// The size of the regular file `name` in `folder`, on the folder's mount and not followed through a
// symbolic link; absent otherwise.
std::optional<std::uint64_t> regularFileSize(const AnchoredFolder& folder, const std::string& name) {
    const auto facts = folder.factsOf(name);
    // The mount is compared with the root's, so a file mounted over this name counts as absent.
    if (!facts || !S_ISREG(facts->mode) || !facts->place.sameMount(folder.rootPlace())) return std::nullopt;
    return facts->sizeBytes;
}

// Cuts the regular part file `name` in `folder` to `size` through a descriptor opened below the
// folder that refuses symbolic links and other mounts and waits on no pipe.
bool truncatePartFile(const AnchoredFolder& folder, const std::string& name, std::uint64_t size) {
    const int fd = folder.openFile(name, O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat facts {};
    // The type is checked on the open descriptor, so the file that is cut is the one that was
    // checked, even if the name has since been given to another. The steps stop at the first
    // failure, and the cut counts only once fsync has succeeded.
    bool cut = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
               ::fsync(fd) == 0;
    ::close(fd);
    return cut;
}

// The state of one plan file whose folder is open.
FileState derivedFileState(const AnchoredFolder& folder, const std::string& name, std::uint64_t plannedSize) {
    // An absent size equals no number, so a missing final file falls through; an empty file
    // planned at 0 bytes matches and is fetched. A match here wins over a part file left beside
    // it.
    if (regularFileSize(folder, name) == plannedSize) return FileState{FileState::Fetched{plannedSize}};
    const std::string partName = name + std::string(partFileSuffix);
    std::optional<std::uint64_t> partLength = regularFileSize(folder, partName);
    // With 100 bytes planned and 130 in the part file, the file is cut to 100, measured again and
    // reported as partial with 100. If the cut fails or the second measurement differs, the length
    // is dropped and the file becomes pending.
    if (partLength && *partLength > plannedSize) {
        partLength = truncatePartFile(folder, partName, plannedSize) ? regularFileSize(folder, partName) : std::nullopt;
        if (partLength && *partLength != plannedSize) partLength.reset();
    }
    // A part file of no bytes is pending, so a partial state derived here has a count above 0.
    if (partLength && *partLength > 0) return FileState{FileState::Partial{*partLength}};
    return FileState{FileState::Pending{}};
}

}  // namespace

std::string_view FileState::kind() const noexcept {
    // Indexed by the variant's active alternative, so the names must stay in the order in which
    // `value` lists its types.
    static constexpr std::string_view names[] = {"pending", "partial", "fetched", "verified", "failed"};
    return names[value.index()];
}

std::uint64_t FileState::bytesOnDisk() const noexcept {
    if (const auto* p = std::get_if<Partial>(&value)) return p->bytes;
    if (const auto* f = std::get_if<Fetched>(&value)) return f->bytes;
    if (const auto* v = std::get_if<Verified>(&value)) return v->bytes;
    return 0;
}

FileState FileState::decode(const StrictReader& reader) {
    const StrictReader kind = reader.member("kind");
    const std::string text = kind.string();
    if (text == "pending") return {Pending{}};
    if (text == "partial") return {Partial{reader.uint64("bytes")}};
    if (text == "fetched") return {Fetched{reader.uint64("bytes")}};
    if (text == "verified") {
        Verified verified{reader.uint64("bytes"), readWholeSecondDate(reader.member("at")), std::nullopt};
        // An absent and a null identity both leave the field empty; anything else must decode in
        // full.
        if (const auto identity = reader.optionalMember("identity"); identity && !identity->isNull()) {
            verified.identity = ArtifactFilesystemIdentity::decode(*identity);
        }
        return {verified};
    }
    if (text == "failed") return {Failed{reader.string("reason"), reader.int64("attempts")}};
    kind.fail("one of \"pending\", \"partial\", \"fetched\", \"verified\", \"failed\"");
}

void to_json(nlohmann::json& json, const FileState& value) {
    json = nlohmann::json{{"kind", std::string(value.kind())}};
    if (const auto* p = std::get_if<FileState::Partial>(&value.value)) json["bytes"] = p->bytes;
    if (const auto* f = std::get_if<FileState::Fetched>(&value.value)) json["bytes"] = f->bytes;
    if (const auto* v = std::get_if<FileState::Verified>(&value.value)) {
        json["bytes"] = v->bytes;
        json["at"] = dateText(v->at);
        // Left out when empty, which decode reads back as no identity.
        if (v->identity) json["identity"] = *v->identity;
    }
    if (const auto* failed = std::get_if<FileState::Failed>(&value.value)) {
        json["reason"] = failed->reason;
        json["attempts"] = failed->attempts;
    }
}

void DownloadJobState::sortByCreation(std::vector<DownloadJobState>& states) {
    std::stable_sort(states.begin(), states.end(),
                     [](const DownloadJobState& a, const DownloadJobState& b) { return a.createdAt < b.createdAt; });
}

DownloadJobState DownloadJobState::decode(const StrictReader& reader) {
    DownloadJobState s;
    s.job = DownloadJobID::decode(reader.member("job"));
    s.plan = DownloadPlan::decode(reader.member("plan"));
    s.destinationPath = reader.string("destinationPath");
    if (const auto bookmark = reader.optionalMember("destinationBookmark")) {
        const auto bytes = base64::decode(bookmark->string());
        if (!bytes) bookmark->fail("Base64 text");
        s.destinationBookmark = *bytes;
    }
    s.artifactRootPath = reader.optionalString("artifactRootPath");
    s.artifactRootDevice = reader.optionalUInt64("artifactRootDevice");
    s.artifactRootInode = reader.optionalUInt64("artifactRootInode");
    s.options = DownloadOptions::decode(reader.member("options"));
    // The paths are taken as they stand, not matched against the plan's files.
    for (const auto& [path, state] : reader.member("fileStates").members())
        s.fileStates[path] = FileState::decode(state);
    if (const auto runState = reader.optionalMember("runState")) s.runState = decodeJobState(*runState);
    s.createdAt = readWholeSecondDate(reader.member("createdAt"));
    s.updatedAt = readWholeSecondDate(reader.member("updatedAt"));
    return s;
}

void to_json(nlohmann::json& json, const DownloadJobState& value) {
    // Starts as an object so that a job without file states writes {} and not null.
    nlohmann::json states = nlohmann::json::object();
    for (const auto& [path, state] : value.fileStates) states[path] = state;
    json = nlohmann::json{{"job", value.job},
                          {"plan", value.plan},
                          {"destinationPath", value.destinationPath},
                          {"options", value.options},
                          {"fileStates", std::move(states)},
                          {"createdAt", dateText(value.createdAt)},
                          {"updatedAt", dateText(value.updatedAt)}};
    if (value.destinationBookmark) {
        json["destinationBookmark"] = base64::encode(std::span<const std::uint8_t>(*value.destinationBookmark));
    }
    if (value.artifactRootPath) json["artifactRootPath"] = *value.artifactRootPath;
    if (value.artifactRootDevice) json["artifactRootDevice"] = *value.artifactRootDevice;
    if (value.artifactRootInode) json["artifactRootInode"] = *value.artifactRootInode;
    if (value.runState) json["runState"] = *value.runState;
}

std::string jobStateDocumentText(const DownloadJobState& state) {
    return CorvaneKitJSON::encode(nlohmann::json(state), true);
}

JobState restoredRunState(const std::optional<JobState>& saved) {
    // An empty `saved` equals neither state, so it is dereferenced only when it holds one.
    if (saved == JobState::failed || saved == JobState::cancelled) return *saved;
    return JobState::paused;
}

std::map<std::string, FileState> deriveFileStates(const DownloadPlan& plan, const std::string& artifactRoot) {
    std::map<std::string, FileState> states;
    std::optional<AnchoredFolder> root;
    try {
        // A root that cannot be opened is no error: `root` stays empty and every file is reported
        // as pending.
        root.emplace(AnchoredFolder::openRoot(artifactRoot));
    } catch (const FileError&) {
        root.reset();
    }
    for (const auto& file : plan.files) {
        // Set first, so that each early exit below leaves the file in the result as pending.
        states[file.path] = FileState{FileState::Pending{}};
        // A path from a damaged record must never reach outside the folder.
        if (!root || !isCanonicalRepositoryPath(file.path)) continue;
        // For "a/b/c.bin" the folders are "a" and "b" and the name is "c.bin"; a file directly in
        // the root leaves no folders to open.
        std::vector<std::string> folders = relativePathPieces(file.path);
        const std::string name = folders.back();
        folders.pop_back();
        try {
            // Each folder is opened below the last one: a link or another mount on the way is refused.
            const AnchoredFolder folder = root->folderBelow(folders);
            states[file.path] = derivedFileState(folder, name, file.sizeBytes);
        } catch (const FileError&) {
            continue;
        }
    }
    return states;
}

}  // namespace corvane
