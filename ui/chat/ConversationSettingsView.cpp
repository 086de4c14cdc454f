/*
 * Shows one chat's settings as a column of cards and writes each edit straight back to the chat
 * model. Every change the model announces leads to refresh(), which takes a Shape, a snapshot of
 * what decides which controls exist, and compares it with the last one. A different Shape makes
 * rebuild() replace the whole content; in both cases refreshValues() then copies the stored values
 * into the controls that are there. Members pointing at controls are null for parts the current
 * Shape leaves out, so code that uses them tests them first. The callbacks given to the controls
 * reach the chat through the model and the chat's id.
 */
#include "ui/chat/ConversationSettingsView.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/budget/MemoryDialView.hpp"
#include "ui/chat/ChatSettingsPresentation.hpp"
#include "ui/chat/ExpertKnobRow.hpp"
#include "ui/chat/ResponseLimitControl.hpp"
#include "ui/chat/ThinkingControl.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

namespace {

// Caps the combo box and the menu button alike, so a long model name cannot widen the card's top
// row.
constexpr int settingsModelControlWidth = 190;

// A card of the panel: its content padded 12, over a rounded fill with a one-pixel stroke inside.
class ChatSettingsCard : public QWidget {
public:
    ChatSettingsCard(CVDynamicColor fill, CVDynamicColor stroke, QWidget* parent)
        : QWidget(parent), fill_(fill), stroke_(stroke) {}

protected:
    // The colours are resolved against this widget at each paint, not once in the constructor, so
    // a repaint picks up what they stand for at that moment.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintCardBackground(painter, QRectF(rect()), fill_.resolved(this), stroke_.resolved(this), CVRadius::card);
    }

private:
    CVDynamicColor fill_;
    CVDynamicColor stroke_;
};

QVBoxLayout* chatSettingsCardStack(QWidget* card, int spacing) {
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(spacing);
    return stack;
}

// The text has stretch 1 and wraps, so it takes the width the symbol leaves and grows downwards in
// a narrow panel. The notice itself carries the same sentence as its accessible label.
QWidget* chatSettingsLockNotice(QWidget* parent) {
    auto* notice = new ChatSettingsCard(CVColor::warningWash(), CVColor::warning.withOpacity(0.4), parent);
    notice->setObjectName(QStringLiteral("settings.lock-notice"));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    row->addWidget(new CVSymbolView("lock.fill", 12, CVColor::warning, notice), 0, Qt::AlignVCenter);
    const QString text = QStringLiteral("Stop this turn to edit its settings.");
    row->addWidget((new CVText(text, CVType::footnote(), CVColor::warning, notice))->wrapping(), 1, Qt::AlignVCenter);
    CVAccessibility::setLabel(notice, text);
    return notice;
}

// The symbol is aligned to the top so that it stays beside the status when a long detail wraps
// below it. Without a detail the line holds the status alone.
QWidget* chatSettingsReadinessLine(const ReadinessPresentation& readiness, QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setObjectName(QStringLiteral("settings.readiness"));
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new CVSymbolView(readiness.symbol, 12, readiness.color, line), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    texts->addWidget(new CVText(readiness.status, CVType::footnote(), readiness.color, line));
    if (readiness.detail)
        texts->addWidget(
            (new CVText(*readiness.detail, CVType::figureSmall(), CVColor::inkSecondary, line))->wrapping());
    row->addLayout(texts, 1);
    // The label joins what the two texts show: status A with detail B reads "A, B", and without a
    // detail just "A", with no trailing comma.
    CVAccessibility::setLabel(
        line, readiness.detail ? readiness.status + QStringLiteral(", ") + *readiness.detail : readiness.status);
    return line;
}

}  // namespace

// The model is held by reference and must outlive the panel. shape_ is still empty here, so the
// refresh() at the end always builds the content.
ConversationSettingsView::ConversationSettingsView(ChatModel& model, const Uuid& conversationID, QWidget* parent)
    : QScrollArea(parent), model_(model), conversationID_(conversationID) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The host's background shows through.
    viewport()->setAutoFillBackground(false);
    connect(&model_, &ChatModel::changed, this, [this] { refresh(); });
    refresh();
}

