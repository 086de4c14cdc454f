// The sheet in which the user picks where a model is downloaded, sees what the download needs and
// whether it fits, sets the transfer options and starts it. It only shows a DestinationPickerModel;
// the facts it shows are worked out away from the window and refreshed every 2 seconds while open.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>

#include "ui/downloads/DestinationPickerModel.hpp"
#include "ui/storage/FolderChooser.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace corvane {

class VolumeRowCard;

class DestinationPicker : public QDialog {
public:
    static constexpr int sheetMinimumWidth = 560;
    static constexpr int sheetMinimumHeight = 620;
    static constexpr int refreshMilliseconds = 2000;

    DestinationPicker(std::shared_ptr<DestinationPickerModel> model, std::shared_ptr<FolderChooser> chooser,
                      QWidget* parent = nullptr);
    ~DestinationPicker() override;

    DestinationPickerModel& model() const { return *model_; }
    QPushButton* startButton() const { return start_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* folderButton() const { return folder_; }
    QToolButton* advancedToggle() const { return advanced_; }
    QToolButton* halveChunkButton() const { return halveChunk_; }
    QToolButton* doubleChunkButton() const { return doubleChunk_; }
    QSpinBox* concurrentFilesBox() const { return concurrentFiles_; }
    QCheckBox* verifyBox() const { return verify_; }
    // The volume buttons, in list order, and the card each shows.
    QList<QPushButton*> volumeButtons() const;
    QList<VolumeRowCard*> volumeCards() const;
    // Every text the sheet shows now, in order (for tests and screenshots).
    QStringList shownTexts() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void chooseFolder();
    QWidget* buildSummary();
    QWidget* buildVolumes();
    QWidget* buildFolder();
    QWidget* buildReady();
    QWidget* buildPickError();
    QWidget* buildOptions();
    void refreshOptions();

    std::shared_ptr<DestinationPickerModel> model_;
    std::shared_ptr<FolderChooser> chooser_;
    QVBoxLayout* column_ = nullptr;
    QWidget* summary_ = nullptr;
    QWidget* volumes_ = nullptr;
    QWidget* folderSection_ = nullptr;
    QWidget* ready_ = nullptr;
    QWidget* pickError_ = nullptr;
    QWidget* options_ = nullptr;
    QPushButton* folder_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QToolButton* advanced_ = nullptr;
    QWidget* optionControls_ = nullptr;
    QLabel* chunkLabel_ = nullptr;
    QToolButton* halveChunk_ = nullptr;
    QToolButton* doubleChunk_ = nullptr;
    QLabel* concurrentLabel_ = nullptr;
    QSpinBox* concurrentFiles_ = nullptr;
    QCheckBox* verify_ = nullptr;
    QLabel* optionsProblem_ = nullptr;
    QTimer* timer_ = nullptr;
    bool shownOnce_ = false;
};

}  // namespace corvane
