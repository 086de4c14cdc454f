/*
 * Wraps a shared artifact authority in the two callbacks of a file access, one to open and one to
 * recheck.
 */
#include "runners/admission/AuthorityFileAccess.hpp"

#include <string>
#include <utility>

namespace corvane {

ModelFileAccess authorityFileAccess(std::shared_ptr<const ArtifactRuntimeAuthority> authority,
                                    ModelFileAccess::IdentityAssurance assurance) {
    ModelFileAccess access;
    access.identityAssurance = assurance;
    access.opener = [authority](const std::string& path) { return authority->openFileDescriptor(path).release(); };
    // Moves the parameter, so it must come after the opener, which copies it.
    access.recheck = [authority = std::move(authority)](const std::string& path, int descriptor) {
        authority->recheckOpenFile(path, descriptor);
    };
    return access;
}

}  // namespace corvane
