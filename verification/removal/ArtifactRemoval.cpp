/*
 * Turns removal failures into sentences and finds folders left under their hidden names. An error
 * keeps its case beside the sentence, so callers can branch on errorCase() while what() serves for
 * display. The listing only reads the folder it is given and changes nothing on disk.
 */
#include "verification/removal/ArtifactRemoval.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace corvane {

namespace {

using E = ArtifactRemovalError;

std::string errnoText(std::int32_t errorNumber) { return std::to_string(errorNumber); }

// One overload stands for each alternative of Case and there is no catch-all, so std::visit stops
// compiling when a case is added without its sentence.
struct Describe {
    std::string operator()(const E::RefusesRegisteredLocation& e) const {
        return "removal refused because '" + e.path + "' is the registered storage location itself";
    }
    std::string operator()(const E::InvalidTarget& e) const {
        return "removal refused because '" + e.path + "' is not a safe artifact target";
    }
    std::string operator()(const E::CannotPrepare& e) const {
        return "removal could not prepare '" + e.path + "' (errno " + errnoText(e.errorNumber) + ")";
    }
    std::string operator()(const E::AtomicIsolationUnavailable& e) const {
        return "removal of '" + e.path + "' requires an atomic filesystem swap that is unavailable (errno " +
               errnoText(e.errorNumber) + ")";
    }
    std::string operator()(const E::CannotRead& e) const {
        return "removal could not inspect '" + e.path + "' (errno " + errnoText(e.errorNumber) + ")";
    }
    std::string operator()(const E::CannotRemove& e) const {
        return "removal could not delete '" + e.path + "' (errno " + errnoText(e.errorNumber) + ")";
    }
    std::string operator()(const E::CrossedFilesystem& e) const {
        return "removal refused because '" + e.path + "' crosses into another filesystem";
    }
    std::string operator()(const E::UnsupportedEntry& e) const {
        return "removal refused because '" + e.path + "' is not a regular file, directory, or symbolic link";
    }
    std::string operator()(const E::AccountingOverflow& e) const {
        return "removal refused because the contents of '" + e.path + "' cannot be counted safely";
    }
    std::string operator()(const E::Changed& e) const {
        return "removal refused because '" + e.path + "' changed after it was selected";
    }
};

}  // namespace

// The base is built first, from c while it is still whole, and only then is c moved. CannotRead
// with "/m/a" and 13 reads "removal could not inspect '/m/a' (errno 13)".
ArtifactRemovalError::ArtifactRemovalError(Case c) : std::runtime_error(description(c)), case_(std::move(c)) {}

std::string ArtifactRemovalError::description(const Case& c) { return std::visit(Describe{}, c); }

std::vector<std::string> interruptedRemovals(const std::string& folderPath) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overloads keep an unreadable folder from throwing: a failed opening gives an
    // empty list, and a failure midway ends the loop with the names found so far.
    for (std::filesystem::directory_iterator it(folderPath, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // substr clamps to the length of the name, so a name shorter than the prefix simply
        // compares unequal.
        if (std::string_view(name).substr(0, removalFolderPrefix.size()) == removalFolderPrefix) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace corvane
