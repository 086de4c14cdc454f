#include "hub/jobs/DownloadJobState.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/coding/CorvaneKitJSON.hpp"
#include "platform/json/JSONText.hpp"
#include "platform/json/StrictDates.hpp"
#include "platform/paths/RepositoryPath.hpp"
#include "platform/text/Base64.hpp"

namespace corvane {

namespace {

std::string dateText(SystemTime time) { return iso8601Text(time, DatePrecision::seconds); }

// The size of a regular file at `path`, not following a final symbolic link; absent otherwise.
std::optional<std::uint64_t> regularFileSize(const std::string& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_size < 0) return std::nullopt;
    return static_cast<std::uint64_t>(facts.st_size);
}

// Cuts a regular part file to `size` through a descriptor that refuses symbolic links.
bool truncatePartFile(const std::string& path, std::uint64_t size) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat facts {};
    bool cut = ::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
               ::fsync(fd) == 0;
    ::close(fd);
    return cut;
}

}  // namespace

std::string_view FileState::kind() const noexcept {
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
    if (text == "verified") return {Verified{reader.uint64("bytes"), readWholeSecondDate(reader.member("at"))}};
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
    for (const auto& [path, state] : reader.member("fileStates").members())
        s.fileStates[path] = FileState::decode(state);
    if (const auto runState = reader.optionalMember("runState")) s.runState = decodeJobState(*runState);
    s.createdAt = readWholeSecondDate(reader.member("createdAt"));
    s.updatedAt = readWholeSecondDate(reader.member("updatedAt"));
    return s;
}

void to_json(nlohmann::json& json, const DownloadJobState& value) {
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
    if (saved == JobState::failed || saved == JobState::cancelled) return *saved;
    return JobState::paused;
}

std::map<std::string, FileState> deriveFileStates(const DownloadPlan& plan, const std::string& artifactRoot) {
    std::map<std::string, FileState> states;
    for (const auto& file : plan.files) {
        // A path from a damaged record must never reach outside the folder.
        if (!isCanonicalRepositoryPath(file.path)) {
            states[file.path] = FileState{FileState::Pending{}};
            continue;
        }
        const std::string finalPath = artifactRoot + "/" + file.path;
        if (regularFileSize(finalPath) == file.sizeBytes) {
            states[file.path] = FileState{FileState::Fetched{file.sizeBytes}};
            continue;
        }
        const std::string partPath = finalPath + std::string(partFileSuffix);
        std::optional<std::uint64_t> partLength = regularFileSize(partPath);
        if (partLength && *partLength > file.sizeBytes) {
            partLength = truncatePartFile(partPath, file.sizeBytes) ? regularFileSize(partPath) : std::nullopt;
            if (partLength && *partLength != file.sizeBytes) partLength.reset();
        }
        if (partLength && *partLength > 0) {
            states[file.path] = FileState{FileState::Partial{*partLength}};
        } else {
            states[file.path] = FileState{FileState::Pending{}};
        }
    }
    return states;
}

}  // namespace corvane
