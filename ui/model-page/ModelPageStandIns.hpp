// Small clearly named stand-ins for views that other work builds: the column header with its back
// control, the destination picker sheet and the download detail page. Each does only what the
// model page needs of it until the real view lands.
#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>

#include "catalog/identity/ModelIdentity.hpp"

class QLabel;
class QPushButton;

namespace corvane {

// Stands in for the window's column header: a back control and the title.
class ModelPageColumnHeaderStandIn : public QWidget {
public:
    ModelPageColumnHeaderStandIn(const QString& title, std::function<void()> backAction, QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QPushButton* backButton() const { return back_; }

private:
    QLabel* title_ = nullptr;
    QPushButton* back_ = nullptr;
};

// Stands in for the destination picker sheet: "Start download" calls `onStarted`.
class DestinationPickerStandIn : public QDialog {
public:
    DestinationPickerStandIn(const ModelID& model, std::function<void()> onStarted, QWidget* parent = nullptr);
    QPushButton* startButton() const { return start_; }

private:
    QPushButton* start_ = nullptr;
};

// Stands in for the download detail page of a model.
class DownloadDetailViewStandIn : public QWidget {
public:
    DownloadDetailViewStandIn(const ModelID& model, std::function<void()> backAction, QWidget* parent = nullptr);
};

}  // namespace corvane
