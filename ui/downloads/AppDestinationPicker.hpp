// The destination picker sheet over the application's state, for the pages that present it (the
// model page's sheet factory, the downloads page's continue button): the folder dialog chooser, and
// the facts worked out on the state's workers and delivered on its main executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/AppModel.hpp"
#include "ui/downloads/DestinationPicker.hpp"

namespace corvane {

DestinationPicker* makeAppDestinationPicker(const std::shared_ptr<AppModel>& model, const ModelID& modelID,
                                            std::optional<std::string> preferredStartingDirectory,
                                            std::function<void()> onStarted, QWidget* parent,
                                            std::shared_ptr<FolderChooser> chooser = FolderChooser::dialog());

}  // namespace corvane
