/*
 * Builds the model page's widgets from the inputs held by the page model and keeps them in step
 * with it. rebuildStructure() lays out one widget per section, and update() refreshes them; it
 * rebuilds only when the section list or the copies title has changed. Most sections own an empty
 * holder whose updater derives display values, compares them with the ones last shown and swaps
 * the content only if they differ. The holder pointers and the shown values therefore have to be
 * reset together. Presses go to the source or to the bindings, depending on the action.
 */
#include "ui/model-page/ModelDetailPage.hpp"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/model-page/ModelPublisherIdentity.hpp"
#include "ui/model-page/ModelTransferBlockView.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageFacts.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Absent stays absent, so optional titles and figures keep their meaning across the conversion.
std::optional<QString> q(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}

// The text is passed to the constructor first and the format set right after, so Qt does not guess
// whether a name containing tags is rich text when the label is shown.
CVText* plainText(const std::string& text, const QFont& font, CVDynamicColor color, QWidget* parent) {
    auto* label = new CVText(q(text), font, color, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Names, paths and error texts come from outside: no label of the page reads them as markup.
void plainTextLabels(QWidget* widget) {
    // findChildren searches all descendants but not the widget itself, and it reaches only labels
    // that exist at the time of the call. Labels added later have to set the format themselves, as
    // plainText() does.
    for (auto* label : widget->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

// Removes a holder's content and puts `content` in its place.
void replaceContent(QWidget* holder, QWidget* content) {
    // The holder must come from holder(), because its layout is cast to QVBoxLayout unchecked. A
    // null content just empties it.
    if (content) plainTextLabels(content);
    auto* layout = static_cast<QVBoxLayout*>(holder->layout());
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Deletion is deferred because the call can come from a click on a button inside the
            // old content, as with the source details toggle; deleting it at once would destroy
            // the button while it is still emitting. Hiding keeps the old widgets from showing
            // until the event loop removes them.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting the item does not delete its
        // widget, so both need their own step.
        delete item;
    }
    if (content) layout->addWidget(content);
}

// Makes the empty container that replaceContent() fills. Margins and spacing are zero so that the
// content alone decides its distances.
QWidget* holder(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return widget;
}

// The name becomes the Qt object name, by which a button can be found without relying on its
// visible title.
CVButton* button(const std::string& title, CVButtonKind kind, CVTextLinkRole role, const char* name, QWidget* parent) {
    auto* control = new CVButton(q(title), kind, role, parent);
    control->setObjectName(name);
    return control;
}

// The card takes a list of numbers; a figure gives a list of one pair, no figure an empty list.
QWidget* errorCard(const ModelPageErrorCard& card, QWidget* parent) {
    std::vector<std::pair<QString, QString>> numbers;
    if (card.figure) numbers.emplace_back(q(card.figure->first), q(card.figure->second));
    return new NamedErrorCard(q(card.headline), q(card.message), q(card.namedError), card.tone, numbers, nullptr,
                              parent);
}

QWidget* note(const ModelPageNote& value, QWidget* parent) {
    return new CVInlineNote(q(value.message), q(value.title), value.tone, std::nullopt, parent);
}

// The transfer section without its block's changing fields: a change here rebuilds the section.
ModelPageTransferSection transferShape(ModelPageTransferSection section) {
    // The block is blanked rather than removed. Two sections that differ only in block contents,
    // such as progress, then compare equal, while a block that appears or disappears still counts
    // as a different shape. The parameter is a copy, so the caller's section keeps its block.
    if (section.block) section.block = ModelPageTransferBlock{};
    return section;
}

// Gives each header action a fixed object name. The switch has no default, so compilers that check
// enum switches can point out an action that lacks a name.
const char* actionName(ModelPageAction action) {
    switch (action) {
        case ModelPageAction::pause:
            return "model-page-pause";
        case ModelPageAction::resume:
            return "model-page-resume";
        case ModelPageAction::cancelTransfer:
            return "model-page-cancel";
        case ModelPageAction::cancelDownloadVerification:
            return "model-page-cancel-verification";
        case ModelPageAction::verifyDownloadAgain:
            return "model-page-verify-download";
        case ModelPageAction::verifyCopyAgain:
            return "model-page-verify-copy";
        case ModelPageAction::download:
            return "model-page-download";
        case ModelPageAction::newChat:
            return "model-page-new-chat";
    }
    return "";
}

}  // namespace

void ModelDetailPage::runTask(const std::shared_ptr<ModelPageSource>& source,
                              std::function<void(ModelPageSource&)> work) {
    // Runs the work once control is back in the event loop. The timer's context is the application
    // rather than the page, so the work still runs if the page is destroyed in the meantime, and
    // the captured pointer keeps the source alive until then. The work must therefore not capture
    // the page.
    QTimer::singleShot(0, QCoreApplication::instance(), [source, work = std::move(work)] { work(*source); });
}

// The page keeps the model as a raw pointer without taking it over, so the model must outlive its
// use here. No change notification is connected, so the owner has to call update() after the
// model's inputs change.
ModelDetailPage::ModelDetailPage(ModelPageModel* model, ModelPageBindings bindings, MemorySectionFactory memory,
                                 QWidget* parent)
    : QWidget(parent), model_(model), bindings_(std::move(bindings)), memory_(std::move(memory)) {
    setObjectName("model-page-content");
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* column = new QWidget(this);
    column->setMaximumWidth(860);
    layout_ = new QVBoxLayout(column);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    outer->addWidget(column, 1, Qt::AlignTop);
    outer->addStretch(0);
    // Comes last, because building the sections needs the column layout as well as the model,
    // bindings and memory factory.
    rebuildStructure();
}

// Returns null for a section that is not on the page. The pointer holds only until the next
// rebuild, which replaces every section widget.
QWidget* ModelDetailPage::sectionWidget(ModelPageSection section) const {
    const auto found = sectionWidgets_.find(section);
    return found == sectionWidgets_.end() ? nullptr : found->second;
}

// The flag is an input to the About section's facts and is not reset by rebuildStructure(), so an
// expanded section stays expanded when the page is laid out anew.
void ModelDetailPage::setSourceDetailsExpanded(bool expanded) {
    sourceDetailsExpanded_ = expanded;
    updateAbout();
}

QWidget* ModelDetailPage::wrap(std::optional<QString> title, QWidget* content) {
    return new CVPageSection(std::move(title), true, content, this);
}

// Discards all sections and lays them out again from the current inputs. Most start as empty
// holders or blank labels, which the closing update() fills.
void ModelDetailPage::rebuildStructure() {
    while (QLayoutItem* item = layout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    sectionWidgets_.clear();
    // The old widgets are on their way to deletion, so each pointer into them is cleared. A null
    // holder or title is also how the updaters know that their section is not on the page.
    headerTitle_ = headerSubtitle_ = headerStatus_ = nullptr;
    headerDot_ = nullptr;
    // Clearing the tone together with the dot makes updateHeader() create a new dot; with a
    // remembered tone it would find nothing to change and leave the header without one.
    headerTone_.reset();
    headerActions_ = headerStatusRow_ = nullptr;
    shownActions_.reset();
    transferHolder_ = copiesHolder_ = aboutHolder_ = runsHolder_ = earlierHolder_ = nullptr;
    transferBlock_ = nullptr;
    // The shown values must go too. The new holders are empty, and an updater that found its old
    // value unchanged would return early and leave its section blank.
    shownTransfer_.reset();
    shownCopies_.reset();
    shownAbout_.reset();
    shownRuns_.reset();
    shownEarlier_.reset();

    const auto& inputs = model_->inputs();
    // The list and the title are stored before update() runs below. update() compares against
    // them, and stale values would send it straight back into a rebuild, without end.
    sections_ = ModelDetailPageSections::sections(inputs);
    copiesTitle_ = ModelDetailPageSections::copiesTitle(inputs);
    for (const auto section : sections_) {
        QWidget* widget = nullptr;
        switch (section) {
            case ModelPageSection::unknownModel:
                widget = buildUnknown();
                break;
            case ModelPageSection::header:
                widget = buildHeader();
                break;
            case ModelPageSection::unsupportedNote:
                widget = buildUnsupported();
                break;
            case ModelPageSection::transfer:
                widget = buildTransfer();
                break;
            case ModelPageSection::copies:
                copiesHolder_ = holder(this);
                widget = wrap(q(ModelDetailPageSections::copiesTitle(inputs)), copiesHolder_);
                break;
            case ModelPageSection::about:
                aboutHolder_ = holder(this);
                widget = wrap(QString("About"), aboutHolder_);
                break;
            case ModelPageSection::memory:
                widget = buildMemory();
                break;
            case ModelPageSection::recentRuns:
                runsHolder_ = holder(this);
                widget = wrap(QString("Recent runs"), runsHolder_);
                break;
            case ModelPageSection::earlierTransfers:
                earlierHolder_ = holder(this);
                widget = wrap(QString("Earlier transfers"), earlierHolder_);
                break;
        }
        sectionWidgets_[section] = widget;
        layout_->addWidget(widget);
    }
    // Takes up spare height below the last section, so the sections are not spread apart.
    layout_->addStretch(1);
    update();
}

void ModelDetailPage::update() {
    const auto& inputs = model_->inputs();
    const auto sections = ModelDetailPageSections::sections(inputs);
    // The title of the copies section is fixed when its frame is built, so a changed title needs a
    // rebuild just as a changed section list does.
    if (sections != sections_ || ModelDetailPageSections::copiesTitle(inputs) != copiesTitle_) {
        rebuildStructure();
        // rebuildStructure() has already called update() on the new widgets, so there is nothing
        // left to refresh.
        return;
    }
    // Each updater returns at once if its section is absent, so all of them can be called whatever
    // the list contains. The memory section has no updater and changes only with a rebuild.
    updateHeader();
    updateTransfer();
    updateCopies();
    updateAbout();
    updateRuns();
    updateEarlier();
}

QWidget* ModelDetailPage::buildUnknown() {
    return new EmptyStateView(std::nullopt, "Unknown model.",
                              q("This build has no descriptor for " + model_->modelID().description() + "."),
                              std::nullopt, nullptr, this);
}

QWidget* ModelDetailPage::buildUnsupported() {
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->addWidget(new CVInlineNote(
        "Corvane found this repository in the live catalog, but this version does not recognize its artifact layout "
        "or architecture. Download and run actions stay unavailable until support is explicit.",
        QString("Not supported in this version"), CVPageStatusTone::attention, std::nullopt, box));
    return box;
}

// Builds the fixed parts of the header; updateHeader() fills in the subtitle, status and buttons.
// Both dereference the catalog entry without a check, so the section list may contain the header
// only for a model that has one.
QWidget* ModelDetailPage::buildHeader() {
    const auto& inputs = model_->inputs();
    const auto& descriptor = inputs.entry->descriptor;
    auto* header = new QWidget(this);
    header->setObjectName("model-page-header");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 8);
    row->setSpacing(16);
    // The repository ID is passed on only if the source refers to a repository; otherwise
    // recognition works from the model ID and display name.
    const auto identity = ModelPublisherRecognition::forModel(
        descriptor.id, descriptor.displayName,
        descriptor.source.repoRef() ? std::optional<std::string>(descriptor.sourceRepoID()) : std::nullopt);
    auto* mark = new ModelPublisherMark(identity, "cube", CVColor::inkTertiary, 40);
    row->addWidget(new CVProductTile(64, mark, header), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    headerTitle_ = plainText(descriptor.displayName, CVType::pageTitle(), CVColor::ink, header);
    headerSubtitle_ = plainText("", CVType::pageSubtitle(), CVColor::inkSecondary, header)->wrapping();
    headerTitle_->wrapping();
    headerStatusRow_ = new QWidget(header);
    auto* statusRow = new QHBoxLayout(headerStatusRow_);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    headerStatus_ = plainText("", CVType::pageBody(), CVColor::inkSecondary, headerStatusRow_);
    headerStatus_->wrapping();
    headerStatus_->setObjectName("model-page-status");
    statusRow->addWidget(headerStatus_, 1);
    texts->addWidget(headerTitle_);
    texts->addWidget(headerSubtitle_);
    texts->addWidget(headerStatusRow_);
    headerActions_ = new QWidget(header);
    // The layout installs itself on the widget given as its parent; updateHeader() reaches it
    // again through layout().
    new FlowLayout(8, 8, headerActions_);
    headerActions_->layout()->setContentsMargins(0, 4, 0, 0);
    texts->addWidget(headerActions_);
    row->addLayout(texts, 1);
    plainTextLabels(header);
    return header;
}

void ModelDetailPage::updateHeader() {
    // No title means that the current sections include no header. This check also comes before the
    // entry is dereferenced.
    if (!headerTitle_) return;
    const auto& inputs = model_->inputs();
    headerTitle_->setText(q(inputs.entry->descriptor.displayName));
    const auto subtitle = ModelReadinessTexts::kindLabel(inputs.entry->descriptor);
    headerSubtitle_->setVisible(subtitle.has_value());
    headerSubtitle_->setText(q(subtitle.value_or("")));
    const auto status = ModelDetailPageHeader::headerStatus(inputs);
    // The dot is replaced only when the tone changes. After a rebuild the remembered tone is
    // empty, which differs from any tone, so the first pass creates it.
    if (headerTone_ != status.tone) {
        if (headerDot_) {
            headerDot_->hide();
            headerDot_->deleteLater();
        }
        headerDot_ = new CVStatusDot(status.tone, 7, headerStatusRow_);
        // Index 0 puts the dot ahead of the status text, which buildHeader() has already added to
        // the row.
        static_cast<QHBoxLayout*>(headerStatusRow_->layout())->insertWidget(0, headerDot_, 0, Qt::AlignTop);
        headerTone_ = status.tone;
    }
    if (headerStatus_->text() != q(status.text)) headerStatus_->setText(q(status.text));
    // The tone is otherwise carried by colour alone, so its label becomes the accessible name and
    // the text the description.
    headerStatusRow_->setAccessibleName(pageStatusLabel(status.tone));
    headerStatusRow_->setAccessibleDescription(q(status.text));

    const auto actions = ModelDetailPageHeader::headerActions(inputs);
    // Equal actions keep their buttons, so updates during a transfer do not replace a button the
    // user is about to press or has focused.
    if (shownActions_ == actions) return;
    shownActions_ = actions;
    auto* layout = headerActions_->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& action : actions) {
        auto* control = button(
            action.title, action.style == ModelPageButtonStyle::filled ? CVButtonKind::filled : CVButtonKind::outline,
            CVTextLinkRole::accent, actionName(action.action), headerActions_);
        control->setEnabled(action.enabled);
        // The click handler needs a copy of the action, since the list it comes from ends with
        // this function.
        const ModelPageAction which = action.action;
        connect(control, &CVButton::clicked, this, [this, which] { press(which); });
        layout->addWidget(control);
    }
}

// Carries out a header action. Operations on the source go by the state at the time of the press
// or later, not by the inputs the button was drawn from; the others ask the owner through a
// binding, and an unset binding makes the press do nothing.
void ModelDetailPage::press(ModelPageAction action) {
    const auto source = model_->source();
    const auto modelID = model_->modelID();
    // Pause, resume and cancel look the controller up again when they run.
    const auto onCurrentJob = [source, modelID](void (ModelPageSource::*operation)(const DownloadJobID&)) {
        runTask(source, [modelID, operation](ModelPageSource& live) {
            const auto inputs = live.inputs(modelID);
            if (inputs.current && inputs.current->jobID) (live.*operation)(*inputs.current->jobID);
        });
    };
    switch (action) {
        case ModelPageAction::pause:
            onCurrentJob(&ModelPageSource::pause);
            break;
        case ModelPageAction::resume:
            onCurrentJob(&ModelPageSource::resume);
            break;
        case ModelPageAction::cancelTransfer:
            onCurrentJob(&ModelPageSource::cancel);
            break;
        case ModelPageAction::cancelDownloadVerification: {
            // Reads fresh inputs from the source, because the verification may have ended since
            // the button was drawn; without a task there is nothing to cancel.
            const auto inputs = source->inputs(modelID);
            if (inputs.current && inputs.current->jobID && inputs.current->hasVerificationTask)
                source->cancelDownloadVerification(*inputs.current->jobID);
            break;
        }
        case ModelPageAction::verifyDownloadAgain:
            if (bindings_.requestDownloadVerification) bindings_.requestDownloadVerification();
            break;
        case ModelPageAction::verifyCopyAgain: {
            // The preferred copy is looked up at the press, so the request names the copy that is
            // preferred now.
            const auto inputs = source->inputs(modelID);
            if (inputs.preferredCopy && bindings_.requestFullVerification)
                bindings_.requestFullVerification(*inputs.preferredCopy);
            break;
        }
        case ModelPageAction::download:
            if (bindings_.showDestination) bindings_.showDestination();
            break;
        case ModelPageAction::newChat:
            source->startNewChat(modelID);
            break;
    }
}

QWidget* ModelDetailPage::buildTransfer() {
    transferHolder_ = holder(this);
    return wrap(std::nullopt, transferHolder_);
}

// Builds the row of links under a transfer. The details link is present in each row; the folder
// and forget links depend on the given values. The row has no parent yet and gets one from the
// view or layout that takes it.
QWidget* ModelDetailPage::transferLinks(const ModelPageTransferLinks& links) {
    auto* row = new QWidget;
    auto* layout = new FlowLayout(16, 6, row);
    layout->setContentsMargins(0, 4, 0, 0);
    auto* details = button("Transfer details", CVButtonKind::textLink, CVTextLinkRole::accent, "transfer-details", row);
    connect(details, &CVButton::clicked, this, [this] {
        if (bindings_.showTransferDetails) bindings_.showTransferDetails();
    });
    layout->addWidget(details);
    if (links.revealPath) {
        auto* reveal =
            button("Show in file manager", CVButtonKind::textLink, CVTextLinkRole::accent, "transfer-reveal", row);
        const std::string path = *links.revealPath;
        const auto source = model_->source();
        // The handler holds the source and a copy of the path, so it does not depend on the
        // section it was built from.
        connect(reveal, &CVButton::clicked, this, [source, path] { source->revealFolder(path); });
        layout->addWidget(reveal);
    }
    if (links.forgettableJob) {
        auto* forget =
            button("Forget this transfer", CVButtonKind::textLink, CVTextLinkRole::quiet, "transfer-forget", row);
        const DownloadJobID job = *links.forgettableJob;
        connect(forget, &CVButton::clicked, this, [this, job] {
            if (bindings_.requestForget) bindings_.requestForget(job);
        });
        layout->addWidget(forget);
    }
    return row;
}

// Works in two steps. If only the block's contents differ, the existing block view receives them;
// for any other difference the whole section is built again. Progress can thus change often
// without replacing the links and cards around it.
void ModelDetailPage::updateTransfer() {
    if (!transferHolder_) return;
    // The forget warning comes from the page's owner rather than the inputs, so it is asked for on
    // each update and takes part in the comparison.
    const auto section = ModelDetailPageSections::transferSection(
        model_->inputs(), bindings_.forgetWarning ? bindings_.forgetWarning() : std::nullopt);
    if (shownTransfer_ && transferShape(*shownTransfer_) == transferShape(section)) {
        // The view's own block is compared first, so an unchanged block causes no repaint work.
        if (transferBlock_ && section.block && !(transferBlock_->block() == *section.block))
            transferBlock_->setBlock(*section.block);
        shownTransfer_ = section;
        return;
    }
    shownTransfer_ = section;
    // The old view goes with the old content, so the pointer must not outlive it, above all when
    // the new section has no block.
    transferBlock_ = nullptr;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    if (section.leadingNote) layout->addWidget(note(*section.leadingNote, content));
    if (section.leadingCard) layout->addWidget(errorCard(*section.leadingCard, content));
    if (section.block) {
        // The links are handed to the view once and cannot be changed later; since they are part
        // of the compared shape, different links lead here again.
        transferBlock_ = new ModelTransferBlockView(transferLinks(section.links), content);
        transferBlock_->setObjectName("model-page-transfer-block");
        transferBlock_->setBlock(*section.block);
        layout->addWidget(transferBlock_);
    }
    // The incomplete card is given no links of its own, so the row is placed directly beneath it.
    if (section.incompleteCard) {
        layout->addWidget(errorCard(*section.incompleteCard, content));
        layout->addWidget(transferLinks(section.links));
    }
    if (section.reconnectNote) layout->addWidget(note(*section.reconnectNote, content));
    if (section.operationError) layout->addWidget(errorCard(*section.operationError, content));
    if (section.forgetWarning) layout->addWidget(note(*section.forgetWarning, content));
    if (section.startBlocker) layout->addWidget(note(*section.startBlocker, content));
    replaceContent(transferHolder_, content);
}

// Derives one display row per copy and rebuilds the whole list if any of them changed, including
// the progress of a running verification.
void ModelDetailPage::updateCopies() {
    if (!copiesHolder_) return;
    const auto& inputs = model_->inputs();
    std::vector<ModelPageCopyRow> rows;
    for (const auto& copy : inputs.copies) rows.push_back(ModelDetailPageSections::copyRow(inputs, copy));
    if (shownCopies_ == rows) return;
    shownCopies_ = rows;
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(8);
    // The handlers below share ownership of the source, so their calls do not go through the
    // page's model.
    const auto source = model_->source();
    for (const auto& row : rows) {
        auto* item = new QWidget(content);
        item->setObjectName("copy-row");
        auto* stack = new QVBoxLayout(item);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(8);
        // The row receives builders for its two sides. They capture the display row by value, so
        // they stay usable after the local list is gone.
        stack->addWidget(new CVQuietRow(
            [row] {
                auto* status = new QWidget;
                auto* lines = new QVBoxLayout(status);
                lines->setContentsMargins(0, 0, 0, 0);
                lines->setSpacing(4);
                lines->addWidget(new CVStatusLine(row.status.tone, q(row.status.text), status));
                if (row.pathLine) lines->addWidget(new CVPathLabel(q(*row.pathLine), "folder", status));
                if (row.verifiedLine)
                    lines->addWidget(plainText(*row.verifiedLine, CVType::footnote(), CVColor::inkTertiary, status));
                return status;
            },
            [row] { return std::vector<QWidget*>{new CVRowQuantity(q(row.sizeText), ValueProvenance::measured)}; },
            item));
        // A copy for the handlers, which run long after this loop has ended.
        const DiscoveredArtifact copy = row.copy;
        // A copy under verification shows progress and a cancel button in place of the other
        // operations, so it cannot be checked again or removed from this row.
        if (row.beingVerified) {
            auto* area = new QWidget(item);
            auto* lines = new QVBoxLayout(area);
            lines->setContentsMargins(0, 0, 0, 0);
            lines->setSpacing(8);
            // No fraction means that no progress has been reported yet, which gets a line of text
            // instead of an empty bar.
            if (row.progressFraction) {
                auto* bar = new CVProgressBar(*row.progressFraction, 5, area);
                bar->setMaximumWidth(320);
                lines->addWidget(bar);
                lines->addWidget(new CVElidedText(q(row.progressPath.value_or("")), CVType::pagePath(),
                                                  CVColor::inkTertiary, Qt::ElideMiddle, area));
            } else {
                lines->addWidget(
                    plainText("Starting verification\u2026", CVType::footnote(), CVColor::inkSecondary, area));
            }
            auto* cancel = button("Cancel verification", CVButtonKind::outline, CVTextLinkRole::accent,
                                  "copy-cancel-verification", area);
            // The path is captured so that the handler can compare it with the run in flight at
            // the time of the click.
            const std::string root = copy.rootPath;
            const auto modelID = model_->modelID();
            connect(cancel, &CVButton::clicked, this, [source, modelID, root] {
                // Only while the running verification is still this copy's.
                if (source->inputs(modelID).verificationInFlight == root) source->cancelCopyVerification(root);
            });
            lines->addWidget(cancel, 0, Qt::AlignLeft);
            stack->addWidget(area);
        } else {
            auto* area = new QWidget(item);
            auto* buttons = new FlowLayout(16, 6, area);
            buttons->setContentsMargins(0, 0, 0, 0);
            auto* verify =
                button("Verify all files", CVButtonKind::textLink, CVTextLinkRole::accent, "copy-verify", area);
            // Disabled buttons stay visible, and the tooltip carries the help text for their
            // present state.
            verify->setEnabled(row.verifyEnabled);
            verify->setToolTip(q(row.verifyHelp));
            // A full check goes through a binding, which lets the owner decide how to proceed,
            // while the spot-check below starts directly on the source.
            connect(verify, &CVButton::clicked, this, [this, copy] {
                if (bindings_.requestFullVerification) bindings_.requestFullVerification(copy);
            });
            auto* spot = button("Spot-check", CVButtonKind::textLink, CVTextLinkRole::quiet, "copy-spot-check", area);
            spot->setEnabled(row.verifyEnabled);
            spot->setToolTip("Check a bounded sample of the largest files. It does not enable chat.");
            connect(spot, &CVButton::clicked, this, [source, copy] {
                // Starting is deferred through runTask(): it can change the inputs and replace
                // this row, which then happens outside the button's own click.
                runTask(source, [copy](ModelPageSource& live) {
                    live.startCopyVerification(copy, CopyVerificationKind::spotCheck);
                });
            });
            auto* reveal =
                button("Show in file manager", CVButtonKind::textLink, CVTextLinkRole::quiet, "copy-reveal", area);
            connect(reveal, &CVButton::clicked, this, [source, copy] { source->revealFolder(copy.rootPath); });
            buttons->addWidget(verify);
            buttons->addWidget(spot);
            buttons->addWidget(reveal);
            // While the copy is being removed, a line of text takes the place of the remove
            // button, so the removal cannot be requested twice from here.
            if (row.removing) {
                buttons->addWidget(
                    plainText("Removing this copy\u2026", CVType::footnote(), CVColor::inkSecondary, area));
            } else {
                auto* remove = button("Remove local copy\u2026", CVButtonKind::textLink, CVTextLinkRole::destructive,
                                      "copy-remove", area);
                remove->setEnabled(row.removeEnabled);
                remove->setToolTip(q(row.removeHelp));
                connect(remove, &CVButton::clicked, this, [this, copy] {
                    if (bindings_.requestRemoval) bindings_.requestRemoval(copy);
                });
                buttons->addWidget(remove);
            }
            stack->addWidget(area);
        }
        // Wrapped, because an outcome can be longer than the row is wide.
        if (row.verificationOutcome) {
            auto* outcome = plainText(*row.verificationOutcome, CVType::footnote(), CVColor::inkSecondary, item);
            outcome->setObjectName("copy-verification-outcome");
            stack->addWidget(outcome->wrapping());
        }
        // The removal note has no title and the idle tone, so it reads as information rather than
        // as an error.
        if (row.removalNote) stack->addWidget(note({std::nullopt, *row.removalNote, CVPageStatusTone::idle}, item));
        list->addWidget(item);
        if (row.showsHairline) list->addWidget(new CVHairline(content));
    }
    // The content is complete before it goes in, which also lets replaceContent() set the text
    // format on the labels it contains.
    replaceContent(copiesHolder_, content);
}

void ModelDetailPage::updateAbout() {
    if (!aboutHolder_) return;
    // The expanded flag is part of the comparison through the derived facts, which is how toggling
    // it leads to new content.
    const auto about = ModelDetailPageSections::about(model_->inputs(), sourceDetailsExpanded_);
    if (shownAbout_ == about) return;
    shownAbout_ = about;
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* facts = new CVFactList(108, content);
    const auto source = model_->source();
    for (const auto& fact : about.facts) {
        QWidget* value = nullptr;
        // Each kind of fact has its own value widget. A kind without a case would leave the value
        // null, so a new kind needs one here.
        switch (fact.kind) {
            case ModelPageFact::Kind::readiness:
                value = new CVReadinessLine(fact.tone, q(fact.text));
                break;
            case ModelPageFact::Kind::text:
                value = new CVFactValue(q(fact.text), fact.provenance);
                break;
            case ModelPageFact::Kind::link: {
                // Created without a parent like the other values; the fact list takes it when the
                // fact is added.
                auto* link = button(fact.text, CVButtonKind::textLink, CVTextLinkRole::accent, "about-source", nullptr);
                // Falls back to the visible text when the fact has no accessible wording.
                link->setAccessibleName(q(fact.accessibilityLabel.value_or(fact.text)));
                const std::string url = fact.url.value_or("");
                connect(link, &CVButton::clicked, this, [source, url] { source->openURL(url); });
                value = link;
                break;
            }
            case ModelPageFact::Kind::revision: {
                value = new QWidget;
                auto* lines = new QVBoxLayout(value);
                lines->setContentsMargins(0, 0, 0, 0);
                lines->setSpacing(1);
                lines->addWidget(new DigestLabel(q(fact.text), std::nullopt, true, value));
                // The warning is added below the revision instead of replacing it, so the reader
                // still sees which revision is meant.
                if (fact.movingRevision)
                    lines->addWidget(plainText("moving version \u2014 cannot be verified", CVType::footnote(),
                                               CVColor::warning, value));
                break;
            }
            case ModelPageFact::Kind::location:
                value = new CVPathLabel(q(fact.text), "folder");
                break;
        }
        facts->addFact(q(fact.label), value);
    }
    layout->addWidget(facts);
    for (const auto& value : about.notes) layout->addWidget(note(value, content));
    auto* toggle = button(about.toggleTitle, CVButtonKind::textLink, CVTextLinkRole::accent, "about-toggle", content);
    toggle->setAccessibleName(q(about.toggleAccessibilityLabel));
    // The click replaces this button along with the rest of the section. That works because
    // replaceContent() defers the deletion until the click has been handled.
    connect(toggle, &CVButton::clicked, this, [this] { setSourceDetailsExpanded(!sourceDetailsExpanded_); });
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    replaceContent(aboutHolder_, content);
}

// The content comes from the factory given at construction, with the inputs of this moment. It is
// called only during a rebuild, so the widget it returns has to follow later changes by itself.
QWidget* ModelDetailPage::buildMemory() {
    QWidget* content = memory_ ? memory_(model_->inputs(), this) : nullptr;
    // An unset factory or a null result gives an empty widget, so the section keeps its frame and
    // title.
    if (!content) content = new QWidget(this);
    return wrap(QString("Memory for new chats"), content);
}

// Shows the runs as a table: a line of column titles, then one line per record with a hairline
// above it. The table is rebuilt only if a derived row has changed.
void ModelDetailPage::updateRuns() {
    if (!runsHolder_) return;
    std::vector<ModelPageRunRow> rows;
    for (const auto& record : model_->inputs().runRecords) rows.push_back(ModelDetailPageSections::runRow(record));
    if (shownRuns_ == rows) return;
    shownRuns_ = rows;
    // One entry per column, matching the alignments below; 0 leaves the column's width free. Both
    // arrays are indexed by cell, so a line may have no more than six cells.
    static const int widths[] = {110, 80, 70, 80, 70, 0};
    static const Qt::Alignment alignments[] = {Qt::AlignLeft,  Qt::AlignRight, Qt::AlignRight,
                                               Qt::AlignRight, Qt::AlignLeft,  Qt::AlignLeft};
    auto* content = new QWidget;
    auto* table = new QVBoxLayout(content);
    table->setContentsMargins(0, 0, 0, 0);
    table->setSpacing(0);
    // Shared by the title line and the runs. An empty label marks the title line: it gets no
    // accessible name and its sixth cell is plain text, whereas a run shows its sixth cell as a
    // digest.
    const auto addLine = [&](const std::vector<std::string>& cells, const QFont& font, CVDynamicColor color,
                             std::optional<CVDynamicColor> peakColor, const std::string& label) {
        auto* line = new QWidget(content);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 8, 0, 8);
        for (std::size_t index = 0; index < cells.size(); ++index) {
            if (index == 5 && !label.empty()) {
                row->addWidget(new DigestLabel(q(cells[index]), std::nullopt, false, line));
                continue;
            }
            // Only the fourth cell (index 3) uses the peak colour; the title line passes none and
            // keeps one colour throughout.
            auto* cell = plainText(cells[index], font, index == 3 && peakColor ? *peakColor : color, line);
            if (widths[index] > 0) cell->setFixedWidth(widths[index]);
            cell->setAlignment(alignments[index] | Qt::AlignVCenter);
            row->addWidget(cell);
        }
        // Pushes the cells to the left, so the fixed columns line up from one line to the next.
        row->addStretch(1);
        if (!label.empty()) line->setAccessibleName(q(label));
        table->addWidget(line);
    };
    addLine(ModelDetailPageSections::runColumnTitles(), CVType::footnote(), CVColor::inkTertiary, std::nullopt, "");
    for (const auto& row : rows) {
        table->addWidget(new CVHairline(content));
        addLine(row.cells, CVType::pageDetailFigure(), CVColor::inkSecondary,
                row.budgetRespected ? CVColor::ink : CVColor::danger, row.accessibilityLabel);
    }
    replaceContent(runsHolder_, content);
}

// Lists earlier transfers in the same way as the copies: derive the rows, compare, rebuild all on
// a difference. Hairlines follow each row's own flag, so this loop need not know which row is
// last.
void ModelDetailPage::updateEarlier() {
    if (!earlierHolder_) return;
    const auto rows = ModelDetailPageSections::earlierTransfers(model_->inputs());
    if (shownEarlier_ == rows) return;
    shownEarlier_ = rows;
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(0);
    for (const auto& row : rows) {
        list->addWidget(new CVQuietRow(
            [row] {
                auto* leading = new QWidget;
                auto* lines = new QVBoxLayout(leading);
                lines->setContentsMargins(0, 0, 0, 0);
                lines->setSpacing(1);
                lines->addWidget(
                    plainText(row.headline, CVType::footnote(), CVColor::inkSecondary, leading)->wrapping());
                if (row.path) lines->addWidget(new CVPathLabel(q(*row.path), "folder", leading));
                return leading;
            },
            [this, row] {
                // The trailing widgets are created without a parent and returned to the row, which
                // places them.
                std::vector<QWidget*> trailing = {
                    plainText(row.updatedText, CVType::pageDetailFigure(), CVColor::inkTertiary, nullptr)};
                // Both conditions are needed: the flag says that forgetting is allowed, and the
                // request cannot be made without a job ID.
                if (row.forgettable && row.jobID) {
                    auto* forget =
                        button("Forget", CVButtonKind::textLink, CVTextLinkRole::quiet, "earlier-forget", nullptr);
                    const DownloadJobID job = *row.jobID;
                    // Only asks the owner through the binding; the row disappears when a later
                    // update no longer lists the transfer.
                    connect(forget, &CVButton::clicked, this, [this, job] {
                        if (bindings_.requestForget) bindings_.requestForget(job);
                    });
                    trailing.push_back(forget);
                }
                return trailing;
            },
            content));
        if (row.showsHairline) list->addWidget(new CVHairline(content));
    }
    replaceContent(earlierHolder_, content);
}

}  // namespace corvane
