// Small stand-ins for pieces of the window shell the catalog pages use: the behaviour that closes
// a sheet when a conversation opens, a column's header bar, and the storage settings page.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace corvane {

class CatalogSource;

// Calls `dismiss` each time the application's destination changes to a conversation.
class DismissesWhenAChatOpens {
public:
    DismissesWhenAChatOpens(std::shared_ptr<CatalogSource> source, std::function<void()> dismiss);

private:
    std::shared_ptr<void> observation_;
};

// A column's header bar: an optional back control, the title and trailing content.
class MacColumnHeader : public QWidget {
public:
    MacColumnHeader(const QString& title, std::function<void()> backAction, QWidget* trailing,
                    QWidget* parent = nullptr);
    QPushButton* backButton() const { return back_; }

private:
    QPushButton* back_ = nullptr;
};

// Stands in for the storage settings page where it is not built here.
class StorageSettingsStandIn : public QWidget {
public:
    StorageSettingsStandIn(std::function<void()> back, QWidget* parent = nullptr);
};

}  // namespace corvane
