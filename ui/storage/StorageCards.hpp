// The small storage views: the add-a-folder button, the line with the last add request's outcome,
// the card shown before any folder is added, and the action beside a model that cannot be used
// (add a folder, or find models once one is added). Each follows the storage source as it changes.
#pragma once

#include <QWidget>
#include <memory>

#include "ui/storage/FolderChooser.hpp"
#include "ui/storage/StorageSettingsSource.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace corvane {

// A widget that rebuilds its content from the source whenever the source reports a change.
class StorageSourceView : public QWidget {
public:
    StorageSourceView(std::shared_ptr<StorageSettingsSource> source, QWidget* parent);
    ~StorageSourceView() override;
    StorageSettingsSource& source() const { return *source_; }
    // Builds the content afresh (the old content is deleted later, so a button may trigger it).
    void refresh();

protected:
    virtual QWidget* build() = 0;
    std::shared_ptr<StorageSettingsSource> sourceHandle() const { return source_; }

private:
    std::shared_ptr<StorageSettingsSource> source_;
    int observerToken_ = 0;
    QVBoxLayout* layout_ = nullptr;
    QWidget* content_ = nullptr;
};

class AddLocationButton : public StorageSourceView {
public:
    AddLocationButton(std::shared_ptr<StorageSettingsSource> source, std::shared_ptr<FolderChooser> chooser,
                      QWidget* parent = nullptr);
    static const FolderChooser::Request& chooserRequest();
    // The button's action: asks the chooser (unless in the review state) and hands on its answer.
    void chooseFolder();
    QAbstractButton* button() const { return button_; }

protected:
    QWidget* build() override;

private:
    std::shared_ptr<FolderChooser> chooser_;
    QAbstractButton* button_ = nullptr;
};

class AddLocationOutcomeLine : public StorageSourceView {
public:
    explicit AddLocationOutcomeLine(std::shared_ptr<StorageSettingsSource> source, QWidget* parent = nullptr);
    QAbstractButton* viewModelsLink() const { return viewModels_; }

protected:
    QWidget* build() override;

private:
    QAbstractButton* viewModels_ = nullptr;
};

class NoStorageLocationCard : public QWidget {
public:
    NoStorageLocationCard(std::shared_ptr<StorageSettingsSource> source, std::shared_ptr<FolderChooser> chooser,
                          QWidget* parent = nullptr);
    AddLocationButton* addButton() const { return add_; }

private:
    AddLocationButton* add_ = nullptr;
};

class UnavailableModelAction : public StorageSourceView {
public:
    UnavailableModelAction(std::shared_ptr<StorageSettingsSource> source, std::shared_ptr<FolderChooser> chooser,
                           QWidget* parent = nullptr);
    QAbstractButton* findModelsLink() const { return findModels_; }

protected:
    QWidget* build() override;

private:
    std::shared_ptr<FolderChooser> chooser_;
    QAbstractButton* findModels_ = nullptr;
};

}  // namespace corvane
