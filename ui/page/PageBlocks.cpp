/*
 * Builds page pieces by composing child widgets in their constructors; apart from the progress
 * bar's fraction, their content is fixed from then on. The product header and the transfer block
 * make each arrangement twice, one wide and one narrow, and hand both to a CVFirstFit that shows
 * whichever suits the width. Optional parts that are absent get no widget, so they leave no gap.
 * Text for assistive technology is set beside the visible text, and purely decorative parts are
 * hidden from it.
 */
#include "ui/page/PageBlocks.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageLayouts.hpp"

namespace corvane {

// The separator brings its own space: 24 px above the line, then its 4 px bottom margin plus the
// stack's 12 px spacing, so 16 px between the line and the title. Without it the section starts
// flush at the top. A null content leaves just the heading.
CVPageSection::CVPageSection(std::optional<QString> title, bool showsSeparator, QWidget* content, QWidget* parent)
    : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, showsSeparator ? 24 : 0, 0, 0);
    stack->setSpacing(12);
    if (showsSeparator) {
        auto* separator = new QWidget(this);
        auto* separatorLayout = new QVBoxLayout(separator);
        separatorLayout->setContentsMargins(0, 0, 0, 4);
        separatorLayout->addWidget(new CVHairline(separator));
        stack->addWidget(separator);
    }
    if (title) {
        auto* heading = new CVText(*title, CVType::pageSectionTitle(), CVColor::ink, this);
        CVAccessibility::setHeading(heading);
        stack->addWidget(heading);
    }
    if (content != nullptr) stack->addWidget(content);
}

CVProductTile::CVProductTile(int size, QWidget* content, QWidget* parent) : QWidget(parent) {
    setFixedSize(size, size);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content != nullptr) layout->addWidget(content, 0, Qt::AlignCenter);
    // The tile counts as decoration, so assistive technology skips it and a name has to come from
    // the text beside it.
    CVAccessibility::hide(this);
}

void CVProductTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCardBackground(painter, QRectF(rect()), CVColor::surfaceRaised.resolved(this),
                        CVColor::hairline.resolved(this), CVRadius::tile);
}

namespace {

// Returns a block without a parent; the caller has to put it into a layout, which then takes
// ownership. The title is marked as a heading, and each arrangement gets a block of its own.
QWidget* productTextBlock(const QString& title, const std::optional<QString>& subtitle,
                          const std::optional<std::pair<CVPageStatusTone, QString>>& status) {
    auto* block = new QWidget();
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    QFont titleFont = CVType::pageTitle();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
    auto* heading = (new CVText(title, titleFont, CVColor::ink, block))->wrapping();
    CVAccessibility::setHeading(heading);
    stack->addWidget(heading);
    if (subtitle)
        stack->addWidget((new CVText(*subtitle, CVType::pageSubtitle(), CVColor::inkSecondary, block))->wrapping());
    if (status) {
        auto* line = new CVStatusLine(status->first, status->second, block);
        // Adds to the stack's 4 px spacing, so the status sits 8 px below the text above it.
        line->setContentsMargins(0, 4, 0, 0);
        stack->addWidget(line);
    }
    return block;
}

// Gives each view to the owner while the row itself still belongs to no widget, so the caller must
// add the returned row to a layout of that same owner. Entries must not be null; an empty vector
// gives an empty row.
QHBoxLayout* rowOf(const std::vector<QWidget*>& views, int spacing, QWidget* owner) {
    auto* row = new QHBoxLayout();
    row->setSpacing(spacing);
    for (auto* view : views) {
        view->setParent(owner);
        row->addWidget(view, 0, Qt::AlignVCenter);
    }
    return row;
}

}  // namespace

// A widget has one parent, so logo and actions must return new widgets on each call; handing back
// the same one would move it out of the wide arrangement into the narrow one. Anything that later
// alters an action has to reach both copies.
CVProductHeader::CVProductHeader(const QString& title, std::optional<QString> subtitle,
                                 std::optional<std::pair<CVPageStatusTone, QString>> status,
                                 const std::function<QWidget*()>& logo,
                                 const std::function<std::vector<QWidget*>()>& actions, QWidget* parent)
    : QWidget(parent) {
    auto* wide = new QWidget();
    auto* wideRow = new QHBoxLayout(wide);
    wideRow->setContentsMargins(0, 0, 0, 0);
    wideRow->setSpacing(16);
    wideRow->addWidget(logo(), 0, Qt::AlignTop);
    wideRow->addWidget(productTextBlock(title, subtitle, status), 0, Qt::AlignTop);
    wideRow->addStretch(1);
    wideRow->addLayout(rowOf(actions(), 8, wide));
    auto* narrow = new QWidget();
    auto* narrowStack = new QVBoxLayout(narrow);
    narrowStack->setContentsMargins(0, 0, 0, 0);
    narrowStack->setSpacing(16);
    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(logo(), 0, Qt::AlignTop);
    // The stretch of 1 gives the text all the width the logo leaves, so long titles wrap here. In
    // the wide row an empty stretch takes the spare width instead and pushes the actions to the
    // right edge.
    top->addWidget(productTextBlock(title, subtitle, status), 1, Qt::AlignTop);
    narrowStack->addLayout(top);
    auto* narrowActions = rowOf(actions(), 8, narrow);
    narrowActions->addStretch(1);
    narrowStack->addLayout(narrowActions);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CVFirstFit(wide, narrow, this));
}

