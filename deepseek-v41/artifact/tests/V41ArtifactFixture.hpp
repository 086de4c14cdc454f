// Test support of the V4.1 unit tests: the seeded artifact built once per build tree, its plan,
// a rooted file access over a folder, the open-descriptor count and refusal matchers.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "platform/testing/TestFileCap.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane::v41testing {

inline constexpr std::uint64_t artifactSeed = 11;

inline const v41generator::V41TinyPlan& goodPlan() {
    static const v41generator::V41TinyPlan plan =
        v41generator::planV41TinyArtifact({v41generator::V41TinyPreset::unit, artifactSeed});
    return plan;
}

// The good unit-preset artifact, written once per build tree and shared read-only.
inline const std::filesystem::path& goodArtifact() {
    static const std::filesystem::path folder = testing_support::cachedTestArtifact(
        {"v41-unit", "v41-tiny-generate unit seed " + std::to_string(artifactSeed) + " pairs; layout 3"},
        [](const std::filesystem::path& into) { (void)v41generator::writeV41TinyArtifact(goodPlan(), into); });
    return folder;
}

// Opens references relative to `root` read-only (no final symbolic link), as the model artifact's
// rooted access does.
inline ModelFileAccess rootedAccess(const std::filesystem::path& root) {
    ModelFileAccess access;
    access.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    const std::string base = root.string();
    access.opener = [base](const std::string& reference) {
        const std::string path = base + "/" + reference;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) throw StorageCoreError::posix("open", reference, errno);
        return fd;
    };
    return access;
}

inline std::string fileText(const std::filesystem::path& path) { return readWholeFile(path.string(), testFileCap); }

inline std::string manifestText(const std::filesystem::path& root, const std::string& unit) {
    return fileText(root / unit / "manifest.json");
}

inline std::shared_ptr<DeepSeekV41BlockArtifact> openBlock(const std::filesystem::path& root, const std::string& unit) {
    return DeepSeekV41BlockArtifact::openManifestData(manifestText(root, unit), unit, rootedAccess(root),
                                                      goodPlan().sourceRepository, goodPlan().sourceRevision);
}

// The bytes of an evaluated array.
inline std::vector<std::uint8_t> arrayBytes(const tensor::array& array) {
    const auto* data = array.data<std::uint8_t>();
    return {data, data + array.nbytes()};
}

inline int openDescriptorCount() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count;
}

// The message of the DeepSeekV41Error `body` throws, with its case's index ("artifact: <text>").
inline std::string v41Refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const DeepSeekV41Error& error) {
        static const char* cases[] = {"configuration", "unsupportedArchitecture", "disagreement", "artifact", "experts",
                                      "engram"};
        return std::string(cases[error.errorCase().index()]) + ": " + error.message();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no refusal";
}

}  // namespace corvane::v41testing