// Holds what the controls are built from and refreshValues() does not update later, such as the
// model choices and the availability. A value left out, such as the response limit, can change
// without a rebuild, so the user's control stays in place while it is edited. Anything new that
// decides whether a part exists belongs here too, or the panel will not follow it.
ConversationSettingsView::Shape ConversationSettingsView::currentShape() const {
    Shape shape;
    const Conversation* chat = model_.conversation(conversationID_);
    // A missing chat gives the default Shape, so repeated refreshes without a chat compare equal
    // and keep the same empty state.
    if (chat == nullptr) return shape;
    shape.exists = true;
    shape.running = model_.isTurnRunning(conversationID_);
    shape.model = chat->settings.model;
    shape.choices = model_.modelPickerChoices();
    shape.availability = model_.runAvailability(chat->settings.model);
    // Both values must be present, because rebuild() dereferences the budget plan and the catalog
    // entry without testing them again.
    shape.showsDial =
        model_.catalogEntry(chat->settings.model).has_value() && model_.budgetPlan(conversationID_).has_value();
    // Without capabilities the list stays empty, and buildGenerationCard() then leaves out the
    // expert block and its divider.
    if (const auto capabilities = model_.runnerCapabilities(chat->settings.model))
        for (const auto& knob : ExpertKnob::offered(capabilities->supportedKnobs)) shape.knobs.emplace_back(knob.name);
    return shape;
}

void ConversationSettingsView::refresh() {
    Shape shape = currentShape();
    if (!shape_ || !(*shape_ == shape)) {
        rebuild(shape);
        // Stored only after rebuild(), which still reads the local Shape that is moved from here.
        shape_ = std::move(shape);
    }
    // Needed after a rebuild as well: buildModelCard() fills the picker but does not select the
    // chat's model, which happens in refreshValues().
    if (const Conversation* chat = model_.conversation(conversationID_)) refreshValues(*chat);
}

void ConversationSettingsView::rebuild(const Shape& shape) {
    // The old content may hold the control whose signal led here: it goes once that signal is done.
    if (QWidget* old = takeWidget()) {
        old->hide();
        // takeWidget() hands ownership to the caller, so nothing else would delete the old
        // content.
        old->deleteLater();
    }
    // Every pointer into the old content is cleared first, because the code below sets only those
    // of the parts it creates. One left over would have refreshValues() or contentOrder() use a
    // deleted widget.
    stack_ = nullptr;
    emptyState_ = nullptr;
    lockNotice_ = nullptr;
    picker_ = nullptr;
    menu_ = nullptr;
    readiness_ = nullptr;
    dial_ = nullptr;
    responseLimit_ = nullptr;
    thinking_ = nullptr;
    expertStack_ = nullptr;
    expertRows_.clear();
    generationDividers_ = 0;

    auto* content = new QWidget();
    content->setAutoFillBackground(false);
    const Conversation* chat = model_.conversation(conversationID_);
    if (!shape.exists || chat == nullptr) {
        auto* padded = new QVBoxLayout(content);
        padded->setContentsMargins(16, 16, 16, 16);
        emptyState_ = new EmptyStateView(std::nullopt, QStringLiteral("No conversation selected."),
                                         QStringLiteral("Pick a chat to see the settings its turns run under."),
                                         std::nullopt, {}, content);
        padded->addWidget(emptyState_);
        padded->addStretch(1);
        setWidget(content);
        return;
    }
    auto* outer = new QHBoxLayout(content);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* column = new QWidget(content);
    // Past this width the column stops growing and the trailing stretch takes the rest. With
    // content 1000 wide, the margins leave 976, the column gets 720 and 256 stay empty beside it.
    column->setMaximumWidth(maximumContentWidth);
    outer->addWidget(column, 1);
    outer->addStretch(0);
    stack_ = new QVBoxLayout(column);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(12);
    if (shape.running) {
        lockNotice_ = chatSettingsLockNotice(column);
        stack_->addWidget(lockNotice_);
    }
    stack_->addWidget(buildModelCard(shape, *chat, column));
    if (shape.showsDial) {
        const ModelID chatModel = chat->settings.model;
        const Uuid id = conversationID_;
        // The callbacks outlive this call, so they hold the model's address and a copy of the id.
        // They do not hold `chat`, but look the chat up again when they need it.
        ChatModel* model = &model_;
        ReadAheadDepthBinding readAhead{
            [model, id]() -> std::optional<std::int64_t> {
                // Read anew at each call. A chat that is gone gives nullopt, the same answer as a
                // chat with no stored depth.
                const Conversation* current = model->conversation(id);
                return current != nullptr ? current->settings.deterministicReadAheadLayers : std::nullopt;
            },
            [model, id](std::optional<std::int64_t> layers) { model->setDeterministicReadAheadLayers(layers, id); }};
        dial_ = new MemoryDialView(
            *model_.budgetPlan(conversationID_), *model_.catalogEntry(chatModel), MemoryDialRole::conversation,
            MemoryDialPresentation::compact, shape.running, std::move(readAhead),
            [model, id](std::uint64_t budget) {
                // A change that still arrives while a turn runs is dropped.
                if (model->isTurnRunning(id)) return;
                model->updateConversationSettings(budget, id);
            },
            column);
        // A refused budget is shown beside the composer, with its raise, for what would be sent.
        dial_->setShowsRefusalCard(false);
        // A preset goes through its own model call, which receives the preset as well as the
        // budget, and is dropped during a turn like a plain budget change.
        dial_->setOnPreset([model, id](BudgetPlan::Preset preset, std::uint64_t budget) {
            if (model->isTurnRunning(id)) return;
            model->chooseBudgetPreset(preset, budget, id);
        });
        stack_->addWidget(dial_);
    }
    stack_->addWidget(buildGenerationCard(shape, *chat, column));
    stack_->addStretch(1);
    setWidget(content);
}

