/*
 * Builds a window-modal sheet around a shared model and redraws it from that model. Presses go to
 * the model; its change callback leads back to refresh(), which rebuilds five sections from the
 * current facts and swaps each into its old slot. The options section and the button row are built
 * once and only updated, so their controls survive a refresh. The first show tells the model and
 * starts a timer that asks for fresh facts, and the model's dismiss callback accepts the dialog.
 */
#include "ui/downloads/DestinationPicker.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/catalog/VolumeRowCard.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/downloads/ShownTexts.hpp"
#include "ui/kit/SectionHeader.hpp"
#include "ui/kit/ValueText.hpp"

namespace corvane {

namespace {

QString qText(const std::string& text) { return QString::fromStdString(text); }

ValueProvenance provenanceOf(DownloadFactProvenance provenance) {
    return provenance == DownloadFactProvenance::declared ? ValueProvenance::declared : ValueProvenance::measured;
}

QWidget* metricRow(const DownloadMetric& metric) {
    return new MetricRow(qText(metric.label), qText(metric.value), provenanceOf(metric.provenance),
                         metric.positive ? std::optional<CVDynamicColor>(CVColor::success) : std::nullopt,
                         metric.detail ? std::optional<QString>(qText(*metric.detail)) : std::nullopt);
}

// Only caution keeps its own tone; a card with another tone is drawn as a refusal.
QWidget* card(const DownloadCard& card) {
    return new NamedErrorCard(qText(card.headline), qText(card.message),
                              card.namedError ? std::optional<QString>(qText(*card.namedError)) : std::nullopt,
                              card.tone == DownloadCardTone::caution ? StatusChipTone::caution : StatusChipTone::refuse,
                              {}, nullptr);
}

QWidget* column(int spacing) {
    auto* widget = new QWidget();
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return widget;
}

// Swaps a section's content in place, keeping its position in the sheet.
void replaceSection(QVBoxLayout* layout, QWidget*& section, QWidget* replacement) {
    // The old section must still be in the layout here, since its index is the slot to fill. With
    // the old one at 2, the new one goes in at 2 and pushes it to 3 until it is removed below.
    const int index = layout->indexOf(section);
    layout->insertWidget(index, replacement);
    replacement->show();
    section->hide();
    // Deletion waits for the event loop because the section may hold the button whose click led to
    // this refresh, and that button's signal may still be being delivered.
    section->deleteLater();
    layout->removeWidget(section);
    // This is a reference to the caller's member, so the sheet now points at the new widget and
    // not at the one awaiting deletion.
    section = replacement;
}

CVText* footnote(const QString& text) {
    return (new CVText(text, CVType::footnote(), CVColor::inkSecondary))->wrapping();
}

}  // namespace

DestinationPicker::DestinationPicker(std::shared_ptr<DestinationPickerModel> model,
                                     std::shared_ptr<FolderChooser> chooser, QWidget* parent)
    : QDialog(parent), model_(std::move(model)), chooser_(std::move(chooser)) {
    setWindowModality(Qt::WindowModal);
    setMinimumSize(sheetMinimumWidth, sheetMinimumHeight);
    setObjectName(QStringLiteral("destinationPicker"));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* page = new QWidget();
    column_ = new QVBoxLayout(page);
    column_->setContentsMargins(16, 16, 16, 16);
    column_->setSpacing(16);
    // Empty widgets hold the slots, because replaceSection() looks up the place of the widget it
    // replaces. The first refresh() fills them.
    summary_ = new QWidget();
    volumes_ = new QWidget();
    folderSection_ = new QWidget();
    ready_ = new QWidget();
    pickError_ = new QWidget();
    for (auto* section : {summary_, volumes_, folderSection_, ready_, pickError_}) column_->addWidget(section);
    options_ = buildOptions();
    column_->addWidget(options_);
    column_->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(16, 8, 16, 12);
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    start_ = new QPushButton(QStringLiteral("Start download"));
    start_->setDefault(true);
    toolbar->addWidget(cancel_);
    toolbar->addStretch(1);
    toolbar->addWidget(start_);
    outer->addLayout(toolbar);

    // The model is asked again at the press itself, so a click does nothing once cancelling is no
    // longer allowed.
    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (model_->cancelEnabled()) reject();
    });
    // Pressing Start does not close the sheet; it stays open until the model calls the dismiss
    // callback set below.
    connect(start_, &QPushButton::clicked, this, [this] { model_->startPressed(); });
    // Every way the sheet goes away ends a folder access it still holds.
    connect(this, &QDialog::finished, this, [this] { model_->closed(); });

    // The model stores these callbacks, so they hold a QPointer, which turns null when the sheet
    // is destroyed, and not a bare this.
    QPointer<DestinationPicker> self(this);
    model_->setOnChange([self] {
        if (self) self->refresh();
    });
    model_->setDismiss([self] {
        if (self) self->accept();
    });
    timer_ = new QTimer(this);
    timer_->setInterval(refreshMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] {
        if (isVisible()) model_->refreshFacts();
    });
    // Comes last because it writes to the sections, the option controls and both toolbar buttons.
    refresh();
}

