/*
 * Shows one published model in one of three bodies: a loading notice, a failure card or the model
 * page. Construction subscribes to the source and builds the first body; the request itself waits
 * until the widget is first shown. Its callback reports failures only, so the page appears through
 * the source's observer, which runs refresh() and looks the entry up again. The retry generation
 * ties these together: it decides whether a show event must start a request and whether a late
 * failure still counts.
 */
#include "ui/catalog/RemoteModelDetailLoader.hpp"

#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/cards/NamedErrorCard.hpp"
#include "ui/catalog/CatalogSource.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageControls.hpp"

namespace corvane {

RemoteModelDetailLoader::RemoteModelDetailLoader(std::shared_ptr<CatalogSource> source,
                                                 PublishedModelReference published, PageFactory modelPage,
                                                 QWidget* parent)
    : QWidget(parent),
      source_(std::move(source)),
      published_(std::move(published)),
      modelPageFactory_(std::move(modelPage)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The observer and the request callback hold a QPointer, not a bare this, because either may
    // be called after the widget is gone.
    QPointer<RemoteModelDetailLoader> self(this);
    observation_ = source_->observe([self] {
        if (self) self->refresh();
    });
    // Builds a body at once, so the widget has content before it is shown; an entry already in the
    // catalog leads here without any request.
    refresh();
}

RemoteModelDetailLoader::~RemoteModelDetailLoader() {
    if (task_) task_->cancel();
}

// Starts at most one request per generation. On the first show startedGeneration_ is empty, which
// differs from 0, so resolution starts; hiding and showing again compares 0 with 0 and does
// nothing, even after a failure.
void RemoteModelDetailLoader::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (startedGeneration_ != retryGeneration_) startResolution();
}

// The failure is cleared before refresh(), so the error card can give way to the loading body. The
// generation goes up before the new request, which makes a late failure of the old one stale: a
// callback that captured 0 no longer matches 1.
void RemoteModelDetailLoader::retry() {
    failure_.reset();
    ++retryGeneration_;
    refresh();
    startResolution();
}

void RemoteModelDetailLoader::startResolution() {
    // A new key cancels the task of the previous one.
    if (task_) task_->cancel();
    task_.reset();
    // Recorded before the early return below, so an entry that is already present also counts as
    // handled for this generation.
    startedGeneration_ = retryGeneration_;
    if (source_->catalogEntry(published_)) return;
    QPointer<RemoteModelDetailLoader> self(this);
    const int generation = retryGeneration_;
    task_ = source_->applyCatalogRefresh(published_, [self, generation](std::optional<std::string> failure) {
        // A failure lands only on the loader that still exists and still waits for this key.
        if (!self || self->retryGeneration_ != generation || !failure) return;
        self->failure_ = std::move(failure);
        self->refresh();
    });
}

// Runs while the click on "Try again" is still being delivered, since retry() reaches it through
// refresh(). deleteLater() therefore leaves the button alive until control is back in the event
// loop; deleting the box directly would destroy the sender inside its own signal.
void RemoteModelDetailLoader::clearContent() {
    if (contentWidget_ != nullptr) {
        layout_->removeWidget(contentWidget_);
        contentWidget_->deleteLater();
        contentWidget_ = nullptr;
    }
    // The button is a child of the box just scheduled for deletion, so its pointer must not
    // outlive it.
    tryAgain_ = nullptr;
}

void RemoteModelDetailLoader::refresh() {
    using Content = PublishedLoaderState::Content;
    const Content content = PublishedLoaderState::choose(source_->catalogEntry(published_).has_value(), failure_);
    // shown_ starts out as loading, so built_ is needed to tell "loading is on screen" from
    // "nothing built yet". Without it the first call would return with an empty layout.
    if (built_ && content == shown_) return;
    if (built_ && shown_ == Content::modelPage) return;  // the page stays once shown
    built_ = true;
    shown_ = content;
    clearContent();
    auto* box = new QWidget(this);
    box->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(box);
    switch (content) {
        case Content::modelPage:
            // The page is parented to the box, which owns it. page_ stays valid because the
            // modelPage body is not replaced once shown.
            page_ = modelPageFactory_(published_.id, box);
            column->setContentsMargins(0, 0, 0, 0);
            column->addWidget(page_);
            break;
        case Content::failed: {
            column->setContentsMargins(16, 16, 16, 16);
            column->setSpacing(12);
            auto* card = new NamedErrorCard(QStringLiteral("Model details could not be loaded."),
                                            QStringLiteral("No download or verification state was changed."),
                                            QString::fromStdString(failure_.value_or(std::string())),
                                            StatusChipTone::caution, {}, nullptr, box);
            card->setObjectName(QStringLiteral("published-model-error"));
            card->setShowingRaw(false);
            column->addWidget(card);
            tryAgain_ = new CVButton(QStringLiteral("Try again"), CVButtonKind::outline, CVTextLinkRole::accent, box);
            QObject::connect(tryAgain_, &QAbstractButton::clicked, this, [this] { retry(); });
            column->addWidget(tryAgain_, 0, Qt::AlignLeft);
            column->addStretch(1);
            break;
        }
        case Content::loading: {
            column->setSpacing(12);
            column->addStretch(1);
            auto* spinner = new QProgressBar(box);
            // A range of 0 to 0 puts QProgressBar in its busy state, with no percentage.
            spinner->setRange(0, 0);
            spinner->setTextVisible(false);
            spinner->setFixedWidth(120);
            column->addWidget(spinner, 0, Qt::AlignHCenter);
            auto* title = new CVText(QString::fromStdString(PublishedLoaderState::loadingText(published_.displayName)),
                                     CVType::pageBody(), CVColor::inkSecondary, box);
            title->setAlignment(Qt::AlignHCenter);
            column->addWidget(title);
            auto* detail = new CVText(QStringLiteral("Checking this repository's complete file list."),
                                      CVType::footnote(), CVColor::inkTertiary, box);
            detail->setAlignment(Qt::AlignHCenter);
            column->addWidget(detail);
            column->addStretch(1);
            break;
        }
    }
    contentWidget_ = box;
    layout_->addWidget(box);
}

}  // namespace corvane