// Builds either the picker or the menu button, never both, so one of picker_ and menu_ stays null.
// The readiness line comes below in both cases.
QWidget* ConversationSettingsView::buildModelCard(const Shape& shape, const Conversation& chat, QWidget* parent) {
    auto* card = new ChatSettingsCard(CVColor::surface, CVColor::hairline, parent);
    card->setObjectName(QStringLiteral("settings.model-card"));
    auto* stack = chatSettingsCardStack(card, 8);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    row->addWidget(makeEyebrow(QStringLiteral("Model"), CVColor::inkSecondary, card), 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addSpacing(8);
    const auto choices = ModelChoicePresentation::make(shape.choices, chat.settings.model);
    const Uuid id = conversationID_;
    ChatModel* model = &model_;
    if (choices.listed) {
        picker_ = new QComboBox(card);
        // Each item carries the model's raw identifier as its data. Choosing and selecting both go
        // by that data, so two models with the same display name stay apart. The entry's modelID
        // is dereferenced untested and must be set.
        for (const auto& entry : choices.entries)
            picker_->addItem(QString::fromStdString(entry.displayName),
                             QString::fromStdString(entry.modelID->rawValue));
        picker_->setMaximumWidth(settingsModelControlWidth);
        picker_->setEnabled(!shape.running);
        CVAccessibility::setLabel(picker_, QStringLiteral("model for this chat"));
        // `activated` only: a refresh's selection also emits `currentIndexChanged`.
        connect(picker_, &QComboBox::activated, this, [this, model, id](int index) {
            // The identifier is read from the item before setModel() runs, since a new model
            // changes the Shape and can put another combo box into picker_.
            model->setModel(ModelID{picker_->itemData(index).toString().toStdString()}, id);
            // A refused choice shows the stored model again.
            if (const Conversation* current = model->conversation(id)) refreshValues(*current);
        });
        row->addWidget(picker_);
    } else {
        menu_ = new QPushButton(choices.menuTitle, card);
        auto* items = new QMenu(menu_);
        for (const auto& entry : choices.entries) {
            // Copied out because the menu action is triggered long after `choices` is gone.
            const ModelID choice = *entry.modelID;
            // A menu item's "&" marks a shortcut letter; a model's name is shown as it stands.
            QString title = QString::fromStdString(entry.displayName);
            // A name such as "A&B" becomes "A&&B" here and is drawn as "A&B" again.
            title.replace(QLatin1Char('&'), QStringLiteral("&&"));
            items->addAction(title, this, [model, id, choice] { model->setModel(choice, id); });
        }
        menu_->setMenu(items);
        menu_->setMaximumWidth(settingsModelControlWidth);
        menu_->setEnabled(!shape.running && choices.menuEnabled);
        CVAccessibility::setLabel(menu_, QStringLiteral("model for this chat"));
        row->addWidget(menu_);
    }
    stack->addLayout(row);
    // refreshValues() does not touch this line; it stays current because the availability is part
    // of the Shape and a change of it rebuilds the panel.
    readiness_ = chatSettingsReadinessLine(ReadinessPresentation::make(shape.availability), card);
    stack->addWidget(readiness_);
    return card;
}

// The response limit is always there; thinking and the expert knobs each bring their own divider.
// A chat with both counts 2 dividers, one with neither counts 0.
QWidget* ConversationSettingsView::buildGenerationCard(const Shape& shape, const Conversation& chat, QWidget* parent) {
    auto* card = new ChatSettingsCard(CVColor::surface, CVColor::hairline, parent);
    card->setObjectName(QStringLiteral("settings.generation-card"));
    auto* stack = chatSettingsCardStack(card, 12);
    const Uuid id = conversationID_;
    ChatModel* model = &model_;
    // A ceiling below 2 sets the same flag as a running turn: at 1 it is true even for an idle
    // chat, at 2 it follows shape.running. The ceiling is not in the Shape, so refreshValues()
    // works it out again.
    const std::int64_t ceiling = model_.responseTokenCeiling(id);
    responseLimit_ = new ResponseLimitControl(
        chat.settings.maximumNewTokens, ceiling, ceiling < 2 || shape.running,
        [model, id](std::int64_t tokens) { model->setMaximumNewTokens(tokens, id); }, card);
    stack->addWidget(responseLimit_);
    // The model is part of the Shape, so switching the chat to or from this model rebuilds the
    // card and adds or removes the control.
    if (chat.settings.model == ModelID::qwen4_35bA3b) {
        stack->addWidget(new CVHairline(card));
        ++generationDividers_;
        thinking_ = new ThinkingControl(
            ThinkingControl::isOn(chat.settings.reasoningEffort), shape.running,
            [model, id](bool on) { model->setThinking(on, id); }, card);
        stack->addWidget(thinking_);
    }
    if (!shape.knobs.empty()) {
        stack->addWidget(new CVHairline(card));
        ++generationDividers_;
        expertStack_ = new QWidget(card);
        expertStack_->setObjectName(QStringLiteral("settings.expert-knobs"));
        auto* rows = new QVBoxLayout(expertStack_);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(12);
        for (const auto& name : shape.knobs) {
            // Any name other than the read-ahead knob's is treated as pool slots. The stored
            // value, the setter below and refreshValues() make the same choice and must stay in
            // step when a knob is added.
            const bool readAhead = name == ExpertKnob::readAhead().name;
            const ExpertKnob& knob = readAhead ? ExpertKnob::readAhead() : ExpertKnob::poolSlots();
            const auto stored = readAhead ? chat.settings.expertReadAhead : chat.settings.expertPoolSlots;
            auto* row = new ExpertKnobRow(
                knob, stored,
                [model, id, readAhead](std::optional<std::int64_t> value) {
                    if (readAhead)
                        model->setExpertReadAhead(value, id);
                    else
                        model->setExpertPoolSlots(value, id);
                },
                expertStack_);
            rows->addWidget(row);
            expertRows_.push_back(row);
        }
        // The rows are not told about a running turn; disabling their container covers them all. A
        // turn's start or end changes the Shape, so this is set anew each time.
        expertStack_->setEnabled(!shape.running);
        stack->addWidget(expertStack_);
    }
    return card;
}

// Runs after each refresh and also after a choice in the picker, where it puts the stored model
// back if the choice was not taken.
void ConversationSettingsView::refreshValues(const Conversation& chat) {
    const bool running = model_.isTurnRunning(conversationID_);
    if (picker_ != nullptr) {
        const QSignalBlocker quiet(picker_);
        // findData() gives -1 for a model that is not among the items, and the picker then shows
        // no selection.
        picker_->setCurrentIndex(picker_->findData(QString::fromStdString(chat.settings.model.rawValue)));
    }
    if (dial_ != nullptr) {
        // An equal plan is not set again, so a change elsewhere in the chat leaves the dial's plan
        // alone.
        if (const auto plan = model_.budgetPlan(conversationID_); plan && !(*plan == dial_->plan()))
            dial_->setPlan(*plan);
        dial_->setReadOnly(running);
        dial_->refreshReadAhead();
    }
    if (responseLimit_ != nullptr) {
        const std::int64_t ceiling = model_.responseTokenCeiling(conversationID_);
        responseLimit_->refresh(chat.settings.maximumNewTokens, ceiling, ceiling < 2 || running);
    }
    if (thinking_ != nullptr) thinking_->refresh(ThinkingControl::isOn(chat.settings.reasoningEffort), running);
    for (auto* row : expertRows_) {
        // A row is recognised by its object name, which has to equal the knob's name for the right
        // stored value to reach it.
        const bool readAhead = row->objectName().toStdString() == ExpertKnob::readAhead().name;
        row->refresh(readAhead ? chat.settings.expertReadAhead : chat.settings.expertPoolSlots);
    }
}

std::vector<QWidget*> ConversationSettingsView::contentOrder() const {
    std::vector<QWidget*> out;
    if (stack_ == nullptr || widget() == nullptr || emptyState_ != nullptr) return out;
    // The stretch at the end has no widget and is skipped. A running chat with a dial gives four
    // entries: notice, model card, dial, generation card.
    for (int i = 0; i < stack_->count(); ++i)
        if (QWidget* child = stack_->itemAt(i)->widget()) out.push_back(child);
    return out;
}

}  // namespace corvane
