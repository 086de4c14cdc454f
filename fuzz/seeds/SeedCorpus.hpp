// The seed corpora of the fuzz targets, written by the project's own writers and generators into
// one folder per target; fuzz-seeds runs them all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::fuzzseeds {

// Writes the seeds of one target into <root>/<target>/<name>.
class SeedCorpus {
public:
    explicit SeedCorpus(std::filesystem::path root) : root_(std::move(root)) {}

    void add(std::string_view target, std::string_view name, std::string_view bytes) const;
    void add(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) const;
    // The first `limit` bytes of a file.
    void addFilePrefix(std::string_view target, std::string_view name, const std::filesystem::path& file,
                       std::size_t limit) const;
    // A scratch folder for writers that take a path, emptied first.
    std::filesystem::path scratch(std::string_view name) const;

private:
    std::filesystem::path root_;
};

std::string fileBytes(const std::filesystem::path& file, std::size_t limit = SIZE_MAX);

// A folder carried in one input as fuzz::writeFolderFiles reads it: the first document, then
// name and content pairs.
std::string folderInput(std::string_view first, const std::vector<std::pair<std::string, std::string>>& files);

// The first `limit` bytes of a tile container written elsewhere, as the tile target's input.
void addTileContainerPrefix(const SeedCorpus& corpus, std::string_view name, const std::filesystem::path& path,
                            std::size_t limit);

void writeConfigSeeds(const SeedCorpus& corpus);
void writeTokenizerSeeds(const SeedCorpus& corpus);
void writeContainerSeeds(const SeedCorpus& corpus);
void writeArtifactSeeds(const SeedCorpus& corpus);
void writeV4ArtifactSeeds(const SeedCorpus& corpus);
void writeV41ArtifactSeeds(const SeedCorpus& corpus);
void writeRecordSeeds(const SeedCorpus& corpus);
void writeTraceSeeds(const SeedCorpus& corpus);
void writeQwen4Seeds(const SeedCorpus& corpus);
void writeQwen4ModelRecordSeeds(const SeedCorpus& corpus);
void writeQwen4PlanRecordSeeds(const SeedCorpus& corpus);
void writeQwen4StatedRecordSeeds(const SeedCorpus& corpus);
void writeV41SessionSeeds(const SeedCorpus& corpus);
void writeConversationSeeds(const SeedCorpus& corpus);
void writeAnswerMarkdownSeeds(const SeedCorpus& corpus);

}  // namespace corvane::fuzzseeds
