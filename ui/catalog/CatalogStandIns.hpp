// Pieces of the window shell the catalog pages use: the behaviour that closes a sheet when a
// conversation opens, and a stand-in for the storage settings page where none is given.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

namespace corvane {

class CatalogSource;

// Calls `dismiss` each time the application's destination changes to a conversation, from another
// destination or from another conversation.
class DismissesWhenAChatOpens {
public:
    DismissesWhenAChatOpens(std::shared_ptr<CatalogSource> source, std::function<void()> dismiss);

private:
    std::shared_ptr<void> observation_;
};

// Stands in for the storage settings page where it is not built here.
class StorageSettingsStandIn : public QWidget {
public:
    StorageSettingsStandIn(std::function<void()> back, QWidget* parent = nullptr);
};

}  // namespace corvane
