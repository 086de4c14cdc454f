#include "runners/admission/AuthorityFileAccess.hpp"

#include <string>

namespace corvane {

ModelFileAccess authorityFileAccess(std::shared_ptr<const ArtifactRuntimeAuthority> authority) {
    ModelFileAccess access;
    access.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
    access.opener = [authority](const std::string& path) { return authority->openFileDescriptor(path).release(); };
    access.recheck = [authority](const std::string& path, int descriptor) {
        authority->recheckOpenFile(path, descriptor);
    };
    return access;
}

}  // namespace corvane
