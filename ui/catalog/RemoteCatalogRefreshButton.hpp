// The published list's refresh button: "Refresh", or a spinner and "Updating…" while a refresh
// runs; disabled then and whenever live refreshes are not allowed. Its refresh is not tied to the
// button: it runs to its end when the button or the browser goes away.
#pragma once

#include <QWidget>
#include <memory>

class QProgressBar;
class QPushButton;

namespace corvane {

class CatalogSource;

class RemoteCatalogRefreshButton : public QWidget {
public:
    explicit RemoteCatalogRefreshButton(std::shared_ptr<CatalogSource> source, QWidget* parent = nullptr);
    QPushButton* button() const { return button_; }
    bool showsSpinner() const;
    // Follows the source's state.
    void refresh();

private:
    std::shared_ptr<CatalogSource> source_;
    QPushButton* button_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    std::shared_ptr<void> observation_;
};

}  // namespace corvane