CVProgressBar::CVProgressBar(double fraction, int height, QWidget* parent) : QWidget(parent), fraction_(fraction) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    CVAccessibility::setLabel(this, QStringLiteral("progress"));
    CVAccessibility::setValue(this, spokenValue(fraction));
}

double CVProgressBar::clamped(double fraction) {
    // NaN has to be caught first: every comparison with it is false, so std::clamp would hand it
    // straight back. Otherwise 1.3 becomes 1 and -0.2 becomes 0.
    if (std::isnan(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

QString CVProgressBar::spokenValue(double fraction) {
    return QString::fromStdString(CVFormat::percent(clamped(fraction), 0));
}

// Keeps the fraction as given, because painting and the spoken value each clamp it when they read
// it. The spoken value is refreshed here, since a repaint alone would leave it stale.
void CVProgressBar::setFraction(double fraction) {
    fraction_ = fraction;
    CVAccessibility::setValue(this, spokenValue(fraction));
    update();
}

void CVProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bar(rect());
    painter.fillPath(roundedPath(bar, bar.height() / 2), CVColor::hairline.resolved(this));
    const double shown = clamped(fraction_);
    // The track is already painted, so at 0 (or NaN) it stays bare. A 200 px bar at 0.25 gets a 50
    // px fill with the same corner radius as the track.
    if (shown > 0) {
        painter.fillPath(roundedPath(QRectF(bar.x(), bar.y(), bar.width() * shown, bar.height()), bar.height() / 2),
                         CVColor::interactive.resolved(this));
    }
}

// The path is shortened in the middle, which keeps its start and its last component in view for as
// long as possible. The full path goes into the accessibility value, so shortening loses nothing
// there.
CVPathLabel::CVPathLabel(const QString& path, const QString& systemImage, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* symbol = new CVSymbolView(systemImage.toStdString(), 12, CVColor::inkTertiary, this);
    CVAccessibility::hide(symbol);
    row->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* text = new CVElidedText(path, CVType::pagePath(), CVColor::inkSecondary, Qt::ElideMiddle, this);
    text->setObjectName(QStringLiteral("path.text"));
    row->addWidget(text, 1);
    CVAccessibility::setLabel(this, QStringLiteral("location"));
    CVAccessibility::setValue(this, path);
}

QString CVTransferBlock::accessibilityValue(const CVTransferFields& fields) {
    if (fields.accessibilitySummary) return *fields.accessibilitySummary;
    QStringList parts;
    // Walks pointers to the optionals, so none is copied, and the order here is the spoken order.
    // With a headline "A" and a sentence "B" and nothing between, the result is "A, B". The
    // fraction and path are not part of it.
    for (const auto* part : {&fields.headline, &fields.headlineDetail, &fields.meta, &fields.sentence})
        if (*part) parts << **part;
    return parts.join(QStringLiteral(", "));
}

// Stacks up to four parts from top to bottom: figures, progress bar, sentence, then location with
// links. The links builder runs twice and must return new widgets each time. The two lambdas
// capture by reference, which holds because they are called only within this constructor.
CVTransferBlock::CVTransferBlock(CVTransferFields fields, const std::function<std::vector<QWidget*>()>& links,
                                 QWidget* parent)
    : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    auto headlineGroup = [&](QWidget* owner) -> QWidget* {
        // Null tells both callers to skip the group. The headline's detail lives inside it, so it
        // is drawn only beside a headline.
        if (!fields.headline) return nullptr;
        auto* group = new QWidget(owner);
        auto* row = new QHBoxLayout(group);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(new CVText(*fields.headline, CVType::pageHeadlineFigure(), CVColor::ink, group), 0,
                       Qt::AlignBaseline);
        if (fields.headlineDetail) {
            row->addWidget(new CVText(*fields.headlineDetail, CVType::pageDetailFigure(), CVColor::inkSecondary, group),
                           0, Qt::AlignBaseline);
        }
        return group;
    };
    auto metaText = [&](QWidget* owner) -> QWidget* {
        if (!fields.meta) return nullptr;
        return (new CVText(*fields.meta, CVType::pageFigure(), CVColor::inkSecondary, owner))->wrapping();
    };
    if (fields.headline || fields.meta) {
        auto* wide = new QWidget();
        auto* wideRow = new QHBoxLayout(wide);
        wideRow->setContentsMargins(0, 0, 0, 0);
        wideRow->setSpacing(16);
        if (auto* group = headlineGroup(wide)) wideRow->addWidget(group, 0, Qt::AlignBottom);
        // The stretch stays even when there is no headline, so meta text on its own still sits at
        // the right edge of the wide row.
        wideRow->addStretch(1);
        if (auto* meta = metaText(wide)) wideRow->addWidget(meta, 0, Qt::AlignBottom);
        auto* narrow = new QWidget();
        auto* narrowStack = new QVBoxLayout(narrow);
        narrowStack->setContentsMargins(0, 0, 0, 0);
        narrowStack->setSpacing(4);
        if (auto* group = headlineGroup(narrow)) narrowStack->addWidget(group);
        if (auto* meta = metaText(narrow)) narrowStack->addWidget(meta);
        stack->addWidget(new CVFirstFit(wide, narrow, this));
    }
    if (fields.fraction) stack->addWidget(new CVProgressBar(*fields.fraction, 5, this));
    if (fields.sentence)
        stack->addWidget((new CVText(*fields.sentence, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping());
    auto* wide = new QWidget();
    auto* wideRow = new QHBoxLayout(wide);
    wideRow->setContentsMargins(0, 0, 0, 0);
    wideRow->setSpacing(16);
    if (fields.path) wideRow->addWidget(new CVPathLabel(*fields.path, QStringLiteral("folder"), wide));
    wideRow->addStretch(1);
    wideRow->addLayout(rowOf(links(), 16, wide));
    auto* narrow = new QWidget();
    auto* narrowStack = new QVBoxLayout(narrow);
    narrowStack->setContentsMargins(0, 0, 0, 0);
    narrowStack->setSpacing(8);
    if (fields.path) narrowStack->addWidget(new CVPathLabel(*fields.path, QStringLiteral("folder"), narrow));
    auto* narrowLinks = rowOf(links(), 16, narrow);
    narrowLinks->addStretch(1);
    narrowStack->addLayout(narrowLinks);
    // Added even when there is no path and no links, unlike the figures above, which need a
    // headline or meta text.
    stack->addWidget(new CVFirstFit(wide, narrow, this));
    CVAccessibility::setLabel(this, QStringLiteral("transfer"));
    CVAccessibility::setValue(this, accessibilityValue(fields));
}

// Only the note takes noteColor; title and subtitle have fixed colors. A null mark is left out,
// and the texts then start at the left edge and take the full width.
CVRowIdentity::CVRowIdentity(const QString& title, std::optional<QString> subtitle, std::optional<QString> note,
                             CVDynamicColor noteColor, QWidget* mark, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    if (mark != nullptr) row->addWidget(mark, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    texts->addWidget((new CVText(title, CVType::headline(), CVColor::ink, this))->wrapping());
    if (subtitle)
        texts->addWidget((new CVText(*subtitle, CVType::pageBody(), CVColor::inkSecondary, this))->wrapping());
    if (note) texts->addWidget((new CVText(*note, CVType::pageBody(), noteColor, this))->wrapping());
    row->addLayout(texts, 1);
}

// Provenance picks the look: italic for declared, full ink for measured, and the plain figure font
// in secondary ink for the rest. The spoken wording is set separately because it is worded apart
// from the shown text.
CVRowQuantity::CVRowQuantity(const QString& text, ValueProvenance provenance, QWidget* parent)
    : CVText(ValueTextWording::shownText(text, provenance),
             provenance == ValueProvenance::declared ? CVType::footnoteItalic() : CVType::pageFigure(),
             provenance == ValueProvenance::measured ? CVColor::ink : CVColor::inkSecondary, parent) {
    CVAccessibility::setLabel(this, ValueTextWording::spokenText(text, provenance));
}

CVDisclosureChevron::CVDisclosureChevron(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new CVSymbolView("chevron.right", 12, CVColor::inkTertiary, this));
    CVAccessibility::hide(this);
}

}  // namespace corvane
