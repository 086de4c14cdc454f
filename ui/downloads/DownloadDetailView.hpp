// The download detail page of one model: its transfers (switch the shown one, forget the others),
// a stale-catalog card, the index compared with the tree, the digests and the planned files with a
// path filter. Everything is read from a DownloadDetailSource on each change; the file list is a
// list view over at most 300 rows.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/downloads/DownloadDetailModel.hpp"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;

class QPushButton;
class QStringListModel;
class QVBoxLayout;

namespace corvane {

class DownloadDetailView : public QWidget {
public:
    DownloadDetailView(ModelID model, std::shared_ptr<DownloadDetailSource> source, std::function<void()> dismiss,
                       QWidget* parent = nullptr);
    ~DownloadDetailView() override;

    DownloadDetailModel& model() { return model_; }
    QAbstractButton* backButton() const { return back_; }
    QLineEdit* filterField() const { return filter_; }
    QCheckBox* payloadSwitch() const { return payloadOnly_; }
    QListView* fileList() const { return files_; }
    QStringListModel* fileRows() const { return rows_; }
    // The open forget confirmation, if any.
    QMessageBox* forgetDialog() const { return dialog_; }
    QList<QPushButton*> transferButtons() const;
    QList<QPushButton*> forgetLinks() const;
    // Every text the page shows now, in order.
    QStringList shownTexts() const;

    // Reads the source again and rebuilds the sections (the file list keeps its field and switch).
    void refresh();

private:
    QWidget* buildSections();
    void refreshFiles();
    void presentForget();

    DownloadDetailModel model_;
    std::function<void()> dismiss_;
    QAbstractButton* back_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* sections_ = nullptr;
    QWidget* filesSection_ = nullptr;
    QLabel* countLine_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QCheckBox* payloadOnly_ = nullptr;
    QListView* files_ = nullptr;
    QStringListModel* rows_ = nullptr;
    QLabel* moreLine_ = nullptr;
    QPointer<QMessageBox> dialog_;
};

}  // namespace corvane
