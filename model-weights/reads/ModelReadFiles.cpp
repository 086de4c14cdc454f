#include "model-weights/reads/ModelReadFiles.hpp"

#include <unistd.h>

#include <utility>

namespace corvane {

namespace {

ModelFileAccess withOpener(ModelFileAccess access) {
    if (!access.opener) access.opener = ModelFileAccess::defaultAccess().opener;
    return access;
}

}  // namespace

ModelReadFiles::ModelReadFiles(ModelFileAccess access) : access_(withOpener(std::move(access))) {}

ReadFileId ModelReadFiles::file(ReadPipeline& pipeline, const std::string& path, const Admit& admit) {
    const std::lock_guard guard(lock_);
    if (const auto found = files_.find(path); found != files_.end()) return found->second;
    const int descriptor = access_.open(path);
    if (admit) {
        try {
            admit(descriptor, path);
        } catch (...) {
            ::close(descriptor);
            throw;
        }
    }
    // The descriptor is the pipeline's from here on.
    const ReadFileId id = pipeline.openFile(descriptor, path, nullptr, access_.checkOf(path));
    files_.emplace(path, id);
    return id;
}

std::int64_t ModelReadFiles::count() const {
    const std::lock_guard guard(lock_);
    return static_cast<std::int64_t>(files_.size());
}

}  // namespace corvane
