/*
 * Recognises a generated chat checkpoint by looking up the "model_type" of its config.json in the
 * product family table, and turns the matching entry into a layout. Writing starts from that
 * layout: a family with its own writer gets the whole folder, and for the others the artifact is
 * recorded under the repository its identity document names. Recognition answers an unusable
 * config.json with nothing; writing turns that same answer into a SampleModelError.
 */
#include "app/samples/FamilySampleFolder.hpp"

#include <filesystem>

#include "app/families/ProductFamilies.hpp"
#include "platform/files/EntryKind.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/StrictReader.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Shared by config.json and the identity documents: 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr FileReadCap sampleDocumentCap{"sample model document", 64ull << 20};

// The source repository an artifact's identity document names: index.json's "source_repo", a
// container manifest's "source"."repo".
std::string identitySourceRepository(const fs::path& document, const GeneratedSampleLayout& layout) {
    try {
        const StrictReader reader = StrictReader::parse(readWholeFile(document.string(), sampleDocumentCap));
        // Only "manifest.json" is read in the nested form. Any other document name takes the flat
        // "source_repo", so a family with a third shape needs its own branch here.
        const std::string repository = layout.identityDocument == "manifest.json"
                                           ? reader.member("source").string("repo")
                                           : reader.string("source_repo");
        // Thrown inside the try on purpose of the message: the handler below puts the document's
        // path and the family's name in front of it.
        if (repository.empty()) throw SampleModelError("it names an empty source repository");
        return repository;
    } catch (const SampleModelError& error) {
        throw SampleModelError(document.string() + " cannot serve as the " + layout.familyName +
                               " sample's identity: " + error.what());
    } catch (const std::exception& error) {
        throw SampleModelError(document.string() + " cannot serve as the " + layout.familyName +
                               " sample's identity: " + error.what());
    }
}

}  // namespace

std::optional<GeneratedSampleLayout> generatedSampleLayout(const std::string& folder) {
    const fs::path configuration = fs::path(folder) / "config.json";
    // Tested before reading, so an ordinary folder is answered without an exception being thrown
    // and caught.
    if (notARegularFileReason(configuration.string())) return std::nullopt;
    try {
        const StrictReader reader = StrictReader::parse(readWholeFile(configuration.string(), sampleDocumentCap));
        const std::optional<std::string> type = reader.optionalString("model_type");
        if (!type) return std::nullopt;
        const std::optional<ChatModelFamily> family = chatModelFamilyFromModelType(*type);
        // Two lookups can fail here, an unknown type and a known family without a table entry, and
        // both end as no layout.
        const FamilyEntry* entry = family ? productFamilies().find(*family) : nullptr;
        if (!entry) return std::nullopt;
        return GeneratedSampleLayout{entry->model, entry->sample.familyName, entry->sample.artifact,
                                     entry->sample.identityDocument};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

SampleModelRecord writeFamilySampleModelFiles(const std::string& folder) {
    const std::optional<GeneratedSampleLayout> layout = generatedSampleLayout(folder);
    if (!layout) {
        throw SampleModelError(folder +
                               " is not a generated checkpoint: its config.json is missing or names no model family "
                               "(kimi_k3, deepseek_v4, deepseek_v41 or qwen4_moe)");
    }
    if (const FamilyEntry& family = productFamilies().entry(layout->model); family.writeSampleFiles)
        return family.writeSampleFiles(folder);
    // An empty artifact name is not joined: "/m" joined with "" would become "/m/", with a
    // trailing separator.
    const fs::path artifact = layout->artifact.empty() ? fs::path(folder) : fs::path(folder) / layout->artifact;
    const fs::path document = artifact / layout->identityDocument;
    // Comes before the identity is read, so an absent artifact is reported as such and not as a
    // bad identity document.
    if (const auto reason = notARegularFileReason(document.string())) {
        throw SampleModelError(folder + " holds a generated " + layout->familyName +
                               " checkpoint without its artifact: " + document.string() + " " + *reason);
    }
    // The identity and the record are complete before anything is written, so a failure in either
    // leaves the folder without a new record from this path.
    const SampleModelRecord record =
        recordSampleArtifact(folder, layout->model, layout->artifact, identitySourceRepository(document, *layout));
    writeSampleModelRecord(folder, record);
    return record;
}

}  // namespace corvane
