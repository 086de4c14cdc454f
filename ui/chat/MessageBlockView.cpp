/*
 * Shows one chat message and keeps its widgets in step with the stored copy of that message. The
 * constructor and setMessage() both go through rebuild(), which throws away the content widget and
 * makes a new one, adding telemetry and failure sections where the message has them. The two
 * disclosure flags live outside that content, so new widgets are created in the state the old ones
 * had. The toggles change existing widgets in place and do not rebuild. Pointers to optional parts
 * are null while the part is absent, and the toggles and accessors rely on that.
 */
#include "ui/chat/MessageBlockView.hpp"

#include <QHBoxLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/chat/ChatAnswerText.hpp"
#include "ui/chat/ChatButtons.hpp"
#include "ui/chat/ChatSurfaces.hpp"
#include "ui/chat/ChatSymbol.hpp"
#include "ui/chat/ChatTexts.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/instruments/PhaseSplitBar.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/FlowLayout.hpp"
#include "ui/kit/StatusChip.hpp"

namespace corvane {

namespace {

// The phase summaries a reply's split shows: prefill first, then the decode aggregate.
std::vector<RunPhaseSummary> messagePhaseList(const MessageTelemetry& telemetry) {
    // Holds zero, one or two entries; an empty list makes addTelemetry() leave out the disclosure
    // altogether.
    std::vector<RunPhaseSummary> list;
    if (telemetry.prefillPhase) list.push_back(*telemetry.prefillPhase);
    if (telemetry.decodePhaseAggregate) list.push_back(*telemetry.decodePhaseAggregate);
    return list;
}

QString messageQ(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

MessageBlockView::MessageBlockView(const Message& message, const std::string& modelName, MessageBlockActions actions,
                                   QWidget* parent)
    : QWidget(parent), message_(message), modelName_(modelName), actions_(std::move(actions)) {
    // The row has to be installed before rebuild(), which fetches it back through layout().
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CVSpace::l);
    rebuild();
}

void MessageBlockView::setMessage(const Message& message, const std::string& modelName, MessageBlockActions actions) {
    actions_ = std::move(actions);
    // An unchanged message keeps its widgets, so a repeated update does not lose a text selection
    // or cause a new layout.
    if (message == message_ && modelName == modelName_) return;
    message_ = message;
    modelName_ = modelName;
    rebuild();
}

void MessageBlockView::rebuild() {
    // The cast holds because the constructor installs a QHBoxLayout. Taking the items out frees
    // only the spacers and the layout's wrapper around the content; the content widget itself is
    // deleted separately below.
    auto* row = static_cast<QHBoxLayout*>(layout());
    while (QLayoutItem* item = row->takeAt(0)) delete item;
    // Takes all child widgets of the content with it. On the first call the pointer is null and
    // the delete does nothing.
    delete content_;
    // These pointed into the content just deleted. They are cleared here because the sections that
    // set them again are added only for some messages, and a leftover pointer would pass the null
    // checks in the toggles.
    detailsButton_ = phaseButton_ = nullptr;
    detailsChevron_ = phaseChevron_ = nullptr;
    headline_ = nullptr;
    headlineSymbol_ = nullptr;
    errorText_ = phaseSplit_ = nullptr;
    recoveryButtons_.clear();

    const bool isUser = message_.role == Message::Role::user;
    content_ = isUser ? new ChatBubble(this) : new QWidget(this);
    content_->setMaximumWidth(columnMaximumWidth);
    auto* column = new QVBoxLayout(content_);
    column->setSpacing(CVSpace::s);
    if (isUser) {
        column->setContentsMargins(CVSpace::l, CVSpace::m, CVSpace::l, CVSpace::m);
    } else {
        column->setContentsMargins(0, 0, 0, 0);
    }

    // A message without text gets no text widget, so a failed reply may consist of its failure
    // section alone.
    if (!message_.text.empty()) {
        if (isUser) {
            auto* text = (new CVText(messageQ(message_.text), CVType::body(), CVColor::ink, content_))->wrapping();
            text->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(text);
        } else {
            auto* text = new ChatAnswerText(content_);
            text->setReply(message_.text);
            column->addWidget(text);
        }
    }
    // The two sections are independent: a reply with both telemetry and an error shows its facts
    // first and the failure below them.
    if (message_.telemetry) addTelemetry(column);
    if (message_.namedError) addFailureSection(column);

    // For a prompt the stretch takes up the slack and pushes the bubble to the trailing side. A
    // reply instead takes the stretch itself, growing up to the column's maximum width, and the
    // fixed gap moves to the other side.
    if (isUser) {
        row->addSpacing(oppositeEdgeGap);
        row->addStretch(1);
        row->addWidget(content_, 0, Qt::AlignTop);
        content_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    } else {
        row->addWidget(content_, 1, Qt::AlignTop);
        row->addSpacing(oppositeEdgeGap);
    }

    // The label and value sit on this view, which outlives the content, so they must be set again
    // on each rebuild or they would describe the previous message.
    CVAccessibility::setLabel(this, messageQ(messageAccessibilityLabel(message_, modelName_)));
    CVAccessibility::setValue(this, messageQ(messageSpokenValue(message_)));
}

// Requires message_.telemetry to be set; rebuild() checks it before calling.
void MessageBlockView::addTelemetry(QVBoxLayout* column) {
    const MessageTelemetry& telemetry = *message_.telemetry;
    auto* facts = new QWidget(content_);
    auto* flow = new FlowLayout(CVSpace::m, CVSpace::xs, facts);
    flow->setContentsMargins(0, 0, 0, 0);
    for (const auto& fact : telemetry.stripSegments()) {
        auto* text = new CVText(messageQ(fact), CVType::figureSmall(), CVColor::inkSecondary, facts);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        flow->addWidget(text);
    }
    if (!telemetry.budgetRespected) {
        flow->addWidget(new StatusChip(QStringLiteral("budget exceeded"), StatusChipTone::refuse, std::nullopt, facts));
    }
    // The short hex stands alone among the reply's facts; what it is, and the whole of it, are
    // said on hover and to assistive technology.
    if (telemetry.logitsDigest) {
        auto* digest = new DigestLabel(messageQ(*telemetry.logitsDigest), std::nullopt, false, facts);
        CVAccessibility::setLabel(digest, QStringLiteral("logits digest"));
        digest->setToolTip(QStringLiteral("SHA-256 of this reply's logits: ") + messageQ(*telemetry.logitsDigest));
        flow->addWidget(digest);
    }
    column->addWidget(facts);

    const auto phases = messagePhaseList(telemetry);
    // phaseButton_ and phaseSplit_ stay null here, which makes togglePhaseSplit() do nothing and
    // phaseSplitBarCount() return 0.
    if (phases.empty()) return;
    auto* button = new QToolButton(content_);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    auto* buttonRow = new QHBoxLayout(button);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(CVSpace::xs);
    // The chevron, the hint and the panel's visibility are all taken from the flag, so a split
    // that was open before a rebuild is open again after it.
    phaseChevron_ =
        new ChatSymbol(showsPhaseSplit_ ? "chevron.down" : "chevron.right", 10, CVColor::inkSecondary, button);
    buttonRow->addWidget(phaseChevron_);
    auto* caption =
        new CVText(QStringLiteral("Where the time went"), CVType::figureSmall(), CVColor::inkSecondary, button);
    // Lets the mouse through to the button, which the caption covers.
    caption->setAttribute(Qt::WA_TransparentForMouseEvents);
    buttonRow->addWidget(caption);
    // A tool button works out its size from its own text and icon, both unset here, so the room
    // for the inner row has to be given explicitly.
    button->setMinimumSize(buttonRow->sizeHint());
    CVAccessibility::setLabel(button, QStringLiteral("where the time went"));
    CVAccessibility::setHint(button,
                             showsPhaseSplit_ ? QStringLiteral("hides the split") : QStringLiteral("shows the split"));
    QObject::connect(button, &QToolButton::clicked, this, [this] { togglePhaseSplit(); });
    phaseButton_ = button;
    column->addWidget(button, 0, Qt::AlignLeft);

    auto* panel = new ChatCardPanel(CVColor::surface, CVRadius::card, content_);
    panel->setMaximumWidth(420);
    auto* bars = new QVBoxLayout(panel);
    bars->setContentsMargins(CVSpace::m, CVSpace::m, CVSpace::m, CVSpace::m);
    bars->setSpacing(CVSpace::m);
    // Bars must remain the only items in this layout, because phaseSplitBarCount() counts its
    // items.
    for (const auto& summary : phases) bars->addWidget(new PhaseSplitBar(summary, 4, panel));
    panel->setVisible(showsPhaseSplit_);
    phaseSplit_ = panel;
    column->addWidget(panel);
}

// Requires message_.namedError to be set; rebuild() checks it before calling. The error string
// picks the symbol and headline, and is also shown unchanged in the details.
void MessageBlockView::addFailureSection(QVBoxLayout* column) {
    const std::string& error = *message_.namedError;
    auto* header = new QHBoxLayout();
    header->setSpacing(CVSpace::s);
    headlineSymbol_ = new ChatSymbol(replyFailureSymbol(error), 12, CVColor::warning, content_);
    header->addWidget(headlineSymbol_, 0, Qt::AlignVCenter);
    headline_ = (new CVText(messageQ(replyFailureHeadline(error, message_.failure, replyStreamed(message_))),
                            CVType::footnote(), CVColor::warning, content_))
                    ->wrapping();
    header->addWidget(headline_, 1, Qt::AlignVCenter);
    auto* details = new QToolButton(content_);
    details->setAutoRaise(true);
    details->setMinimumSize(44, 44);
    auto* detailsLayout = new QHBoxLayout(details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsChevron_ = new ChatSymbol("chevron.right", 12, CVColor::inkSecondary, details);
    detailsChevron_->setRotation(showsErrorDetails_ ? 90 : 0);
    detailsLayout->addWidget(detailsChevron_, 0, Qt::AlignCenter);
    QObject::connect(details, &QToolButton::clicked, this, [this] { toggleErrorDetails(); });
    detailsButton_ = details;
    header->addWidget(details, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* raw = (new CVText(messageQ(error), CVType::figureSmall(), CVColor::inkSecondary, content_))->wrapping();
    raw->setTextInteractionFlags(Qt::TextSelectableByMouse);
    raw->setVisible(showsErrorDetails_);
    errorText_ = raw;
    column->addWidget(raw);

    // The list order is the order of the buttons. An empty action means that recovery is not
    // offered, so the caller chooses the buttons by the actions it fills in; with only onRetry
    // set, a single retry button appears.
    const std::vector<std::pair<ReplyRecovery, std::function<void()>>> offered = {
        {ReplyRecovery::retry, actions_.onRetry},
        {ReplyRecovery::verifyModelFiles, actions_.onVerifyModelFiles},
        {ReplyRecovery::reviewModel, actions_.onReviewModel},
        {ReplyRecovery::adjustChatSettings, actions_.onAdjustChatSettings}};
    // Created with the first button, so a failure without any recovery adds no empty row to the
    // column.
    QHBoxLayout* buttons = nullptr;
    for (const auto& [recovery, action] : offered) {
        if (!action) continue;
        if (buttons == nullptr) {
            buttons = new QHBoxLayout();
            buttons->setSpacing(CVSpace::s);
        }
        auto* button = new ChatButton(messageQ(replyRecoveryTitle(recovery)), recovery == ReplyRecovery::retry,
                                      CVColor::accent, content_);
        // The button keeps its own copy of the action, already known to be non-empty, so it can be
        // called without a check.
        QObject::connect(button, &QPushButton::clicked, this, [run = action] { run(); });
        recoveryButtons_.push_back(button);
        buttons->addWidget(button);
    }
    if (buttons != nullptr) {
        buttons->addStretch(1);
        column->addLayout(buttons);
    }
    // Needs errorText_, detailsChevron_ and detailsButton_ in place, and gives the button its
    // first tooltip and spoken label.
    showErrorDetailsState();
}

void MessageBlockView::toggleErrorDetails() {
    // Without a failure section there is nothing to toggle, and the flag keeps its value.
    if (detailsButton_ == nullptr) return;
    showsErrorDetails_ = !showsErrorDetails_;
    showErrorDetailsState();
}

// Dereferences three parts of the failure section without checking them. Both callers make sure
// they exist: addFailureSection() has just created them, and toggleErrorDetails() returns early
// when the button is null.
void MessageBlockView::showErrorDetailsState() {
    errorText_->setVisible(showsErrorDetails_);
    detailsChevron_->setRotation(showsErrorDetails_ ? 90 : 0);
    const QString help =
        showsErrorDetails_ ? QStringLiteral("Hide error information") : QStringLiteral("Show error information");
    detailsButton_->setToolTip(help);
    CVAccessibility::setLabel(detailsButton_, help.toLower());
}

// Updates the parts in place because it runs from the button's own click; a rebuild here would
// delete that button while its signal is still being delivered.
void MessageBlockView::togglePhaseSplit() {
    if (phaseButton_ == nullptr) return;
    showsPhaseSplit_ = !showsPhaseSplit_;
    phaseSplit_->setVisible(showsPhaseSplit_);
    phaseChevron_->setName(showsPhaseSplit_ ? "chevron.down" : "chevron.right");
    CVAccessibility::setHint(phaseButton_,
                             showsPhaseSplit_ ? QStringLiteral("hides the split") : QStringLiteral("shows the split"));
}

QString MessageBlockView::failureHeadline() const { return headline_ == nullptr ? QString() : headline_->text(); }

std::string MessageBlockView::failureSymbol() const {
    return headlineSymbol_ == nullptr ? std::string() : headlineSymbol_->name();
}

// Counts layout items, one per phase summary, so the result is 0, 1 or 2. It does not depend on
// whether the panel is open.
int MessageBlockView::phaseSplitBarCount() const { return phaseSplit_ == nullptr ? 0 : phaseSplit_->layout()->count(); }

}  // namespace corvane