// Needed besides the QPointer, which turns null only in a base class destructor, when this class's
// own members are already gone.
DestinationPicker::~DestinationPicker() {
    // The model may outlive the sheet (a start still running): it must not call back into it.
    model_->setOnChange({});
    model_->setDismiss({});
}

// A window can get several show events, for example when it is restored after being minimised. The
// flag makes the model hear of the first one only.
void DestinationPicker::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    model_->shown();
    timer_->start();
}

void DestinationPicker::chooseFolder() {
    if (!chooser_) return;
    // The answer may come after the sheet is gone, hence the guarded pointer. An empty answer
    // leaves the model untouched.
    QPointer<DestinationPicker> self(this);
    FolderChooser::Request request{QStringLiteral("Use this destination"), qText(model_->folderExplanation())};
    chooser_->choose(this, request, [self](std::optional<std::string> folder) {
        if (self && folder) self->model_->authorize(*folder);
    });
}

// Runs once from the constructor and then on the model's change callback. Pointers to widgets
// inside the five rebuilt sections, such as folder_, are good only until the next call.
void DestinationPicker::refresh() {
    replaceSection(column_, summary_, buildSummary());
    replaceSection(column_, volumes_, buildVolumes());
    replaceSection(column_, folderSection_, buildFolder());
    replaceSection(column_, ready_, buildReady());
    replaceSection(column_, pickError_, buildPickError());
    refreshOptions();
    start_->setEnabled(model_->startEnabled());
    start_->setText(model_->isStarting() ? QStringLiteral("Starting…") : QStringLiteral("Start download"));
    cancel_->setEnabled(model_->cancelEnabled());
}

QWidget* DestinationPicker::buildSummary() {
    auto* content = column(8);
    const auto& facts = model_->facts();
    for (const auto& metric : facts.summary) content->layout()->addWidget(metricRow(metric));
    if (facts.compatibility) content->layout()->addWidget(card(*facts.compatibility));
    return new Panel(QStringLiteral("Download summary"), nullptr, content);
}

QWidget* DestinationPicker::buildVolumes() {
    auto* section = column(8);
    const auto& rows = model_->facts().volumes;
    section->layout()->addWidget(
        new SectionHeader(QStringLiteral("Volumes"), QString::number(static_cast<qulonglong>(rows.size()))));
    // An error does not replace the list: it is put above whatever rows the facts hold.
    if (const auto& error = model_->volumeError()) {
        auto* text =
            new CVText(qText(*error), CVType::make(CVType::caption2Size, CVType::Design::monospaced, QFont::Normal),
                       CVColor::danger);
        section->layout()->addWidget(text->wrapping());
    }
    const auto& selected = model_->selected();
    for (const auto& row : rows) {
        // Matched by mount path alone, so a row stays selected when a refresh brings other
        // free-space figures for the same volume.
        const bool isSelected = selected && selected->mountPath == row.volume.mountPath;
        // A plain button around the volume's card: the card draws the selection, the button takes
        // the press (a volume that refuses writes is disabled, and pressing it does nothing).
        auto* button = new QPushButton();
        button->setObjectName(QStringLiteral("volumeRow"));
        button->setFlat(true);
        button->setCheckable(true);
        button->setChecked(isSelected);
        button->setEnabled(!row.volume.writeRefusal);
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px; background: transparent; }"));
        auto* card = new VolumeRowCard(
            VolumeRowValues{row.volume, row.requiredBytes, row.headroomBytes, row.verdict, isSelected}, button);
        card->setObjectName(QStringLiteral("volumeCard"));
        card->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* inside = new QVBoxLayout(button);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->addWidget(card);
        // QPushButton takes its size hint from its own text and icon, not from a layout placed
        // inside it. Without this minimum the row would be as low as an empty button and cut the
        // card off.
        button->setMinimumHeight(card->sizeHint().height());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The button has no text of its own, so it borrows the card's wording for screen readers.
        button->setAccessibleName(card->accessibleName());
        button->setAccessibleDescription(card->accessibleDescription());
        // The volume is captured by value, since the facts this row came from may have been
        // replaced by the time of the press.
        connect(button, &QPushButton::clicked, this, [this, volume = row.volume] { model_->pressVolume(volume); });
        section->layout()->addWidget(button);
    }
    return section;
}

