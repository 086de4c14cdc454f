// The tiny published V4 artifact the tests read: the unit checkpoint of seed 7 and its byte-preserving
// repack ("artifact" inside the same folder), built once per build tree and shared read-only; and
// the damage a test applies to its own linked copy.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing_v4 {

// A cancellation test that never cancels.
inline const std::function<void()> uncancelled = [] {};

// The shared folder: the checkpoint files and "artifact/".
std::filesystem::path repackedCheckpoint();
inline std::filesystem::path repackedArtifact() { return repackedCheckpoint() / "artifact"; }
// The chat preset's published artifact, as `v4-tiny-generate --preset chat --artifact` writes it
// (the checkpoint it is repacked from is not kept), built once per build tree.
std::filesystem::path chatPresetArtifact();

// A copy of the shared artifact at `to` in which only `changed` (paths relative to the artifact)
// are writable files of their own.
std::filesystem::path damagedCopy(const std::filesystem::path& to, const std::vector<std::string>& changed);

nlohmann::json readManifest(const std::filesystem::path& unitFolder);
void writeManifest(const std::filesystem::path& unitFolder, const nlohmann::json& manifest);
// The manifest entry of a file by name.
nlohmann::json& manifestEntry(nlohmann::json& manifest, const std::string& name);

// Damage: one byte XOR 0xFF; `extra` zero bytes appended; a manifest's "bytes" of one file changed;
// the second member of a bundle moved one byte later (a gap before it).
void flipByte(const std::filesystem::path& file, std::uint64_t offset);
void growFile(const std::filesystem::path& file, std::uint64_t extra);
void setManifestBytes(const std::filesystem::path& unitFolder, const std::string& name, std::uint64_t bytes);
void makeMemberGap(const std::filesystem::path& unitFolder, const std::string& name);

// The number of descriptors this process holds open.
std::size_t openDescriptorCount();

}  // namespace corvane::testing_v4
