/*
 * Works out the folder a model is downloaded to and decides from what is on disk whether the
 * download may use it. The make functions derive the paths from the chosen folder and the
 * repository id, then pass the derived directory to ArtifactFolderPolicy::state. That check
 * narrows step by step: what kind of entry the path is, whether the folder is empty, what its
 * index claims, and last which names it holds. Nothing here creates or changes a file, so the
 * answer describes the folder only at the moment of the check.
 */
#include "hub/destinations/DownloadDestinationLayout.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/identity/HubReferenceRules.hpp"
#include "hub/plans/RepoFile.hpp"
#include "platform/files/FileError.hpp"
#include "platform/paths/PathNormaliser.hpp"

namespace corvane {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

std::string standardised(const std::string& path) { return normalisePathLexically(path); }

// Keeps one path per file in plan order. The callers pass the result as a present list, even when
// the plan has no files, so state compares entries with planned names and does not fall back to
// the part-file rule.
std::vector<std::string> planPaths(const DownloadPlan& plan) {
    std::vector<std::string> paths;
    for (const auto& file : plan.files) paths.push_back(file.path);
    return paths;
}

}  // namespace

std::optional<std::string> ArtifactFolderState::reason() const {
    if (const auto* occupied = std::get_if<Occupied>(&value)) return occupied->reason;
    return std::nullopt;
}

// Failures of every kind come back as nothing, so state treats an unusable index like a missing
// one and goes on to judge the folder by its names.
std::optional<std::string> ArtifactFolderPolicy::readIndex(const std::string& folder) {
    const std::string path = folder + "/" + std::string(indexFileName);
    int fd = -1;
    do {
        // O_NONBLOCK keeps the open from waiting when the name belongs to a FIFO without a writer.
        // The file type is tested afterwards on the descriptor itself, so the file that was
        // checked is also the file that is read.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes;
    struct stat facts {};
    // The lower bound is tested before the cast, so a negative size never turns into a huge
    // unsigned one. A file of exactly 8,388,608 bytes is accepted, one byte more is not.
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && facts.st_size >= 1 &&
        static_cast<std::uint64_t>(facts.st_size) <= maximumIndexBytes) {
        std::string buffer(static_cast<std::size_t>(facts.st_size), '\0');
        std::size_t done = 0;
        // pread may return fewer bytes than asked for: a 10,000 byte index could arrive as 4,096
        // and then 5,904. A count of 0 means the file ended early, which leaves done short of the
        // buffer size.
        while (done < buffer.size()) {
            const ssize_t count = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(done));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            done += static_cast<std::size_t>(count);
        }
        // A file that changed size while it was read is not a usable index.
        if (done == buffer.size()) bytes = std::move(buffer);
    }
    ::close(fd);
    return bytes;
}

std::set<std::string> ArtifactFolderPolicy::expectedTopLevelNames(const std::vector<std::string>& plannedPaths) {
    std::set<std::string> names;
    // For "config.json" and "sub/a.bin" the set holds "config.json", its part-file name and "sub".
    // Nested files add no part name because state compares only the top level of the folder.
    for (const auto& path : plannedPaths) {
        const auto pieces = nonEmptyPathPieces(path);
        if (pieces.empty()) continue;
        names.insert(std::string(pieces.front()));
        if (pieces.size() == 1) names.insert(std::string(pieces.front()) + std::string(partFileSuffix));
    }
    return names;
}

std::string ArtifactFolderPolicy::holdsSomethingElseText(const std::string& folder) {
    return standardised(folder) + " already exists and holds something else";
}