QWidget* DestinationPicker::buildFolder() {
    auto* section = column(8);
    section->layout()->addWidget(new SectionHeader(QStringLiteral("Where to keep this model"), std::nullopt));
    folder_ = new QPushButton(qText(model_->chooseFolderLabel()));
    folder_->setObjectName(QStringLiteral("chooseFolder"));
    folder_->setMinimumHeight(44);
    connect(folder_, &QPushButton::clicked, this, [this] { chooseFolder(); });
    section->layout()->addWidget(folder_);
    section->layout()->addWidget(footnote(qText(model_->folderExplanation())));
    section->layout()->addWidget(footnote(QStringLiteral("Nothing downloads until you press Start download.")));
    return section;
}

QWidget* DestinationPicker::buildReady() {
    const auto& verdict = model_->facts().verdict;
    // The facts are worked out apart from the selection and can lag behind it, so both a
    // destination and a verdict must be there. Otherwise an empty widget keeps the slot for the
    // next refresh.
    if (!model_->selection().destination() || !verdict) return new QWidget();
    auto* content = column(8);
    auto* layout = content->layout();
    layout->addWidget(metricRow(verdict->chosenFolder));
    // This row and the noFolderName card do not occur together, nor do space and capacity:
    // verdictFacts() fills at most one of the first pair and exactly one of the second.
    if (verdict->modelFolder) layout->addWidget(metricRow(*verdict->modelFolder));
    if (verdict->savedTo) {
        auto* saved = footnote(qText(*verdict->savedTo));
        saved->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(saved);
    }
    if (verdict->noFolderName) layout->addWidget(card(*verdict->noFolderName));
    if (verdict->occupied) layout->addWidget(card(*verdict->occupied));
    layout->addWidget(metricRow(verdict->size));
    if (verdict->space) layout->addWidget(metricRow(*verdict->space));
    if (verdict->capacity) layout->addWidget(card(*verdict->capacity));
    return new Panel(QStringLiteral("Ready to start"), nullptr, content);
}

QWidget* DestinationPicker::buildPickError() {
    const auto& error = model_->pickError();
    if (!error) return new QWidget();
    return card({"That folder could not be used.", "Nothing was written, and no grant was taken.", *error,
                 DownloadCardTone::refuse});
}

