/*
 * Runs the window-modal dialog that lists the published models, filters them by a search text and
 * opens one in the dialog's own navigation stack. The constructor builds the root page, registers
 * the pages the stack can open and then observes the source. Notifications and typed text both end
 * in refresh(), which reads the inputs afresh and rewrites labels, cards and body. Opening a row
 * pushes the model's id as text, and the loader page looks the model up again by it. The first
 * show may start a load of the list, which closing the dialog cancels.
 */
#include "ui/catalog/RemoteModelBrowserView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/cards/NamedErrorCard.hpp"
#include "ui/catalog/CatalogRowList.hpp"
#include "ui/catalog/CatalogStandIns.hpp"
#include "ui/catalog/CatalogTexts.hpp"
#include "ui/catalog/RemoteCatalogRefreshButton.hpp"
#include "ui/catalog/RemoteModelDetailLoader.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/shell/ColumnHeaders.hpp"

namespace corvane {

namespace {

// Plain text format makes characters that look like markup appear as they are.
QLabel* browserLabel(const QFont& font, CVDynamicColor color, QWidget* parent) {
    auto* label = new CVText(QString(), font, color, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

RemoteModelBrowserView::RemoteModelBrowserView(std::shared_ptr<CatalogSource> source, QWidget* parent)
    : QDialog(parent), source_(std::move(source)) {
    setWindowTitle(QStringLiteral("Find Models"));
    setWindowModality(Qt::WindowModal);
    setMinimumSize(minimumWidth, minimumHeight);
    resize(idealWidth, idealHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // buildRoot() creates the labels, list and body that refresh() writes to, so it has to run
    // before the first refresh(). stack_ is still unset while it runs, so code there may use the
    // stack only from later callbacks.
    stack_ = new NavigationStack(buildRoot(), this);
    layout->addWidget(stack_);

    ModelPageDestinations::registerPages(*stack_, source_->modelPageSource(), source_->modelPageViews());
    stack_->registerPage(
        "published-loader", [this](const NavigationDestination& destination, NavigationStack& stack) -> QWidget* {
            std::optional<PublishedModelReference> published;
            for (const auto& model : source_->inputs().sortedPublishedModels)
                if (model.id.description() == destination.value) published = model;
            // The list may have changed since the row was opened. A reference made from the id
            // alone, which then doubles as the display name, still lets the page open.
            if (!published) published = PublishedModelReference{ModelID{destination.value}, destination.value, {}};
            auto* page = new QWidget(&stack);
            auto* column = new QVBoxLayout(page);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(0);
            // The loader's own header names the model while it loads or fails; the model page that
            // replaces it has its header, so the loader's goes then.
            auto* header = new MacColumnHeader(
                QString::fromStdString(published->displayName), false, [&stack] { stack.back(); }, nullptr, page);
            column->addWidget(header);
            column->addWidget(new RemoteModelDetailLoader(
                                  source_, *published,
                                  [this, &stack, header = QPointer<QWidget>(header)](
                                      const ModelID& model, QWidget* parentWidget) -> QWidget* {
                                      // The guarded pointer is null if the header has already been
                                      // deleted, so the loader can call this late.
                                      if (header) header->hide();
                                      return new ModelDetailView(
                                          source_->modelPageSource(), model,
                                          ModelPageDestinations::pageOptions(model, source_->modelPageViews(), stack),
                                          parentWidget);
                                  },
                                  page),
                              1);
            return page;
        });

    QPointer<RemoteModelBrowserView> self(this);
    observation_ = source_->observe([self] {
        if (self) self->refresh();
    });
    // reject() ends in done(), so closing this way also cancels a load this dialog started.
    dismissesWhenAChatOpens_ = std::make_unique<DismissesWhenAChatOpens>(source_, [self] {
        if (self) self->reject();
    });
    refresh();
}

// Covers a dialog destroyed without being closed. After a normal close the same task is cancelled
// a second time here, so cancel() must bear repeated calls.
RemoteModelBrowserView::~RemoteModelBrowserView() {
    if (loadTask_) loadTask_->cancel();
}

QWidget* RemoteModelBrowserView::buildRoot() {
    auto* root = new QWidget();
    root->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header bar.
    auto* bar = new QWidget(root);
    bar->setFixedHeight(52);
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(16, 0, 16, 0);
    barRow->setSpacing(12);
    barRow->addWidget(new CVText(QStringLiteral("Find Models"), CVType::title(), CVColor::ink, bar));
    barRow->addStretch(1);
    refreshButton_ = new RemoteCatalogRefreshButton(source_, bar);
    barRow->addWidget(refreshButton_);
    done_ = new QPushButton(QStringLiteral("Done"), bar);
    // Push buttons in a QDialog are auto-default unless told otherwise, so Return in the search
    // field could press Done and close the dialog.
    done_->setAutoDefault(false);
    QObject::connect(done_, &QPushButton::clicked, this, [this] { reject(); });
    barRow->addWidget(done_);
    column->addWidget(bar);
    column->addWidget(new CVHairline(root));

    // Count and source lines, with the search field when wide enough.
    const auto headerLines = [](QWidget* parent, QLabel*& count, QLabel*& sourceLine) {
        auto* lines = new QWidget(parent);
        auto* linesColumn = new QVBoxLayout(lines);
        linesColumn->setContentsMargins(0, 0, 0, 0);
        linesColumn->setSpacing(2);
        // The labels go back through the reference parameters, because each header variant needs
        // its own pair: a widget can sit under only one parent.
        count = browserLabel(CVType::footnote(), CVColor::ink, lines);
        sourceLine = browserLabel(CVType::footnote(), CVColor::inkTertiary, lines);
        linesColumn->addWidget(count);
        linesColumn->addWidget(sourceLine);
        return lines;
    };
    auto* wide = new QWidget(root);
    auto* wideRow = new QHBoxLayout(wide);
    wideRow->setContentsMargins(0, 0, 0, 0);
    wideRow->setSpacing(12);
    wideRow->addWidget(headerLines(wide, count_, source_label_));
    wideRow->addStretch(1);
    search_ = new QLineEdit(wide);
    search_->setPlaceholderText(QStringLiteral("Search models"));
    search_->setAccessibleName(QStringLiteral("Search models"));
    search_->setMaximumWidth(260);
    search_->setMinimumWidth(160);
    // textEdited fires for the user's typing but not for setText(), so setQuery() can write to the
    // field without calling itself again.
    QObject::connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) { setQuery(text); });
    wideRow->addWidget(search_);
    // The narrow variant has no search field. A query typed in the wide one stays in query_ and
    // keeps filtering.
    auto* narrow = headerLines(root, narrowCount_, narrowSource_);
    auto* header = new QWidget(root);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(16, 16, 16, 16);
    headerColumn->addWidget(new CVFirstFit(wide, narrow, header));
    column->addWidget(header);

    // Starts with no vertical margins, so the strip takes no height while it is empty; refresh()
    // sets them along with the cards.
    cards_ = new QWidget(root);
    cardsLayout_ = new QVBoxLayout(cards_);
    cardsLayout_->setContentsMargins(16, 0, 16, 0);
    cardsLayout_->setSpacing(16);
    column->addWidget(cards_);

    // The order in which pages are added fixes their indexes: 0 loading, 1 rows, 2 empty.
    // refresh() selects by these numbers and bodyIndex() reports them, so a page inserted earlier
    // would shift both.
    body_ = new QStackedWidget(root);
    auto* loading = new QWidget(body_);
    auto* loadingRow = new QHBoxLayout(loading);
    loadingRow->setContentsMargins(16, 16, 16, 16);
    loadingRow->setSpacing(8);
    auto* spinner = new QProgressBar(loading);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 8);
    loadingRow->addWidget(spinner);
    loadingRow->addWidget(
        new CVText(QStringLiteral("Loading published models…"), CVType::footnote(), CVColor::inkSecondary, loading));
    loadingRow->addStretch(1);
    auto* loadingPage = new QWidget(body_);
    auto* loadingColumn = new QVBoxLayout(loadingPage);
    loadingColumn->setContentsMargins(0, 0, 0, 0);
    loadingColumn->addWidget(loading);
    loadingColumn->addStretch(1);
    body_->addWidget(loadingPage);

    list_ = new CatalogRowListView(16, body_);
    // Only the key is passed on; openRow() finds the model in the list as it stands at the click.
    list_->setOnOpen([this](const CatalogListRow& row) { openRow(row.key); });
    body_->addWidget(list_);

    auto* empty = new QWidget(body_);
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setContentsMargins(16, 16, 16, 16);
    emptyColumn->setSpacing(8);
    emptyHeadline_ = browserLabel(CVType::headline(), CVColor::ink, empty);
    emptyMessage_ = browserLabel(CVType::footnote(), CVColor::inkSecondary, empty);
    emptyColumn->addWidget(emptyHeadline_);
    emptyColumn->addWidget(emptyMessage_);
    emptyColumn->addStretch(1);
    body_->addWidget(empty);
    column->addWidget(body_, 1);
    return root;
}

int RemoteModelBrowserView::bodyIndex() const { return body_->currentIndex(); }

void RemoteModelBrowserView::setQuery(const QString& query) {
    query_ = query;
    // While the user types, the field already holds this text and is left alone, since setText()
    // would move the cursor to the end.
    if (search_->text() != query) {
        // Keeps the field's textChanged signal quiet while it is brought into line with a query
        // set from code.
        const QSignalBlocker blocker(search_);
        search_->setText(query);
    }
    refresh();
}

// All parts are drawn from one reading of the inputs, so the count, cards and rows agree with each
// other.
void RemoteModelBrowserView::refresh() {
    const auto inputs = source_->inputs();
    const std::string query = query_.toStdString();
    const auto filtered = PublishedBrowserTexts::filteredModels(inputs.sortedPublishedModels, query);

    // Counts the whole published list, not the matches: with 40 models and 3 matches it is still
    // given 40.
    const QString count =
        QString::fromStdString(PublishedBrowserTexts::publishedModelCountText(inputs.sortedPublishedModels.size()));
    const QString sourceText = QString::fromStdString(PublishedBrowserTexts::sourceLabel(inputs));
    count_->setText(count);
    narrowCount_->setText(count);
    source_label_->setText(sourceText);
    narrowSource_->setText(sourceText);

    // Cards: rebuilt only when what they say changes.
    const auto cards = PublishedBrowserTexts::cards(inputs);
    std::vector<std::string> cardKeys;
    for (const auto& card : cards) cardKeys.push_back(card.headline + "\n" + card.message + "\n" + card.namedError);
    if (cardKeys != shownCards_) {
        shownCards_ = cardKeys;
        // takeAt() hands the layout item to the caller, who must delete it. The card itself
        // belongs to cards_ and goes through deleteLater(), so a card still handling an event is
        // not destroyed under it.
        while (auto* item = cardsLayout_->takeAt(0)) {
            if (auto* widget = item->widget()) widget->deleteLater();
            delete item;
        }
        for (const auto& card : cards)
            cardsLayout_->addWidget(
                new NamedErrorCard(QString::fromStdString(card.headline), QString::fromStdString(card.message),
                                   QString::fromStdString(card.namedError), card.tone, {}, nullptr, cards_));
        // With no cards the vertical margins drop to 0, and with one or more they are 16 above and
        // below.
        cardsLayout_->setContentsMargins(16, cards.empty() ? 0 : 16, 16, cards.empty() ? 0 : 16);
    }

    // The choice depends on the number of matches, so a search can change the page without any
    // change in the source.
    switch (PublishedBrowserTexts::body(inputs, filtered.size())) {
        case PublishedBrowserTexts::Body::loading:
            body_->setCurrentIndex(0);
            break;
        case PublishedBrowserTexts::Body::rows: {
            std::vector<CatalogListRow> rows;
            rows.reserve(filtered.size());
            for (const auto& model : filtered)
                rows.push_back(CatalogListRow::forPublishedRow(PublishedBrowserTexts::row(model, *source_, inputs)));
            list_->rowModel()->setRows(std::move(rows));
            body_->setCurrentIndex(1);
            break;
        }
        case PublishedBrowserTexts::Body::empty: {
            const auto [headline, message] = PublishedBrowserTexts::emptyTexts(query);
            emptyHeadline_->setText(QString::fromStdString(headline));
            emptyMessage_->setText(QString::fromStdString(message));
            body_->setCurrentIndex(2);
            break;
        }
    }
}

// A key that has left the list since the rows were drawn matches nothing, and the click is
// ignored.
void RemoteModelBrowserView::openRow(const std::string& key) {
    const auto inputs = source_->inputs();
    for (const auto& model : inputs.sortedPublishedModels) {
        if (model.id.description() != key) continue;
        // The row is worked out again, so the model's state at the click, not at the last refresh,
        // decides between the model page and the loader. Both names must match pages registered
        // with the stack.
        const auto row = PublishedBrowserTexts::row(model, *source_, inputs);
        stack_->push({row.opensModelPage() ? "model" : "published-loader", key});
        return;
    }
}

void RemoteModelBrowserView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A show event can come more than once. Once loadTask_ is set, a later one starts no second
    // load, and the source's flag keeps a newly made dialog from repeating an attempt already made
    // in this launch.
    if (!loadTask_ && !source_->inputs().didAttemptPublishedModelLoadThisLaunch)
        loadTask_ = source_->refreshPublishedModels({});
}

// Accepting and rejecting both pass through here. The load is cancelled before the base call hides
// the dialog and emits its finished signal, so handlers of that signal run after the cancel. A
// refresh started with the refresh button is not held in loadTask_ and goes on.
void RemoteModelBrowserView::done(int result) {
    if (loadTask_) loadTask_->cancel();
    QDialog::done(result);
}

}  // namespace corvane
