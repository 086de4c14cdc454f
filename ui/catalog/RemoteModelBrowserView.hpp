// The published-model browser: a window-modal sheet with its own navigation stack. Header bar
// ("Find Models", the refresh button, "Done" which also answers Esc), the count and source lines
// with the search field, the error cards and the list (loading, rows or the empty state). A row
// opens the model page, or the loader when the model has no local entry. The first open of a
// launch loads the published list; closing the sheet cancels that load.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/MainTask.hpp"
#include "ui/catalog/CatalogSource.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace corvane {

class CatalogRowListView;
class DismissesWhenAChatOpens;
class NavigationStack;
class RemoteCatalogRefreshButton;

class RemoteModelBrowserView : public QDialog {
public:
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 560;
    static constexpr int idealWidth = 820;
    static constexpr int idealHeight = 680;

    explicit RemoteModelBrowserView(std::shared_ptr<CatalogSource> source, QWidget* parent = nullptr);
    ~RemoteModelBrowserView() override;

    const QString& query() const { return query_; }
    void setQuery(const QString& query);

    NavigationStack* stack() const { return stack_; }
    CatalogRowListView* list() const { return list_; }
    QPushButton* doneButton() const { return done_; }
    RemoteCatalogRefreshButton* refreshButton() const { return refreshButton_; }
    QLineEdit* searchField() const { return search_; }
    QLabel* countLabel() const { return count_; }
    QLabel* sourceLabel() const { return source_label_; }
    QWidget* cardsArea() const { return cards_; }
    QLabel* emptyHeadline() const { return emptyHeadline_; }
    // Which body shows: 0 loading, 1 rows, 2 empty.
    int bodyIndex() const;
    // The first load of this sheet, when it started one.
    const std::shared_ptr<MainTaskHandle>& loadTask() const { return loadTask_; }
    // Rebuilds everything from the source's state.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void done(int result) override;

private:
    QWidget* buildRoot();
    void openRow(const std::string& key);

    std::shared_ptr<CatalogSource> source_;
    QString query_;
    NavigationStack* stack_ = nullptr;
    CatalogRowListView* list_ = nullptr;
    QPushButton* done_ = nullptr;
    RemoteCatalogRefreshButton* refreshButton_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* source_label_ = nullptr;
    QLabel* narrowCount_ = nullptr;
    QLabel* narrowSource_ = nullptr;
    QWidget* cards_ = nullptr;
    QVBoxLayout* cardsLayout_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QLabel* emptyHeadline_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    std::vector<std::string> shownCards_;
    std::shared_ptr<MainTaskHandle> loadTask_;
    std::shared_ptr<void> observation_;
    std::unique_ptr<DismissesWhenAChatOpens> dismissesWhenAChatOpens_;
};

}  // namespace corvane
