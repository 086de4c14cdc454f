// The activation sink that writes every wanted tensor of the chosen layers as a NumPy 1.0 file
// (little-endian float32, "layer%02d.<name>.npy") into its own folder, and on request an
// "index.json" listing each file's shape, size and SHA-256 with the noted identifier lists and the
// owner's notes. Not thread-safe: calls come from the forward pass's thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kimi-k3/forward/K3ActivationSink.hpp"

namespace corvane {

// A tensor file that could not be written (or whose header cannot be stored in NumPy 1.0).
class K3ActivationCaptureError : public std::runtime_error {
public:
    struct CouldNotWrite {
        std::string file;
        std::string description;
        friend bool operator==(const CouldNotWrite&, const CouldNotWrite&) = default;
    };
    using Case = std::variant<CouldNotWrite>;

    explicit K3ActivationCaptureError(Case errorCase);
    const Case& errorCase() const noexcept { return errorCase_; }

private:
    Case errorCase_;
};

class K3ActivationCapture : public K3ActivationSink {
public:
    struct Entry {
        std::int64_t layer = 0;
        std::string name;
        std::string file;
        std::vector<std::int64_t> shape;
        std::string dtype;
        std::int64_t bytes = 0;
        std::string sha256;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Creates the folder and its missing parents (FileError when it cannot).
    K3ActivationCapture(std::string directory, std::set<std::int64_t> layers);

    bool wantsLayer(std::int64_t layer) override;
    // Throws K3ActivationCaptureError when the file cannot be written; no entry is added then.
    void capture(std::int64_t layer, const std::string& name, const tensor::array& tensor) override;
    void note(std::int64_t layer, const std::string& name,
              const std::vector<std::vector<std::int64_t>>& identifiers) override;

    // Writes "index.json" anew from everything captured so far (FileError when it cannot).
    void writeIndex() const;
    std::int64_t totalBytes() const;

    const std::set<std::int64_t>& layers() const { return layers_; }
    const std::string& directory() const { return directory_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::map<std::string, std::vector<std::vector<std::int64_t>>>& identifiers() const { return identifiers_; }
    std::map<std::string, std::string> notes;

    // The file bytes of float32 values of the given shape; throws K3ActivationCaptureError (naming
    // the file) for a header longer than 65,535 bytes.
    static std::string makeNpy(const std::vector<float>& values, const std::vector<std::int64_t>& shape,
                               const std::string& fileName);
    // "layer%02d.<name>" with the suffix appended.
    static std::string fileStem(std::int64_t layer, const std::string& name);

private:
    std::set<std::int64_t> layers_;
    std::string directory_;
    std::vector<Entry> entries_;
    std::map<std::string, std::vector<std::vector<std::int64_t>>> identifiers_;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(K3ActivationCapture::Entry, layer, name, file, shape, dtype, bytes, sha256)

}  // namespace corvane
