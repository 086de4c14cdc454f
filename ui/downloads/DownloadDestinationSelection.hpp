// The folder the user authorised for one download, with its opened access, and the picker's
// selection that holds at most one such folder and ends the access of any folder it gives up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage-locations/manager/StorageScope.hpp"

namespace corvane {

struct AuthorizedDownloadDestination {
    std::string directory;
    std::shared_ptr<StorageScope> scope;
};

class DownloadDestinationSelection {
public:
    DownloadDestinationSelection() = default;
    DownloadDestinationSelection(const DownloadDestinationSelection&) = delete;
    DownloadDestinationSelection& operator=(const DownloadDestinationSelection&) = delete;
    // Drops the destination without releasing it: the scope ends its access with its last reference.
    ~DownloadDestinationSelection() = default;

    const std::optional<AuthorizedDownloadDestination>& destination() const noexcept { return destination_; }

    // Ends the held destination's access, then holds the new one.
    void replace(AuthorizedDownloadDestination destination);
    // Ends the held destination's access, then holds nothing. Nothing happens when empty.
    void clear();
    // Takes the destination out without ending its access: the caller answers for it from now on.
    std::optional<AuthorizedDownloadDestination> take();

    // Runs after every change of the held destination.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

private:
    void changed() const;

    std::optional<AuthorizedDownloadDestination> destination_;
    std::function<void()> onChange_;
};

}  // namespace corvane
