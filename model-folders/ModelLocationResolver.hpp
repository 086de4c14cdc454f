// Examines a folder that should hold a model artifact without trusting it, and joins that
// to the location store for a folder picker: accept a picked folder, report on the
// remembered one, forget it.
#pragma once

#include "model-folders/ModelLocationReport.hpp"
#include "model-folders/SecurityScopedLocationStore.hpp"
#include "platform/files/FileFacts.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace corvane {

namespace ModelLocationResolver {
// Never fails: every problem ends up in the report. Manifest paths that are not canonical
// relative paths (absolute, "..", empty pieces) are reported missing, never looked up.
ModelLocationReport readManifest(const std::string& folderPath, const FileFacts& files = systemFileFacts());
}  // namespace ModelLocationResolver

class LocationPickError : public std::runtime_error {
public:
    struct NotADirectory {
        std::string path;
        bool operator==(const NotADirectory&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct NoURLReturned {
        bool operator==(const NoURLReturned&) const = default;
    };
    struct PickerUnavailable {
        bool operator==(const PickerUnavailable&) const = default;
    };
    using Case = std::variant<NotADirectory, Cancelled, NoURLReturned, PickerUnavailable>;

    explicit LocationPickError(Case value);
    const Case& value() const { return error; }
    bool operator==(const LocationPickError& other) const { return error == other.error; }

private:
    Case error;
};

class PickedLocationHandler {
public:
    explicit PickedLocationHandler(std::shared_ptr<SecurityScopedLocationStore> store,
                                   std::string key = "modelDirectory", const FileFacts& files = systemFileFacts());

    // Throws SecurityScopedBookmarkError or LocationPickError; access is closed on return.
    ModelLocationReport accept(const std::string& pickedFolder);
    // Absent when nothing is remembered under the key.
    std::optional<ModelLocationReport> currentReport();
    void forget();

private:
    std::shared_ptr<SecurityScopedLocationStore> store;
    std::string key;
    const FileFacts& files;
};

}  // namespace corvane
