// The expert containers a tile pool reads from, each opened once through the owner's open with its
// header read and parsed once, then kept open for the pool's life, so that a tile read is only the
// positional reads of its bytes. A container whose read fails is let go, so that the next read of
// it opens the file afresh. One mutex guards the table; no open or read happens while it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

class ExpertContainerFiles {
public:
    struct Opened {
        sequence_file_io::FileDescriptor file;
        QuantizedTileContainer::Layout layout;
    };

    explicit ExpertContainerFiles(ModelFileAccess::Opener open) : open_(std::move(open)) {}

    // The open container of `reference`, opened and its header parsed on first use. The open's and
    // the header's errors pass through; nothing is kept then.
    std::shared_ptr<const Opened> opened(const std::string& reference);
    // Lets `reference` go when it is still `which` (a later open of it is kept). Its descriptor closes
    // when the last read holding it ends.
    void forget(const std::string& reference, const std::shared_ptr<const Opened>& which);
    // Lets every container go.
    void clear();
    std::int64_t openCount() const;

private:
    const ModelFileAccess::Opener open_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Opened>> files_;
    bool cleared_ = false;
};

}  // namespace corvane
