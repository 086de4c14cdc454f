/*
 * Holds at most one authorised folder: replacing or clearing it releases the scope, while taking
 * it passes that duty to the caller.
 */
#include "ui/downloads/DownloadDestinationSelection.hpp"

namespace corvane {

void DownloadDestinationSelection::replace(AuthorizedDownloadDestination destination) {
    if (destination_ && destination_->scope) destination_->scope->release();
    destination_ = std::move(destination);
    changed();
}

void DownloadDestinationSelection::clear() {
    if (!destination_) return;
    if (destination_->scope) destination_->scope->release();
    destination_.reset();
    changed();
}

std::optional<AuthorizedDownloadDestination> DownloadDestinationSelection::take() {
    auto taken = std::exchange(destination_, std::nullopt);
    // An empty selection returns nothing and stays silent, so listeners hear only of real changes.
    if (taken) changed();
    return taken;
}

void DownloadDestinationSelection::changed() const {
    if (onChange_) onChange_();
}

}  // namespace corvane
