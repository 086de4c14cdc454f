/*
 * Fills one column in the constructor: a refused launch gets the refusal view alone, so
 * layoutWidget() and banner() stay null, while an accepted one gets the layout widget with a
 * banner inserted above it when there is a notice. Two observers on the shared model keep the
 * banner and the palette current, and the destructor removes them. A refused launch still follows
 * appearance changes.
 */
#include "ui/shell/RootView.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "ui/design/CVTheme.hpp"
#include "ui/shell/LaunchRefusalView.hpp"

namespace corvane {

RootView::RootView(std::shared_ptr<AppModel> model, LayoutFactory makeLayout, QWidget* parent,
                   std::optional<std::string> standingNotice)
    : QWidget(parent), model_(std::move(model)), standingNotice_(std::move(standingNotice)) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // The observers capture this guarded pointer, which turns null once the widget is destroyed,
    // so a late callback does nothing.
    QPointer<RootView> self(this);
    if (const auto& refusal = model_->launchRefusal()) {
        // A refused launch shows the refusal for the life of the process, and nothing else.
        refusal_ = new LaunchRefusalView(*refusal, this);
        column_->addWidget(refusal_);
    } else {
        layoutWidget_ = makeLayout ? makeLayout(this) : new QWidget(this);
        column_->addWidget(layoutWidget_, 1);
        refreshBanner();
        stateObserver_ = model_->observation().addObserver([self] {
            if (self) self->refreshBanner();
        });
    }
    appearanceObserver_ = model_->appearanceObservation().addObserver([self] {
        if (self) self->refreshAppearance();
    });
    refreshAppearance();
}

RootView::~RootView() {
    // Zero means the launch was refused and no state observer was added.
    if (stateObserver_) model_->observation().removeObserver(stateObserver_);
    model_->appearanceObservation().removeObserver(appearanceObserver_);
}

void RootView::refreshBanner() {
    const std::optional<std::string>& reviewNotice = model_->visualReviewNotice.get();
    const std::optional<std::string>& notice = reviewNotice ? reviewNotice : standingNotice_;
    // Nothing is rebuilt while the text is unchanged and a banner exists exactly when a notice
    // does. A first call without a notice also ends here.
    if (notice == bannerText_ && (banner_ != nullptr) == notice.has_value()) return;
    bannerText_ = notice;
    if (banner_) {
        column_->removeWidget(banner_);
        // Deletion waits for the event loop, but banner_ is cleared at once so banner() does not
        // return a widget about to go.
        banner_->deleteLater();
        banner_ = nullptr;
    }
    if (notice) {
        banner_ = new ReviewPreviewBanner(QString::fromStdString(*notice), this);
        column_->insertWidget(0, banner_);
        banner_->show();  // a child added to a shown window stays hidden until shown
    }
}

void RootView::refreshAppearance() {
    CVAppearanceChoice choice = CVAppearanceChoice::system;
    switch (model_->appearance()) {
        case AppAppearance::system:
            choice = CVAppearanceChoice::system;
            break;
        case AppAppearance::light:
            choice = CVAppearanceChoice::light;
            break;
        case AppAppearance::dark:
            choice = CVAppearanceChoice::dark;
            break;
    }
    appearance_ = CVTheme::resolve(choice);
    setPalette(CVTheme::palette(appearance_));
    setAutoFillBackground(true);
    update();
}

}  // namespace corvane
