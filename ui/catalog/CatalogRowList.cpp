/*
 * Flattens model and published values into plain rows, holds them in a list model, and paints them
 * as clickable rows with a mark, text, status and size. setRows replaces the whole list; the
 * delegate then reads rows straight from the model by index, while data() serves tooltips,
 * accessibility and the row identifier. Rows have one fixed height whatever their text, and long
 * text is elided. A click or activation reaches openRow, which passes a copy of the row to
 * onOpen_.
 */
#include "ui/catalog/CatalogRowList.hpp"

#include <QPainter>

#include "ui/catalog/CatalogSymbols.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/model-page/ModelReadiness.hpp"
#include "ui/page/PageStatus.hpp"

namespace corvane {

namespace {

QString catalogRowText(const std::string& text) { return QString::fromStdString(text); }

std::optional<std::string> catalogRowRepoID(const ModelDescriptor& descriptor) {
    const std::string repo = descriptor.sourceRepoID();
    if (repo.empty()) return std::nullopt;
    return repo;
}

}  // namespace

CatalogListRow CatalogListRow::forModelRow(const ModelRowValues& values) {
    const auto& descriptor = values.entry.descriptor;
    CatalogListRow row;
    row.title = catalogRowText(descriptor.displayName);
    if (auto kind = ModelReadinessTexts::kindLabel(descriptor)) row.subtitle = catalogRowText(*kind);
    if (values.note) row.note = catalogRowText(*values.note);
    row.noteIsCaution = values.noteIsCaution();
    row.identity =
        ModelPublisherRecognition::forModel(descriptor.id, descriptor.displayName, catalogRowRepoID(descriptor));
    row.fallbackSymbol = catalogRowText(values.leadingState().fallbackSymbol());
    row.status = values.status();
    row.quantity = values.quantity();
    row.opacity = values.opacity();
    row.identifier = catalogRowText(LocalCatalogTexts::rowIdentifier(descriptor.id));
    row.spokenValue = catalogRowText(values.accessibilityValue());
    row.key = descriptor.id.description();
    return row;
}

CatalogListRow CatalogListRow::forPublishedRow(const PublishedRowValues& values) {
    const auto& published = values.published;
    // note and opacity are not set for a published row, so they keep the struct's defaults.
    CatalogListRow row;
    row.title = catalogRowText(published.displayName);
    if (auto subtitle = values.subtitle()) row.subtitle = catalogRowText(*subtitle);
    row.identity =
        ModelPublisherRecognition::forModel(published.id, published.displayName, published.repository.repoID);
    row.fallbackSymbol = "shippingbox";
    row.status = values.status();
    // Marked as declared, which the delegate draws in italic footnote type. Without a size the
    // quantity stays absent and the row says that details load on open.
    if (auto size = values.declaredSizeText()) row.quantity = ModelRowQuantity{*size, ValueProvenance::declared};
    // The same for all published rows; key is what tells them apart.
    row.identifier = "published-model-row";
    row.spokenValue = catalogRowText(values.accessibilityValue());
    row.key = published.id.description();
    return row;
}

void CatalogListModel::setRows(std::vector<CatalogListRow> rows) {
    // The reset brackets the swap because views must drop their old indexes when the rows behind
    // them change.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

int CatalogListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant CatalogListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return row.title;
        case Qt::AccessibleDescriptionRole:
            return row.spokenValue;
        case Qt::ToolTipRole:
            return QStringLiteral("Opens model details");
        case identifierRole:
            return row.identifier;
        default:
            return {};
    }
}

CatalogRowDelegate::CatalogRowDelegate(const CatalogListModel* model, int horizontalInset, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), inset_(horizontalInset) {}

// Replaces characters one for one, so a carriage return and line feed pair becomes two spaces.
// Left in, a break would start a second line in a rectangle one line high.
QString CatalogRowDelegate::oneLine(const QString& text) {
    QString line = text;
    for (auto& character : line)
        if (character == u'\n' || character == u'\r' || character == u'\t' || character == QChar::LineSeparator ||
            character == QChar::ParagraphSeparator)
            character = u' ';
    return line;
}

