/*
 * Builds the storage page's cards and keeps them in step with their source. The shared base view
 * observes the source and, on each change, asks the derived class for new content through build()
 * and swaps it in, so the views hold no state to update piece by piece. A click either asks the
 * source to show the models or opens the folder chooser, whose answer goes back to the source. The
 * source then holds the outcome, which the outcome line reads when it is rebuilt.
 */
#include "ui/storage/StorageCards.hpp"

#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/storage/StorageRowModel.hpp"
#include "ui/storage/StorageSymbols.hpp"

namespace corvane {

namespace {

QWidget* storageCardsScanning(QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* spinner = new QProgressBar(row);
    // A range of 0 to 0 puts the bar in its busy state, as the length of a scan is not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(32, 6);
    layout->addWidget(spinner, 0, Qt::AlignVCenter);
    layout->addWidget(new CVText(QStringLiteral("Scanning\u2026"), CVType::footnote(), CVColor::inkSecondary, row), 0,
                      Qt::AlignVCenter);
    return row;
}

}  // namespace

// Registers for changes but does not build anything yet: build() is supplied by the derived class
// and cannot be reached from this constructor. Each derived constructor therefore ends with its
// own refresh().
StorageSourceView::StorageSourceView(std::shared_ptr<StorageSettingsSource> source, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The callback holds a guarded pointer, so a call that arrives after the widget is gone does
    // nothing.
    QPointer<StorageSourceView> self(this);
    observerToken_ = source_->addObserver([self] {
        if (self) self->refresh();
    });
}

StorageSourceView::~StorageSourceView() { source_->removeObserver(observerToken_); }

// Replaces the content with a fresh build. A null result from build() means there is nothing to
// show, and the whole view is hidden so that it takes no room in its parent's layout.
void StorageSourceView::refresh() {
    QWidget* next = build();
    if (content_ != nullptr) {
        layout_->removeWidget(content_);
        content_->hide();
        // Deleted later, not at once, because the refresh may have been set off by a click on a
        // button inside this very content, whose signal is still being delivered.
        content_->deleteLater();
    }
    content_ = next;
    if (content_ != nullptr) {
        // Changing the parent hides a widget, so show() is needed after it.
        content_->setParent(this);
        layout_->addWidget(content_);
        content_->show();
    }
    setVisible(content_ != nullptr);
}

AddLocationButton::AddLocationButton(std::shared_ptr<StorageSettingsSource> source,
                                     std::shared_ptr<FolderChooser> chooser, QWidget* parent)
    : StorageSourceView(std::move(source), parent), chooser_(std::move(chooser)) {
    refresh();
}

// Made on first use and kept for the rest of the program, so the returned reference stays valid.
const FolderChooser::Request& AddLocationButton::chooserRequest() {
    static const FolderChooser::Request request{
        QStringLiteral("Use this folder"),
        QStringLiteral("Choose a folder Corvane may use for local model data. Nothing is written or moved when the "
                       "folder is added.")};
    return request;
}

QWidget* AddLocationButton::build() {
    // Cleared first because the old button goes away with the old content. It stays null while the
    // review notice stands in for the button.
    button_ = nullptr;
    if (source().visualReviewNotice())
        return new CVStatusLine(CVPageStatusTone::idle, QStringLiteral("Sample review \u2014 storage access disabled"));
    auto* holder = new QWidget();
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    button_ = new CVButton(QStringLiteral("Add a folder\u2026"), CVButtonKind::filled, CVTextLinkRole::accent, holder);
    QObject::connect(button_, &QAbstractButton::clicked, this, [this] { chooseFolder(); });
    layout->addWidget(button_);
    layout->addStretch(1);
    return holder;
}

void AddLocationButton::chooseFolder() {
    // The notice is tested again at the moment of the click, not just when the button was built.
    // Without a chooser the click does nothing.
    if (source().visualReviewNotice() || !chooser_) return;
    // The dialog can stay open for a long time, so the completion holds the source weakly and
    // drops the answer if the source has gone. It does not capture the button either, which may be
    // rebuilt or destroyed meanwhile.
    std::weak_ptr<StorageSettingsSource> weak = sourceHandle();
    chooser_->choose(window(), chooserRequest(), [weak](std::optional<std::string> path) {
        const auto source = weak.lock();
        if (!source) return;
        if (path) {
            source->addLocation(*path);
        } else {
            // A dismissal is recorded as an outcome too, so it replaces the result of an earlier
            // attempt on the outcome line.
            source->setLastAddOutcome(StorageSettingsSource::AddOutcome{StorageSettingsSource::AddOutcome::Cancelled{}});
        }
    });
}

AddLocationOutcomeLine::AddLocationOutcomeLine(std::shared_ptr<StorageSettingsSource> source, QWidget* parent)
    : StorageSourceView(std::move(source), parent) {
    refresh();
}

// Without an outcome this returns null, which hides the line. The link to the models, and the busy
// bar while a scan runs, are added only after a successful add; the bar goes at the first rebuild
// after the scan ends.
QWidget* AddLocationOutcomeLine::build() {
    viewModels_ = nullptr;
    const auto outcome = source().lastAddOutcome();
    if (!outcome) return nullptr;
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QString sentence = addOutcomeSentence(*outcome);
    layout->addWidget(new CVStatusLine(addOutcomeTone(*outcome), sentence, holder));
    CVAccessibility::setLabel(holder, sentence);
    if (addOutcomeSucceeded(*outcome)) {
        auto* line = new QHBoxLayout();
        line->setSpacing(12);
        if (source().isScanning()) line->addWidget(storageCardsScanning(holder));
        viewModels_ = new CVButton(QStringLiteral("View models"), CVButtonKind::textLink, CVTextLinkRole::accent, holder);
        QObject::connect(viewModels_, &QAbstractButton::clicked, this, [this] { source().showModels(); });
        line->addWidget(viewModels_);
        line->addStretch(1);
        layout->addLayout(line);
    }
    return holder;
}

NoStorageLocationCard::NoStorageLocationCard(std::shared_ptr<StorageSettingsSource> source,
                                             std::shared_ptr<FolderChooser> chooser, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 12);
    layout->setSpacing(12);
    auto* heading = new QHBoxLayout();
    heading->setSpacing(12);
    heading->addWidget(new StorageSymbolView("folder.badge.plus", 22, CVColor::inkTertiary, this), 0, Qt::AlignVCenter);
    auto* title = new CVText(QStringLiteral("No folders added"), CVType::title(), CVColor::ink, this);
    // The font is copied, changed and set again, since font() gives read-only access.
    QFont font = title->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    title->setFont(font);
    CVAccessibility::setHeading(title);
    heading->addWidget(title, 0, Qt::AlignVCenter);
    heading->addStretch(1);
    layout->addLayout(heading);
    layout->addWidget((new CVText(QStringLiteral("Choose a folder for Corvane to scan. The app keeps read access so "
                                                 "the same folder is available after relaunch; you can remove that "
                                                 "access here."),
                                  CVType::body(), CVColor::inkSecondary, this))
                          ->wrapping());
    // The source is copied here, not moved, because the outcome line below needs it as well. The
    // card itself does not observe it: these two children refresh themselves.
    add_ = new AddLocationButton(source, std::move(chooser), this);
    layout->addWidget(add_);
    layout->addWidget(new AddLocationOutcomeLine(source, this));
    CVAccessibility::setLabel(this, QStringLiteral("no folders have been added"));
}

UnavailableModelAction::UnavailableModelAction(std::shared_ptr<StorageSettingsSource> source,
                                               std::shared_ptr<FolderChooser> chooser, QWidget* parent)
    : StorageSourceView(std::move(source), parent), chooser_(std::move(chooser)) {
    refresh();
}

// Offers to add a folder while none is registered and to find models once there is one. The choice
// is made anew on each refresh, so registering the first folder switches the button.
QWidget* UnavailableModelAction::build() {
    findModels_ = nullptr;
    // The chooser is passed as a copy because build() can run many times and needs it again. The
    // nested button observes the source on its own.
    if (source().registeredLocations().empty()) return new AddLocationButton(sourceHandle(), chooser_);
    auto* holder = new QWidget();
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    findModels_ = new CVButton(QStringLiteral("Find models"), CVButtonKind::outline, CVTextLinkRole::accent, holder);
    QObject::connect(findModels_, &QAbstractButton::clicked, this, [this] { source().showModels(); });
    layout->addWidget(findModels_);
    layout->addStretch(1);
    return holder;
}

}  // namespace corvane
