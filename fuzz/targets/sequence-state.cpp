// A sequence-state store folder: its manifest and the records and digests files of its streams.
// The input is the manifest, then file name and content pairs (fuzz::writeFolderFiles). The manifest and each records header are parsed alone; then the folder is opened
// as a store, every file verified, and the first records of each stream read.
#include "fuzz/support/FuzzSupport.hpp"
#include "storage/sequence_state/SequenceStateFileStore.hpp"
#include "storage/sequence_state/SequenceStateManifest.hpp"
#include "storage/sequence_state/SequenceStateRegistry.hpp"
#include "storage/sequence_state/SequenceStreamFileHeader.hpp"

using namespace corvane;

namespace {

SequenceByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const fuzz::ScratchFolder folder;
    const auto directory = folder.path() / "store";
    const auto parts = fuzz::writeFolderFiles(directory, "manifest.json", fuzz::asText(data, size));
    const auto& registry = SequenceStateRegistry::standard();
    fuzz::refusalsAllowed([&] { (void)SequenceStateManifest::parse(bytesOf(parts[0]), "manifest.json"); });
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        fuzz::refusalsAllowed([&] {
            (void)SequenceStreamFileHeader::parse(bytesOf(parts[i + 1]), (directory / std::string(parts[i])).string(),
                                                  registry);
        });
    }
    fuzz::refusalsAllowed([&] {
        auto store = SequenceStateFileStore::open(directory, registry, std::nullopt, 4096);
        fuzz::refusalsAllowed([&] { (void)store->verify(); });
        const auto manifest = store->snapshot();
        for (const auto& name : manifest.streamNames()) {
            fuzz::refusalsAllowed([&] {
                (void)store->read(name,
                                  SequenceRecordRanges({{0, std::min<std::int64_t>(store->committedPositions(), 4)}}));
            });
        }
    });
    return 0;
}