QSize CatalogRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height ignores the row's content, which setUniformItemSizes in the view relies on.
    return {std::max(option.rect.width(), minimumWideWidth / 2), rowHeight};
}

void CatalogRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // The row is taken from model_ and not from the index's own model, so the delegate must serve
    // a view showing model_ directly, without a proxy in between.
    if (!index.isValid() || index.row() >= model_->rowCount()) return;
    const auto& row = model_->rows()[static_cast<std::size_t>(index.row())];
    const QWidget* widget = option.widget;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRect bounds = option.rect.adjusted(inset_, 0, -inset_, 0);
    // Hairline along the top edge.
    painter->fillRect(QRect(bounds.left(), bounds.top(), bounds.width(), 1), CVColor::hairline.resolved(widget));
    // The hover fill starts one pixel lower, which leaves the hairline visible.
    if (option.state & QStyle::State_MouseOver)
        painter->fillRect(bounds.adjusted(0, 1, 0, 0), CVColor::track.resolved(widget).lighter(104));
    // Set after the hairline and hover fill, so those keep full strength in a dimmed row.
    painter->setOpacity(row.opacity);

    // The chevron on the far right.
    const int chevron = 12;
    CVSymbols::paint(*painter, "chevron.right",
                     QRectF(bounds.right() - chevron, bounds.center().y() - chevron / 2.0, chevron, chevron),
                     CVColor::inkTertiary.resolved(widget));
    const QRect content = bounds.adjusted(0, 12, -(chevron + 12), -12);
    // A narrow row gives a third of its width to the trailing column in place of the fixed width.
    // With content 300 wide from left 0, and counted as narrow, trailing is 100, the text starts
    // at 44 and textWidth is 299 - 100 - 12 - 44 = 143.
    const bool wide = content.width() >= minimumWideWidth;
    const int trailing = wide ? trailingWidth : std::max(0, content.width() / 3);

    // The mark.
    const int markSize = 32;
    if (row.identity == ModelPublisherIdentity::unknown) {
        // The fallback symbol, drawn as the mark draws it, from the catalog's own symbols.
        const double symbol = ModelPublisherMark::fallbackSymbolSize(markSize);
        CatalogSymbols::paint(
            *painter, row.fallbackSymbol.toStdString(),
            QRectF(content.left() + (markSize - symbol) / 2, content.top() + (markSize - symbol) / 2, symbol, symbol),
            CVColor::inkTertiary.resolved(widget));
    } else {
        // One mark widget per identity and symbol pair, built at its first paint and shared by the
        // rows that need it. The lookup inserts a null pointer for a new pair.
        auto& mark = marks_[{static_cast<int>(row.identity), row.fallbackSymbol}];
        if (!mark)
            mark =
                std::make_unique<ModelPublisherMark>(row.identity, row.fallbackSymbol, CVColor::inkTertiary, markSize);
        mark->resize(markSize, markSize);
        // The mark is built with no parent given, so the view's palette is handed to it at each
        // paint, which also picks up a palette change.
        mark->setPalette(widget != nullptr ? widget->palette() : QPalette());
        painter->save();
        // render() gets a zero offset, so the translation places the mark. The inner save and
        // restore keep it from shifting the text drawn later.
        painter->translate(content.left(), content.top());
        // Leaving out DrawWindowBackground keeps the row's hover fill visible behind the mark.
        mark->render(painter, QPoint(), QRegion(), QWidget::DrawChildren);
        painter->restore();
    }

    // The identity column.
    const int textLeft = content.left() + markSize + 12;
    const int textWidth = std::max(0, content.right() - trailing - 12 - textLeft);
    int y = content.top();
    // Draws one elided line at the shared y and moves y down by the font height plus 4; with a
    // height of 18 the next line starts 22 lower. An optional line that is absent leaves no gap.
    const auto line = [&](const QString& text, const QFont& font, const QColor& color, int left, int width,
                          Qt::Alignment alignment) {
        painter->setFont(font);
        painter->setPen(color);
        const QFontMetrics metrics(font);
        const QString elided = metrics.elidedText(oneLine(text), Qt::ElideRight, width);
        painter->drawText(QRect(left, y, width, metrics.height()), static_cast<int>(alignment | Qt::AlignVCenter),
                          elided);
        y += metrics.height() + 4;
    };
    line(row.title, CVType::headline(), CVColor::ink.resolved(widget), textLeft, textWidth, Qt::AlignLeft);
    if (row.subtitle)
        line(*row.subtitle, CVType::pageBody(), CVColor::inkSecondary.resolved(widget), textLeft, textWidth,
             Qt::AlignLeft);
    if (row.note)
        line(*row.note, CVType::pageBody(),
             (row.noteIsCaution ? CVColor::warning : CVColor::inkTertiary).resolved(widget), textLeft, textWidth,
             Qt::AlignLeft);

    // The trailing column: status dot and sentence, then the size.
    y = content.top();
    const int trailingLeft = content.right() - trailing;
    const auto style = pageStatusToneStyle(row.status.tone);
    const QFontMetrics statusMetrics(CVType::pageBody());
    // The 14 leaves room for the 7 wide dot and the 6 gap before the sentence, with 1 to spare.
    const QString sentence =
        statusMetrics.elidedText(oneLine(catalogRowText(row.status.sentence)), Qt::ElideRight, trailing - 14);
    const int sentenceWidth = statusMetrics.horizontalAdvance(sentence);
    const int dotDiameter = 7;
    // Worked back from the right edge, so the dot follows the sentence's real width: with right at
    // 575 and a sentence of 80, the dot spans 482 to 489 and the text starts at 495.
    const QRectF dot(content.right() - sentenceWidth - 6 - dotDiameter,
                     y + (statusMetrics.height() - dotDiameter) / 2.0, dotDiameter, dotDiameter);
    painter->setPen(Qt::NoPen);
    painter->setBrush(style.dot.resolved(widget));
    painter->drawEllipse(dot);
    painter->setFont(CVType::pageBody());
    painter->setPen(CVColor::inkSecondary.resolved(widget));
    painter->drawText(QRect(content.right() - sentenceWidth, y, sentenceWidth, statusMetrics.height()),
                      Qt::AlignRight | Qt::AlignVCenter, sentence);
    y += statusMetrics.height() + 4;
    if (row.quantity) {
        const QString shown = ValueTextWording::shownText(catalogRowText(row.quantity->text), row.quantity->provenance);
        const bool declared = row.quantity->provenance == ValueProvenance::declared;
        line(shown, declared ? CVType::footnoteItalic() : CVType::pageFigure(),
             (declared ? CVColor::inkSecondary : CVColor::ink).resolved(widget), trailingLeft, trailing,
             Qt::AlignRight);
    } else {
        line(QStringLiteral("Details load on open"), CVType::pageBody(), CVColor::inkTertiary.resolved(widget),
             trailingLeft, trailing, Qt::AlignRight);
    }
    painter->restore();
}

CatalogRowListView::CatalogRowListView(int horizontalInset, QWidget* parent) : QListView(parent) {
    model_ = new CatalogListModel(this);
    setModel(model_);
    setItemDelegate(new CatalogRowDelegate(model_, horizontalInset, this));
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    // Styles that activate on a single click send both signals for one click: open once.
    connect(this, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (!style()->styleHint(QStyle::SH_ItemView_ActivateItemOnSingleClick, nullptr, this)) openRow(index.row());
    });
    // Stays unconditional because activated also carries keyboard activation.
    connect(this, &QListView::activated, this, [this](const QModelIndex& index) { openRow(index.row()); });
}

void CatalogRowListView::openRow(int index) {
    if (index < 0 || index >= model_->rowCount() || !onOpen_) return;
    // Copy: opening may replace the rows.
    const CatalogListRow row = model_->rows()[static_cast<std::size_t>(index)];
    onOpen_(row);
}

}  // namespace corvane
