/*
 * Bundles the desktop services around one shared state; updateHost and standingNotice stay empty
 * for the caller to fill.
 */
#include "ui/shell/ShellServices.hpp"

#include "ui/about/UrlOpener.hpp"
#include "ui/chat/AppChatModel.hpp"
#include "ui/instruments/ShareService.hpp"
#include "ui/reveal/FolderRevealer.hpp"
#include "ui/shell/SoftwareUpdater.hpp"
#include "ui/storage/FolderChooser.hpp"

namespace corvane {

ShellServices ShellServices::desktop(std::shared_ptr<AppModel> model, SoftwareUpdater* updater) {
    ShellServices services;
    // Has to come before the next line, which moves from model and would leave the chat model a
    // null pointer.
    services.chat = std::make_shared<AppChatModel>(model);
    services.model = std::move(model);
    services.updater = updater;
    services.revealer = std::make_shared<FileManagerFolderRevealer>();
    services.opener = std::make_shared<DesktopUrlOpener>();
    services.share = std::make_shared<DesktopShareService>();
    services.chooser = FolderChooser::dialog();
    return services;
}

}  // namespace corvane
