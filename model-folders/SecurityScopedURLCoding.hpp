// The bookmark and access calls behind the location store: make bookmark bytes for a
// folder, resolve them, and start/stop access. The system coding uses our own bookmark
// format; access to an existing readable item is granted and counted per path.
#pragma once

#include "platform/files/FileFacts.hpp"
#include "platform/volumes/VolumeIdentity.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvane {

struct ResolvedBookmark {
    std::string url;  // the resolved folder's path
    bool isStale = false;

    bool operator==(const ResolvedBookmark&) const = default;
};

class SecurityScopedURLCoding {
public:
    virtual ~SecurityScopedURLCoding() = default;
    // Throw std::exception whose what() is the platform's reason.
    virtual std::vector<std::uint8_t> bookmarkData(const std::string& url) = 0;
    virtual ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) = 0;
    virtual bool startAccessing(const std::string& url) = 0;
    virtual void stopAccessing(const std::string& url) = 0;
};

class SystemSecurityScopedURLCoding final : public SecurityScopedURLCoding {
public:
    explicit SystemSecurityScopedURLCoding(const VolumeIdentityProbe& probe = systemVolumeIdentityProbe(),
                                           const FileFacts& files = systemFileFacts());

    std::vector<std::uint8_t> bookmarkData(const std::string& url) override;
    ResolvedBookmark resolve(const std::vector<std::uint8_t>& bookmark) override;
    // Granted for an existing, readable item (a folder must also be searchable); each grant is counted.
    bool startAccessing(const std::string& url) override;
    // Ends one grant; a stop without a grant does nothing.
    void stopAccessing(const std::string& url) override;

    // Grants currently open for the path.
    int openGrants(const std::string& url) const;

private:
    const VolumeIdentityProbe& probe;
    const FileFacts& files;
    mutable std::mutex lock;
    std::map<std::string, int> grants;
};

}  // namespace corvane
