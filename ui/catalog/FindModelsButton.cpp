/*
 * Creates the published-model browser on a click, ignores further clicks while it is visible, and
 * lets it delete itself on closing.
 */
#include "ui/catalog/FindModelsButton.hpp"

#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/design/CVAccessibility.hpp"

namespace corvane {

FindModelsButton::FindModelsButton(std::shared_ptr<CatalogSource> source, QWidget* parent)
    : QPushButton(QStringLiteral("Find Models"), parent), source_(std::move(source)) {
    setToolTip(QStringLiteral("Browse Corvane models published on Hugging Face"));
    CVAccessibility::setLabel(this, QStringLiteral("find models"));
    CVAccessibility::setIdentifier(this, QStringLiteral("find-models"));
    QObject::connect(this, &QPushButton::clicked, this, [this] { present(); });
}

bool FindModelsButton::isPresented() const { return !browser_.isNull() && browser_->isVisible(); }

void FindModelsButton::present() {
    if (isPresented()) return;
    // Deletion of a closed browser clears the `QPointer`; the visibility test in `isPresented`
    // covers the time between closing and deletion.
    browser_ = new RemoteModelBrowserView(source_, window());
    browser_->setAttribute(Qt::WA_DeleteOnClose);
    browser_->open();
}

}  // namespace corvane
