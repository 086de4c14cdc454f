// Test support of the container tests: the shared tiny container (built once per build tree),
// writable copies with a mutated manifest or file, and the count of open descriptors.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "qwen4/containers/testing/Qwen4TinyContainer.hpp"

namespace corvane::qwen4testing {

inline std::filesystem::path sharedTinyContainer() {
    return testing_support::cachedTestArtifact({"qwen4-tiny-container", "v1 seed=7 unit"},
                                               [](const std::filesystem::path& folder) {
                                                   TinyContainerOptions options;
                                                   options.seed = 7;
                                                   writeTinyContainer(folder.string(), options);
                                               });
}

inline nlohmann::json readJSONFile(const std::filesystem::path& path) {
    return parseBoundedJSON<nlohmann::json>(readWholeFile(path.string(), testFileCap));
}

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// What the body throws, as what() gives it; "(accepted)" when it throws nothing.
inline std::string refusalText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(accepted)";
}

// The description of a Qwen4Error case, as what() gives it.
inline std::string artifactText(const std::string& message) {
    return Qwen4Error::describe(Qwen4Error::Artifact{message});
}
inline std::string configurationText(const std::string& message) {
    return Qwen4Error::describe(Qwen4Error::Configuration{message});
}
inline std::string operatorInputText(const std::string& message) {
    return Qwen4Error::describe(Qwen4Error::OperatorInput{message});
}
inline std::string quantizationText(const std::string& message) {
    return Qwen4Error::describe(Qwen4Error::Quantization{message});
}

}  // namespace corvane::qwen4testing