ArtifactFolderState ArtifactFolderPolicy::state(const std::string& folder, std::string_view repository,
                                                const std::optional<ModelID>& model,
                                                const std::optional<std::vector<std::string>>& plannedPaths,
                                                const IndexVerdictRule& indexVerdict) {
    using S = ArtifactFolderState;
    const std::string path = standardised(folder);
    struct stat facts {};
    // lstat examines the entry itself, so a symbolic link is reported as a link even when its
    // target is a folder or does not exist.
    if (::lstat(path.c_str(), &facts) != 0) {
        // Only ENOENT counts as absent. Other errors, such as a denied permission, leave the
        // folder's state unknown and therefore block the download.
        if (errno == ENOENT) return {S::Absent{}};
        return {S::Occupied{path + " could not be examined: " + systemErrorText(errno)}};
    }
    if (S_ISLNK(facts.st_mode)) return {S::Occupied{path + " already exists and is a symbolic link, not a folder"}};
    if (!S_ISDIR(facts.st_mode)) return {S::Occupied{path + " already exists and is not a folder"}};
    std::vector<std::string> entries;
    std::error_code error;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // macOS places these files in folders by itself, so a folder with nothing else in it still
        // counts as empty.
        if (name != ".DS_Store" && name != ".localized") entries.push_back(name);
    }
    // Must come before the empty test: a folder that cannot be listed also leaves entries empty
    // and would otherwise be taken for an empty one.
    if (error) return {S::Occupied{path + " already exists and could not be read"}};
    if (entries.empty()) return {S::Empty{}};
    // The index outranks the names. A matching index makes the folder reusable whatever else it
    // holds, and a foreign one blocks it even if each name is expected. With no claim, the names
    // decide.
    if (const auto bytes = readIndex(path)) {
        const IndexVerdict verdict = indexVerdict(*bytes, repository, model);
        if (std::holds_alternative<IndexVerdict::SameArtifact>(verdict.value)) return {S::Reusable{}};
        if (const auto* other = std::get_if<IndexVerdict::AnotherArtifact>(&verdict.value)) {
            return {S::Occupied{path + " already exists and holds another artifact (its index.json names " +
                                joined(other->names) + ")"}};
        }
    }
    bool allExpected = true;
    if (plannedPaths) {
        const auto expected = expectedTopLevelNames(*plannedPaths);
        for (const auto& name : entries) allExpected = allExpected && expected.contains(name);
    } else {
        // Without a plan only unfinished files are recognised, so a single entry lacking the part
        // suffix makes the folder occupied.
        for (const auto& name : entries) allExpected = allExpected && name.ends_with(partFileSuffix);
    }
    if (allExpected) return {S::Reusable{}};
    return {S::Occupied{holdsSomethingElseText(path)}};
}

ArtifactFolderState ArtifactFolderPolicy::state(const std::string& folder, const DownloadPlan& plan,
                                                const IndexVerdictRule& indexVerdict) {
    return state(folder, plan.repo.repoID, plan.model, planPaths(plan), indexVerdict);
}

std::optional<std::string> DownloadDestinationLayout::subfolderNameForRepository(std::string_view repository) {
    if (!isValidHubRepoID(repository)) return std::nullopt;
    // "acme/tiny" gives "tiny".
    return std::string(repository.substr(repository.find('/') + 1));
}

std::optional<DownloadDestinationLayout> DownloadDestinationLayout::make(const std::string& folder,
                                                                         const DownloadPlan& plan,
                                                                         const IndexVerdictRule& indexVerdict) {
    return make(folder, plan.repo, plan.model, planPaths(plan), indexVerdict);
}

std::optional<DownloadDestinationLayout> DownloadDestinationLayout::make(
    const std::string& parent, const HuggingFaceRepoRef& repository, const std::optional<ModelID>& model,
    const std::optional<std::vector<std::string>>& plannedPaths, const IndexVerdictRule& indexVerdict) {
    const auto name = subfolderNameForRepository(repository.repoID);
    if (!name) return std::nullopt;
    // With the id "acme/tiny", choosing "/data/models" and choosing "/data/models/tiny" both give
    // the directory "/data/models/tiny" and the parent "/data/models".
    const std::string chosen = standardised(parent);
    const auto slash = chosen.find_last_of('/');
    const std::string last = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
    DownloadDestinationLayout layout;
    layout.subfolderName = *name;
    if (last == *name) {
        layout.directory = chosen;
        // Cutting "/tiny" at its slash would leave an empty parent, so the root is written out. A
        // bare "tiny" has the current directory as its parent.
        layout.parent = slash == 0 ? "/" : (slash == std::string::npos ? "." : chosen.substr(0, slash));
    } else {
        layout.parent = chosen;
        // The root already ends in a slash, so it is dropped here to get "/tiny" and not "//tiny".
        layout.directory = (chosen == "/" ? "" : chosen) + "/" + *name;
    }
    layout.state = ArtifactFolderPolicy::state(layout.directory, repository.repoID, model, plannedPaths, indexVerdict);
    return layout;
}

}  // namespace corvane
