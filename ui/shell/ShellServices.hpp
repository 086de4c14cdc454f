// What the window's views are given besides the central state: the chat screen's model, the updater
// (absent in tests that leave it out), and the desktop services the pages call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/state/AppModel.hpp"

namespace corvane {

class ChatModel;
class FolderChooser;
class FolderRevealer;
class ShareService;
class SoftwareUpdater;
class UrlOpener;

struct ShellServices {
    std::shared_ptr<AppModel> model;
    std::shared_ptr<ChatModel> chat;
    SoftwareUpdater* updater = nullptr;
    std::shared_ptr<FolderRevealer> revealer;
    std::shared_ptr<UrlOpener> opener;
    std::shared_ptr<ShareService> share;
    std::shared_ptr<FolderChooser> chooser;
    // The update feed's host, named in the automatic-check caption.
    std::string updateHost;
    // A notice the window shows above its layout for the whole launch (the sample model's), unless
    // the review notice is shown in its place.
    std::optional<std::string> standingNotice;

    // The desktop's own services for whatever is left empty, and a chat model over the state.
    static ShellServices desktop(std::shared_ptr<AppModel> model, SoftwareUpdater* updater);
};

}  // namespace corvane
