// The download views' seams over the application's state: the destination picker's services, the
// detail page's source and the downloads page's source, each reading AppModel and its controllers
// and following their changes.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/downloads/DestinationPickerServices.hpp"
#include "ui/downloads/DownloadDetailSource.hpp"
#include "ui/downloads/DownloadsPageSource.hpp"

namespace corvane {

std::shared_ptr<DestinationPickerServices> makeAppDestinationPickerServices(std::shared_ptr<AppModel> model);
std::shared_ptr<DownloadDetailSource> makeAppDownloadDetailSource(std::shared_ptr<AppModel> model);
std::shared_ptr<DownloadsPageSource> makeAppDownloadsPageSource(std::shared_ptr<AppModel> model);

}  // namespace corvane
