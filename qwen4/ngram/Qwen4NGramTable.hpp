// One open n-gram table file: its affine row-page layout and the read-only descriptor the table
// owns for as long as it exists, closed exactly once when the table goes.
#pragma once

#include <string>

#include "storage/containers/EngramRowPageContainer.hpp"

namespace corvane {

class Qwen4NGramTable {
public:
    // Takes ownership of `descriptor` and reads its affine layout; when that fails the
    // descriptor is closed before the layout reader's error is passed on.
    Qwen4NGramTable(int descriptor, std::string path);
    // Opens `path` read-only and close-on-exec (StorageCoreError posix "open" on failure), then
    // continues as above.
    explicit Qwen4NGramTable(const std::string& path);
    ~Qwen4NGramTable();

    Qwen4NGramTable(const Qwen4NGramTable&) = delete;
    Qwen4NGramTable& operator=(const Qwen4NGramTable&) = delete;

    const std::string& path() const { return path_; }
    const EngramRowPageContainer::AffineLayout& layout() const { return layout_; }
    int descriptor() const { return descriptor_; }

private:
    std::string path_;
    EngramRowPageContainer::AffineLayout layout_;
    int descriptor_ = -1;
};

}  // namespace corvane