// Called once, from the constructor. The controls report presses and edits to the model, and
// refreshOptions() writes the model's values back into them.
QWidget* DestinationPicker::buildOptions() {
    auto* content = column(0);
    auto* layout = static_cast<QVBoxLayout*>(content->layout());
    advanced_ = new QToolButton();
    advanced_->setText(QStringLiteral("Advanced transfer options"));
    advanced_->setCheckable(true);
    advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_->setAutoRaise(true);
    connect(advanced_, &QToolButton::toggled, this, [this](bool open) { model_->setAdvancedOptionsExpanded(open); });
    layout->addWidget(advanced_);

    optionControls_ = column(8);
    optionControls_->layout()->setContentsMargins(0, 8, 0, 0);
    auto* chunkRow = new QHBoxLayout();
    chunkLabel_ = new QLabel();
    chunkLabel_->setTextFormat(Qt::PlainText);
    halveChunk_ = new QToolButton();
    halveChunk_->setText(QStringLiteral("−"));
    halveChunk_->setAccessibleName(QStringLiteral("Smaller chunks"));
    doubleChunk_ = new QToolButton();
    doubleChunk_->setText(QStringLiteral("+"));
    doubleChunk_->setAccessibleName(QStringLiteral("Larger chunks"));
    chunkRow->addWidget(chunkLabel_, 1);
    chunkRow->addWidget(halveChunk_);
    chunkRow->addWidget(doubleChunk_);
    connect(halveChunk_, &QToolButton::clicked, this, [this] { model_->halveChunkSize(); });
    connect(doubleChunk_, &QToolButton::clicked, this, [this] { model_->doubleChunkSize(); });
    // The cast gives access to addLayout(), which QLayout lacks. It holds because column() creates
    // a QVBoxLayout.
    static_cast<QVBoxLayout*>(optionControls_->layout())->addLayout(chunkRow);

    auto* filesRow = new QHBoxLayout();
    concurrentLabel_ = new QLabel();
    concurrentLabel_->setTextFormat(Qt::PlainText);
    concurrentFiles_ = new QSpinBox();
    // The range is set before valueChanged is connected. A spin box starts at 0, so a range that
    // excludes 0 moves the value and emits, which would overwrite the model's choice.
    concurrentFiles_->setRange(static_cast<int>(DownloadOptions::allowedConcurrentFiles.lowerBound),
                               static_cast<int>(DownloadOptions::allowedConcurrentFiles.upperBound));
    filesRow->addWidget(concurrentLabel_, 1);
    filesRow->addWidget(concurrentFiles_);
    connect(concurrentFiles_, &QSpinBox::valueChanged, this,
            [this](int files) { model_->setMaximumConcurrentFiles(files); });
    static_cast<QVBoxLayout*>(optionControls_->layout())->addLayout(filesRow);

    verify_ = new QCheckBox(QStringLiteral("Verify after each file"));
    connect(verify_, &QCheckBox::toggled, this, [this](bool verify) { model_->setVerifyAfterEachFile(verify); });
    optionControls_->layout()->addWidget(verify_);
    layout->addWidget(optionControls_);

    // Sits outside optionControls_, so a problem stays visible while the advanced options are
    // folded away.
    optionsProblem_ = new QLabel();
    optionsProblem_->setTextFormat(Qt::PlainText);
    optionsProblem_->setWordWrap(true);
    optionsProblem_->setFont(CVType::make(CVType::caption2Size, CVType::Design::monospaced, QFont::Normal));
    QPalette palette = optionsProblem_->palette();
    palette.setColor(QPalette::WindowText, CVColor::danger.resolved(appearanceOf(palette)));
    optionsProblem_->setPalette(palette);
    layout->addWidget(optionsProblem_);
    return new Panel(QStringLiteral("Transfer options"), nullptr, content);
}

void DestinationPicker::refreshOptions() {
    const auto& options = model_->options();
    // setChecked() and setValue() emit when the value changes. Unblocked, writing the model's
    // values into the controls would call its setters again, which could lead back into refresh().
    // The blockers last until the end of the method.
    const QSignalBlocker blockAdvanced(advanced_);
    const QSignalBlocker blockFiles(concurrentFiles_);
    const QSignalBlocker blockVerify(verify_);
    advanced_->setChecked(model_->advancedOptionsExpanded());
    advanced_->setArrowType(model_->advancedOptionsExpanded() ? Qt::DownArrow : Qt::RightArrow);
    optionControls_->setVisible(model_->advancedOptionsExpanded());
    chunkLabel_->setText(QStringLiteral("Chunk size ") + qText(CVFormat::bytes(options.chunkBytes)));
    concurrentLabel_->setText(QStringLiteral("Concurrent files ") +
                              QString::number(static_cast<qlonglong>(options.maximumConcurrentFiles)));
    concurrentFiles_->setValue(static_cast<int>(options.maximumConcurrentFiles));
    verify_->setChecked(options.verifyAfterEachFile);
    const auto problem = model_->optionsProblem();
    optionsProblem_->setText(problem ? qText(*problem) : QString());
    optionsProblem_->setVisible(problem.has_value());
}

// Searches the current section only, so rows of a replaced section still awaiting deletion are not
// found.
QList<QPushButton*> DestinationPicker::volumeButtons() const {
    return volumes_->findChildren<QPushButton*>(QStringLiteral("volumeRow"));
}

QList<VolumeRowCard*> DestinationPicker::volumeCards() const {
    return volumes_->findChildren<VolumeRowCard*>(QStringLiteral("volumeCard"));
}

// The corvane:: prefix is needed, because inside the class the plain name finds this member and
// not the free function.
QStringList DestinationPicker::shownTexts() const { return corvane::shownTexts(this); }

}  // namespace corvane
