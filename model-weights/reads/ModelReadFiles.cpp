/*
 * Joins a model's file access to its path registry: a call supplies a way to open the path and its
 * recheck, and the registry opens the file just when it has no id for the path.
 */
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

ReadFileId ModelReadFiles::file(ReadPipeline& pipeline, const std::string& path, const Admit& admit,
                                std::shared_ptr<DecodedRangeSource> decoded) {
    const auto open = [&] {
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
        return descriptor;
    };
    return files_.file(pipeline, path, open, std::move(decoded), access_.checkOf(path));
}

std::int64_t ModelReadFiles::count() const { return files_.count(); }

}  // namespace corvane
