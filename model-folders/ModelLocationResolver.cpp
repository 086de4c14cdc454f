/*
 * Reads a folder's "manifest.json" into a report, and ties that reading to remembered folders. The
 * manifest passes status, size, permission, read, parse and shape checks in turn, and the first
 * failure ends the work with a problem text in the report. The paths it names are gathered first
 * and looked up afterwards in one loop shared by both layouts. The handler either bookmarks a
 * newly picked folder or resolves the remembered one, and in both cases reads the manifest while
 * access is held.
 */
#include "model-folders/ModelLocationResolver.hpp"

#include "platform/files/FileError.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "platform/paths/RepositoryPath.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace corvane {
namespace {

// This is 67,108,864 bytes. It is tested against the reported size and passed again as the read
// cap, because the file can grow between the two steps.
constexpr std::uintmax_t kMaxManifestBytes = 64ull << 20;

// An empty array passes, so "containers": [] still selects that layout. A single element that is
// not an object rejects the whole list.
bool isArrayOfObjects(const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

// Works on a copy of the report filled so far, so the folder path and volume facts survive in the
// result.
ModelLocationReport unreadable(ModelLocationReport report, const std::string& why) {
    report.layout = ArtifactLayoutKind::unrecognized;
    report.manifestProblem = "manifest.json could not be read: " + why;
    return report;
}

std::string joinPath(const std::string& folder, const std::string& relative) {
    // "/models/a" and "/models/a/" both lead to "/models/a/manifest.json", without a doubled
    // slash.
    if (!folder.empty() && folder.back() == '/') return folder + relative;
    return folder + "/" + relative;
}

}  // namespace

ModelLocationReport ModelLocationResolver::readManifest(const std::string& folderPath, const FileFacts& files) {
    ModelLocationReport report;
    report.directoryPath = folderPath;
    report.storage = StorageInfo::capture(folderPath, files);

    const std::string manifestPath = joinPath(folderPath, "manifest.json");
    const FileStatus manifestStatus = files.status(manifestPath);
    // No manifest is not a problem: layout and problem text both stay unset, which the text
    // rendering shows as "artifact: none".
    if (!manifestStatus.exists) return report;
    if (manifestStatus.isDirectory) return unreadable(report, "it is a directory");
    if (manifestStatus.sizeBytes.value_or(0) > kMaxManifestBytes)
        return unreadable(report, "it is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    // The check yields only a yes or no, so EACCES supplies the system's wording for a refused
    // permission.
    if (!files.isReadable(manifestPath)) return unreadable(report, systemErrorText(EACCES));

    std::string text;
    try {
        text = readWholeFile(manifestPath, FileReadCap{"model manifest", kMaxManifestBytes}, FinalLink::follow);
    } catch (const FileError& error) {
        // The system's text is preferred when the error carries a number; otherwise its own
        // message is used.
        return unreadable(report, error.errorNumber() ? systemErrorText(*error.errorNumber()) : error.what());
    }
    nlohmann::json manifest;
    try {
        manifest = parseBoundedJSON<nlohmann::json>(text);
    } catch (const StrictReadError& error) {
        return unreadable(report, error.what());
    }
    if (!manifest.is_object()) return unreadable(report, "the data is not a JSON object");

    std::vector<std::string> paths;
    // This list wins when both are present and well formed; "units" is looked at only when this
    // test fails.
    if (auto containers = manifest.find("containers"); containers != manifest.end() && isArrayOfObjects(*containers)) {
        report.layout = ArtifactLayoutKind::tinyContainerSet;
        for (const auto& container : *containers) {
            auto file = container.find("file");
            // An entry without a text "file" is skipped and leaves no row in the report.
            if (file != container.end() && file->is_string()) paths.push_back(file->get<std::string>());
        }
    } else if (auto units = manifest.find("units"); units != manifest.end() && isArrayOfObjects(*units)) {
        report.layout = ArtifactLayoutKind::fullArtifactBundle;
        if (auto complete = manifest.find("complete"); complete != manifest.end() && complete->is_boolean())
            report.builderReportsComplete = complete->get<bool>();
        for (const auto& unit : *units) {
            auto directory = unit.find("directory");
            // Inside this loop the name files means the unit's JSON member and hides the FileFacts
            // parameter, which the lookup loop further down uses again.
            auto files = unit.find("files");
            if (files == unit.end() || !files->is_object()) continue;
            // Only the member values matter. A unit with directory "u0" and files {"weights":
            // "w.bin"} gives "u0/w.bin"; without a text directory it gives "w.bin".
            for (const auto& [member, name] : files->items()) {
                (void)member;
                if (!name.is_string()) continue;
                if (directory != unit.end() && directory->is_string())
                    paths.push_back(directory->get<std::string>() + "/" + name.get<std::string>());
                else
                    paths.push_back(name.get<std::string>());
            }
        }
    } else {
        report.layout = ArtifactLayoutKind::unrecognized;
        report.manifestProblem = "manifest.json has neither a 'containers' nor a 'units' list";
        return report;
    }

    for (const auto& relative : paths) {
        // Each gathered path gets a row in manifest order, including those that are not looked up.
        ArtifactFileStatus status;
        status.relativePath = relative;
        // Only canonical relative paths, which stay inside the folder, are looked up.
        const FileStatus item =
            isCanonicalRepositoryPath(relative) ? files.status(joinPath(folderPath, relative)) : FileStatus{};
        if (item.exists) {
            status.exists = true;
            // A directory counts as existing but gets no size and adds nothing to the byte total.
            if (!item.isDirectory && item.sizeBytes) {
                status.sizeBytes = *item.sizeBytes;
                // If the sum does not fit, the total stays at the largest 64-bit value instead of
                // wrapping to a small one.
                report.presentBytes = checkedAdd(report.presentBytes, *item.sizeBytes).value_or(UINT64_MAX);
            }
        }
        report.files.push_back(std::move(status));
    }
    // The layout stays recognized here, but the empty list keeps the report from counting as
    // complete.
    if (report.files.empty()) report.manifestProblem = "manifest.json names no files";
    return report;
}

namespace {

std::string describePickError(const LocationPickError::Case& value) {
    if (auto* e = std::get_if<LocationPickError::NotADirectory>(&value)) return "'" + e->path + "' is not a directory";
    if (std::holds_alternative<LocationPickError::Cancelled>(value)) return "the picker was cancelled";
    if (std::holds_alternative<LocationPickError::NoURLReturned>(value)) return "the document picker returned no URL";
    // Covers the one remaining alternative, PickerUnavailable. A new alternative would also get
    // this text until it has its own test above.
    return "no document picker on this platform";
}

}  // namespace

// The base class is initialized first, so the message is built before value is moved from.
LocationPickError::LocationPickError(Case value)
    : std::runtime_error(describePickError(value)), error(std::move(value)) {}

// The file facts are kept by reference and must outlive the handler.
PickedLocationHandler::PickedLocationHandler(std::shared_ptr<SecurityScopedLocationStore> store, std::string key,
                                             const FileFacts& files)
    : store(std::move(store)), key(std::move(key)), files(files) {}

ModelLocationReport PickedLocationHandler::accept(const std::string& pickedFolder) {
    auto& coding = *store->urlCoding();
    // Thrown before the guard below exists, so a refused start is not matched by a stop.
    if (!coding.startAccessing(pickedFolder)) throw SecurityScopedBookmarkError::accessRefused(pickedFolder);
    // The destructor ends access on every way out, including the throws below. It holds
    // references, so both the coding object and the path must outlast it.
    struct Stop {
        SecurityScopedURLCoding& coding;
        const std::string& url;
        ~Stop() { coding.stopAccessing(url); }
    } stop{coding, pickedFolder};

    if (!files.status(pickedFolder).isDirectory)
        throw LocationPickError(LocationPickError::NotADirectory{pickedFolder});
    std::vector<std::uint8_t> bytes;
    try {
        bytes = coding.bookmarkData(pickedFolder);
    } catch (const std::exception& error) {
        throw SecurityScopedBookmarkError::bookmarkCreationFailed(pickedFolder, error.what());
    }
    // A refusal, a non-directory or a failed bookmark exits earlier and leaves the previous
    // bookmark in place. Saving precedes reading, so a folder without a usable manifest is still
    // remembered.
    store->bookmarkPersistence()->save(bytes, key);
    return ModelLocationResolver::readManifest(pickedFolder, files);
}

std::optional<ModelLocationReport> PickedLocationHandler::currentReport() {
    if (!store->hasBookmark(key)) return std::nullopt;
    // Resolving may renew a stale bookmark but leaves no access open, so the reading needs its own
    // pair. A result still marked stale is used all the same; failures to resolve or to gain
    // access are thrown, not returned as absent.
    const ResolvedBookmark resolved = store->resolve(key);
    return store->withAccess(
        resolved.url, [this](const std::string& url) { return ModelLocationResolver::readManifest(url, files); });
}

void PickedLocationHandler::forget() { store->forget(key); }

}  // namespace corvane
