// fuzz-seeds <folder>: writes every fuzz target's seed corpus into <folder>/<target>/.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>

#include "fuzz/seeds/SeedCorpus.hpp"
#include "fuzz/support/FuzzSupport.hpp"

namespace corvane::fuzzseeds {

// Writes named byte strings into one folder per target below a root, and supplies the helpers that
// seed writers use to read files back, get an empty scratch folder and join several files into one
// input. The program clears the root, runs the writers one after another, and removes the scratch
// area at the end. Errors travel as exceptions to main, so the first failing writer stops the
// rest.
void SeedCorpus::add(std::string_view target, std::string_view name, std::string_view bytes) const {
    const auto folder = root_ / std::string(target);
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / std::string(name), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("fuzz-seeds: cannot write " + (folder / std::string(name)).string());
}

void SeedCorpus::add(std::string_view target, std::string_view name, std::span<const std::uint8_t> bytes) const {
    add(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SeedCorpus::addFilePrefix(std::string_view target, std::string_view name, const std::filesystem::path& file,
                               std::size_t limit) const {
    add(target, name, fileBytes(file, limit));
}

// Asking for the same name again deletes what was there, so earlier contents must be read before
// that.
std::filesystem::path SeedCorpus::scratch(std::string_view name) const {
    const auto folder = root_ / ".scratch" / std::string(name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Reads the whole file before cutting it to the limit, so a small limit does not lower the memory
// needed.
std::string fileBytes(const std::filesystem::path& file, std::size_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("fuzz-seeds: cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > limit) bytes.resize(limit);
    return bytes;
}

// Each file adds a separator, its name, a separator and its content, so two files give four
// separators; with no files the result is just the first text.
std::string folderInput(std::string_view first, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string input(first);
    for (const auto& [name, content] : files) {
        input += fuzz::fileSeparator;
        input += name;
        input += fuzz::fileSeparator;
        input += content;
    }
    return input;
}

}  // namespace corvane::fuzzseeds

int main(int argc, char** argv) {
    using namespace corvane::fuzzseeds;
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds <folder>\n");
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    // Deletes everything already in the given folder, so it should hold nothing worth keeping.
    std::filesystem::remove_all(root);
    const SeedCorpus corpus(root);
    try {
        writeConfigSeeds(corpus);
        writeAnswerMarkdownSeeds(corpus);
        writeTokenizerSeeds(corpus);
        writeContainerSeeds(corpus);
        writeArtifactSeeds(corpus);
        writeV4ArtifactSeeds(corpus);
        writeV41ArtifactSeeds(corpus);
        writeRecordSeeds(corpus);
        writeTraceSeeds(corpus);
        writeQwen4Seeds(corpus);
        writeQwen4ModelRecordSeeds(corpus);
        writeQwen4PlanRecordSeeds(corpus);
        writeQwen4StatedRecordSeeds(corpus);
        writeV41SessionSeeds(corpus);
        writeConversationSeeds(corpus);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "fuzz-seeds: %s\n", error.what());
        return 1;
    }
    // Reached only on success; after an error the scratch files stay on disk.
    std::filesystem::remove_all(root / ".scratch");
    return 0;
}
