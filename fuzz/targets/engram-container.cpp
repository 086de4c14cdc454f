// The engram row-page container, both versions. The input is compact
// (fuzz/support/ContainerInput.hpp): a control byte, the header's first 256 bytes and the bytes
// that fill the pages. Headers are parsed from memory; then the file, cut to the length the header
// describes (as the control byte says), is opened from a scratch file and rows at the edges of its
// table read back.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/support/ContainerInput.hpp"
#include "fuzz/support/FuzzSupport.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"

using namespace corvane;
namespace Engram = corvane::EngramRowPageContainer;

namespace {

constexpr std::size_t headerPrefix = 256;
constexpr std::uint64_t fileLimit = std::uint64_t{2} << 20;

template <class Layout>
std::vector<std::uint64_t> edgeRows(const Layout& layout) {
    std::vector<std::uint64_t> rows{layout.rowBase, layout.rowBase + 1, layout.rowEnd() - 1, layout.rowEnd(), 0};
    if (layout.partRows > 2) rows.push_back(layout.rowBase + layout.partRows / 2);
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto input =
        fuzz::splitContainerInput(std::span(data, size), static_cast<std::size_t>(Engram::headerBytes), headerPrefix);
    std::uint64_t described = 0;
    fuzz::refusalsAllowed([&] { described = Engram::parseHeader(input.header).fileBytes(); });
    fuzz::refusalsAllowed([&] { described = Engram::parseAffineHeader(input.header).fileBytes(); });
    // At most fileLimit bytes, well below any input's allocation bound.
    const std::vector<std::uint8_t> file = fuzz::containerFile(input, described, fileLimit);
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("engram.rows", std::span<const std::uint8_t>(file));
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    fuzz::refusalsAllowed([&] {
        const auto layout = Engram::readLayout(descriptor, path);
        if (layout.rowEnd() <= layout.rowBase) return;
        const auto rows = edgeRows(layout);
        fuzz::refusalsAllowed([&] { (void)Engram::readRows(descriptor, path, layout, rows); });
        fuzz::refusalsAllowed([&] { (void)Engram::readRow(descriptor, path, layout, rows.front()); });
        fuzz::refusalsAllowed([&] { (void)Engram::pageOffsets(layout, rows); });
    });
    fuzz::refusalsAllowed([&] {
        const auto layout = Engram::readAffineLayout(descriptor, path);
        if (layout.rowEnd() <= layout.rowBase) return;
        const auto rows = edgeRows(layout);
        fuzz::refusalsAllowed([&] { (void)Engram::readAffineRows(descriptor, path, layout, rows); });
        fuzz::refusalsAllowed([&] { (void)Engram::readAffineRow(descriptor, path, layout, rows.back()); });
    });
    ::close(descriptor);
    return 0;
}
