// The storage settings: the granted folders with their drives and read-rate assessments, the add
// button and outcome, and the mounted drives (StorageSettingsPage); the scrolling page that
// refreshes each time it is shown and confirms a removal (StorageSettingsView); and the rescan
// button the settings window places in its header (StorageRefreshButton).
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "ui/page/PageControls.hpp"
#include "ui/storage/StorageCards.hpp"
#include "ui/storage/StorageRowModel.hpp"

class QMessageBox;
class QTimer;
class QScrollArea;

namespace corvane {

struct StorageLocationRemovalRequest {
    StorageKey key;
    QString displayName;
};

class StorageSettingsPage : public StorageSourceView {
public:
    using RequestRemoval = std::function<void(StorageLocationRemovalRequest)>;

    StorageSettingsPage(std::shared_ptr<StorageSettingsSource> source, std::shared_ptr<FolderChooser> chooser,
                        RequestRemoval requestRemoval, QWidget* parent = nullptr);
    // Makes a removal pending through the host.
    void requestRemoval(const StorageKey& key, const QString& displayName);

protected:
    QWidget* build() override;

private:
    QWidget* buildFolders(QWidget* parent);
    QWidget* buildFolderRow(const StorageFolderRow& row, QWidget* parent);
    QWidget* buildAssessment(const StorageFolderRow& row, QWidget* parent);
    QWidget* buildDrives(QWidget* parent);

    std::shared_ptr<FolderChooser> chooser_;
    RequestRemoval requestRemoval_;
};

class StorageSettingsView : public QWidget {
public:
    static constexpr int freeSpaceRefreshMilliseconds = 5000;
    explicit StorageSettingsView(std::shared_ptr<StorageSettingsSource> source,
                                 std::shared_ptr<FolderChooser> chooser = FolderChooser::dialog(),
                                 QWidget* parent = nullptr);

    // Re-reads the volumes, rescans, and reloads the reports of the folders that have a path.
    void refreshStorage();
    // The confirmed removal: forgets the grant, renews the location token, clears the add outcome
    // and the location error, and rescans.
    void removeLocation(const StorageLocationRemovalRequest& request);

    const std::optional<StorageLocationRemovalRequest>& pendingLocationRemoval() const { return pending_; }
    void setPendingLocationRemoval(std::optional<StorageLocationRemovalRequest> request);
    QMessageBox* confirmation() const { return confirmation_; }
    StorageSettingsPage* page() const { return page_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    std::shared_ptr<StorageSettingsSource> source_;
    std::optional<StorageLocationRemovalRequest> pending_;
    QScrollArea* scroll_ = nullptr;
    StorageSettingsPage* page_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    // While shown, the drives' free space is measured again at this pace, so it never reads stale.
    QTimer* freeSpace_ = nullptr;

    int freeSpaceMilliseconds_ = freeSpaceRefreshMilliseconds;

public:
    const QTimer* freeSpaceTimer() const { return freeSpace_; }
    // The pace of the free-space measurement (tests shorten it); takes effect at the next show.
    void setFreeSpaceRefreshMilliseconds(int milliseconds) { freeSpaceMilliseconds_ = milliseconds; }
};

class StorageRefreshButton : public StorageSourceView {
public:
    StorageRefreshButton(std::shared_ptr<StorageSettingsSource> source, CVControlPlacement placement,
                         QWidget* parent = nullptr);
    QAbstractButton* button() const { return button_; }

protected:
    QWidget* build() override;

private:
    QAbstractButton* button_ = nullptr;
};

}  // namespace corvane
