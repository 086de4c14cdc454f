/*
 * Wires a destination picker to the application: it gathers the model's ID, the starting folder,
 * the callback, the services and the two executors into one setup, makes the picker's model from
 * it and hands that to a new widget.
 */
#include "ui/downloads/AppDestinationPicker.hpp"

#include "ui/downloads/AppDownloadViewSources.hpp"

namespace corvane {

DestinationPicker* makeAppDestinationPicker(const std::shared_ptr<AppModel>& model, const ModelID& modelID,
                                            std::optional<std::string> preferredStartingDirectory,
                                            std::function<void()> onStarted, QWidget* parent,
                                            std::shared_ptr<FolderChooser> chooser) {
    const auto executors = model->downloadControllerEnvironment().executors;
    DestinationPickerModel::Setup setup;
    setup.model = modelID;
    setup.preferredStartingDirectory = std::move(preferredStartingDirectory);
    setup.onStarted = std::move(onStarted);
    setup.services = makeAppDestinationPickerServices(model);
    setup.workers = executors.workers;
    setup.main = executors.main;
    // A Qt parent deletes the widget with itself; with a null parent the caller has to.
    return new DestinationPicker(DestinationPickerModel::make(std::move(setup)), std::move(chooser), parent);
}

}  // namespace corvane
