/*
 * Builds and paints the row of preset buttons and the notes beneath it. A plan enters through
 * setPlan, is turned into items by budgetPresetItems, and each item goes to the button and note at
 * the same index. A click travels the other way: it hands the button's current item to the commit
 * callback and changes nothing here, so the selection moves when the owner calls setPlan with the
 * new plan.
 */
#include "ui/budget/BudgetPresetsSection.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

namespace {

constexpr int presetPaddingX = 8;
constexpr int presetPaddingY = 4;
constexpr int presetCheckSize = 10;

QFont presetTitleFont(bool selected) {
    QFont font = CVType::footnote();
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    return font;
}

// The text elided to `width`, after first shrinking the font to `minimumScale` of its size.
void presetDrawLine(QPainter& painter, QFont font, double minimumScale, const QString& text, const QRectF& rect,
                    const QColor& color) {
    QFontMetricsF metrics(font);
    const double natural = metrics.horizontalAdvance(text);
    // Text that fits keeps its size. Text 100 wide in a 90 wide rect is scaled by 0.9; in a 50
    // wide rect with a minimum scale of 0.8 it stops at 0.8 and the rest is elided.
    if (natural > rect.width() && natural > 0) {
        const double scale = std::max(minimumScale, rect.width() / natural);
        // Truncation makes the font slightly smaller rather than larger than the scale asks (11 px
        // at 0.9 gives 9 px), and the floor of 1 is there because QFont does not accept a pixel
        // size of 0.
        font.setPixelSize(std::max(1, static_cast<int>(font.pixelSize() * scale)));
        // Eliding has to measure with the shrunk font; the old metrics would cut off text that now
        // fits.
        metrics = QFontMetricsF(font);
    }
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, Qt::ElideRight, rect.width()));
}

}  // namespace

BudgetPresetButton::BudgetPresetButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::TabFocus);
    CVAccessibility::setIdentifier(this, QStringLiteral("budget-preset"));
}

void BudgetPresetButton::setItem(const BudgetPresetItem& item) {
    // An empty button text means no titled item has been applied yet, so the first call goes
    // through even if the item equals the default one.
    if (item == item_ && !text().isEmpty()) return;
    item_ = item;
    setText(item_.title);
    setEnabled(item_.enabled);
    setToolTip(item_.help);
    CVAccessibility::setLabel(this, item_.title + QStringLiteral(", ") + item_.budgetText);
    CVAccessibility::setHint(this, item_.hint);
    CVAccessibility::setValue(this, item_.accessibilityValue);
    update();
}

QSize BudgetPresetButton::sizeHint() const {
    // Mirrors the layout in paintEvent: padding, title line, a gap of 1, figure line, padding.
    // Change both together or the figure will be clipped or sit off centre.
    const int height = presetPaddingY * 2 + QFontMetrics(CVType::footnote()).height() + 1 +
                       QFontMetrics(CVType::figureSmall()).height();
    return {80, height};
}

QSize BudgetPresetButton::minimumSizeHint() const { return {40, sizeHint().height()}; }

void BudgetPresetButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const CVAppearance appearance = appearanceOf(this);
    // The opacity stays on the painter, so it dims the card, both lines and the check mark alike.
    if (!isEnabled()) painter.setOpacity(0.4);
    const QRectF bounds(rect());
    const QColor fill =
        (item_.selected ? CVColor::accent.withOpacity(0.12) : CVColor::surfaceRaised).resolved(appearance);
    paintCardBackground(painter, bounds, fill, CVColor::hairline.resolved(appearance), CVRadius::card);
    const double checkRoom = item_.selected ? presetCheckSize + 4 : 0;
    // The check mark takes its size plus a gap of 4 from the text. A selected button 100 wide
    // leaves 100 - 16 - 14 = 70, so the text ends at 78 and the mark starts at 82. The clamp keeps
    // a very narrow button from producing a negative width.
    const double textWidth = std::max(0.0, bounds.width() - 2 * presetPaddingX - checkRoom);
    const double titleHeight = QFontMetricsF(CVType::footnote()).height();
    const double figureHeight = QFontMetricsF(CVType::figureSmall()).height();
    presetDrawLine(painter, presetTitleFont(item_.selected), 0.8, item_.title,
                   QRectF(presetPaddingX, presetPaddingY, textWidth, titleHeight), CVColor::ink.resolved(appearance));
    presetDrawLine(painter, CVType::figureSmall(), 0.75, item_.budgetText,
                   QRectF(presetPaddingX, presetPaddingY + titleHeight + 1, textWidth, figureHeight),
                   CVColor::inkTertiary.resolved(appearance));
    if (item_.selected) {
        const QRectF check(bounds.width() - presetPaddingX - presetCheckSize, (bounds.height() - presetCheckSize) / 2,
                           presetCheckSize, presetCheckSize);
        CVSymbols::paint(painter, "checkmark", check, CVColor::accent.resolved(appearance));
    }
}

BudgetPresetsSection::BudgetPresetsSection(MemoryDialPresentation presentation, Commit commit, QWidget* parent)
    : QWidget(parent), commit_(std::move(commit)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(CVSpace::s);
    auto* label = makeEyebrow(QStringLiteral("Presets"), CVColor::inkTertiary, this);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(CVSpace::s);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
        buttons_[i] = new BudgetPresetButton(this);
        // Captures the index and looks the item up at click time, so the budget committed is the
        // one from the latest setPlan.
        QObject::connect(buttons_[i], &QAbstractButton::clicked, this, [this, i] {
            const BudgetPresetItem& item = buttons_[i]->item();
            if (commit_ && item.enabled) commit_(item.preset, item.budgetBytes);
        });
        // Equal stretch factors share the row's width evenly, whatever the titles' lengths.
        row->addWidget(buttons_[i], 1);
    }
    if (presentation == MemoryDialPresentation::compact) {
        auto* line = new QHBoxLayout();
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(CVSpace::s);
        label->setFixedWidth(60);
        line->addWidget(label, 0, Qt::AlignVCenter | Qt::AlignLeft);
        line->addLayout(row, 1);
        layout->addLayout(line);
    } else {
        layout->addWidget(label);
        layout->addLayout(row);
    }
    // The notes go in last, so they lie below the buttons in both presentations; while hidden they
    // take no room in the layout.
    for (auto& note : notes_) {
        note = (new CVText(QString(), CVType::figureSmall(), CVColor::inkTertiary, this))->wrapping();
        note->hide();
        layout->addWidget(note);
    }
}

void BudgetPresetsSection::setPlan(const BudgetPlan& plan, bool readOnly) {
    const auto items = budgetPresetItems(plan, readOnly);
    for (std::size_t i = 0; i < buttons_.size() && i < items.size(); ++i) {
        buttons_[i]->setItem(items[i]);
        notes_[i]->setVisible(items[i].note.has_value());
        // A preset back under the ceiling has no note: its label is hidden and keeps its old text,
        // which is replaced when a different note arrives.
        if (items[i].note && notes_[i]->text() != *items[i].note) notes_[i]->setText(*items[i].note);
    }
}

}  // namespace corvane
