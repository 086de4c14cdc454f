// The local model catalog: the status line (with a spinner while a scan runs) and the sort menu,
// the no-folder note with its link to Storage, the registration error card, and the list of
// catalog models found in the added folders (or the scanning row, or "No local models found").
// Rows open the model page in the page's own navigation stack. Every show asks for a rescan.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/catalog/CatalogSource.hpp"

class QBoxLayout;
class QComboBox;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace corvane {

class CatalogRowListView;
class NavigationStack;

class ModelCatalogView : public QWidget {
public:
    struct Options {
        // Builds the storage settings page; a stand-in when absent. `back` pops it.
        std::function<QWidget*(std::function<void()> back, QWidget* parent)> storagePage;
    };

    ModelCatalogView(std::shared_ptr<CatalogSource> source, Options options = {}, QWidget* parent = nullptr);

    NavigationStack* stack() const { return stack_; }
    CatalogRowListView* list() const { return list_; }
    QComboBox* sortMenu() const { return sort_; }
    QLabel* statusLabel() const { return status_; }
    bool showsScanSpinner() const;
    QWidget* noFolderNote() const { return noFolder_; }
    QWidget* registrationErrorArea() const { return registrationError_; }
    // 0 scanning, 1 nothing found, 2 rows.
    int bodyIndex() const;
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The status line and the sort control side by side when they fit, else one above the other.
    void arrangeHeader(int width);
    QWidget* buildRoot();

    std::shared_ptr<CatalogSource> source_;
    Options options_;
    NavigationStack* stack_ = nullptr;
    CatalogRowListView* list_ = nullptr;
    QComboBox* sort_ = nullptr;
    QBoxLayout* headerRowLayout_ = nullptr;
    QWidget* statusLine_ = nullptr;
    QWidget* sortControl_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QWidget* noFolder_ = nullptr;
    QWidget* registrationError_ = nullptr;
    QVBoxLayout* registrationLayout_ = nullptr;
    std::optional<std::string> shownRegistrationError_;
    QStackedWidget* body_ = nullptr;
    std::shared_ptr<void> observation_;
};

}  // namespace corvane
