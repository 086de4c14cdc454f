/*
 * Draws a refresh button and a busy bar from the source's current inputs. A click only asks the
 * source to refresh; the look changes when the source notifies its observer, which calls refresh()
 * to read the inputs afresh. The constructor also calls refresh() once, so the button is right
 * before the first notification.
 */
#include "ui/catalog/RemoteCatalogRefreshButton.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

#include "ui/catalog/CatalogSource.hpp"
#include "ui/catalog/CatalogTexts.hpp"

namespace corvane {

RemoteCatalogRefreshButton::RemoteCatalogRefreshButton(std::shared_ptr<CatalogSource> source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    spinner_ = new QProgressBar(this);
    // An equal minimum and maximum of 0 makes Qt draw a moving busy bar without a percentage.
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(16, 8);
    row->addWidget(spinner_);
    button_ = new QPushButton(this);
    row->addWidget(button_);
    // The task belongs to the application state, not to this button: no handle is kept.
    QObject::connect(button_, &QPushButton::clicked, this, [source = source_] { source->refreshPublishedModels({}); });
    // The guarded pointer turns null when the button is destroyed, so a late notification does
    // nothing.
    QPointer<RemoteCatalogRefreshButton> self(this);
    observation_ = source_->observe([self] {
        if (self) self->refresh();
    });
    refresh();
}

// isHidden() reads the bar's own flag, so the answer holds even while the window around it is not
// on screen; isVisible() would be false then.
bool RemoteCatalogRefreshButton::showsSpinner() const { return !spinner_->isHidden(); }

void RemoteCatalogRefreshButton::refresh() {
    const auto inputs = source_->inputs();
    spinner_->setVisible(inputs.isRefreshingPublishedModels);
    button_->setText(QString::fromStdString(RefreshButtonTexts::label(inputs.isRefreshingPublishedModels)));
    button_->setEnabled(
        RefreshButtonTexts::isEnabled(inputs.isRefreshingPublishedModels, inputs.allowsLiveCatalogRefresh));
    // A launch given its own list never fetches the published one: the disabled button says why.
    button_->setToolTip(inputs.allowsLiveCatalogRefresh
                            ? QStringLiteral("Refresh the published model list")
                            : QStringLiteral("This launch lists only the models it was given, so the published "
                                             "list is not fetched."));
}

}  // namespace corvane
