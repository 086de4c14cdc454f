// The engram row-page container, both versions: headers parsed from memory, then the file opened
// from a scratch file and rows at the edges of its table read back.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz/support/FuzzSupport.hpp"
#include "storage/containers/EngramRowPageContainer.hpp"

using namespace corvane;
namespace Engram = corvane::EngramRowPageContainer;

namespace {

template <class Layout>
std::vector<std::uint64_t> edgeRows(const Layout& layout) {
    std::vector<std::uint64_t> rows{layout.rowBase, layout.rowBase + 1, layout.rowEnd() - 1, layout.rowEnd(), 0};
    if (layout.partRows > 2) rows.push_back(layout.rowBase + layout.partRows / 2);
    return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    fuzz::refusalsAllowed([&] { (void)Engram::parseHeader(std::span(data, size)); });
    fuzz::refusalsAllowed([&] { (void)Engram::parseAffineHeader(std::span(data, size)); });
    const fuzz::ScratchFolder folder;
    const auto path = folder.write("engram.rows", std::span(data, size));
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return 0;
    fuzz::refusalsAllowed([&] {
        const auto layout = Engram::readLayout(descriptor, path);
        if (layout.rowEnd() <= layout.rowBase) return;
        const auto rows = edgeRows(layout);
        fuzz::refusalsAllowed([&] { (void)Engram::readRows(descriptor, path, layout, rows); });
        fuzz::refusalsAllowed([&] { (void)Engram::readRow(descriptor, path, layout, rows.front()); });
    });
    fuzz::refusalsAllowed([&] {
        const auto layout = Engram::readAffineLayout(descriptor, path);
        if (layout.rowEnd() <= layout.rowBase) return;
        const auto rows = edgeRows(layout);
        fuzz::refusalsAllowed([&] { (void)Engram::readAffineRows(descriptor, path, layout, rows); });
    });
    ::close(descriptor);
    return 0;
}
