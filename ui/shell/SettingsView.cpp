/*
 * Keeps the selected section in the model and draws the widgets from it: a click in the sidebar
 * only writes the section, and the observer then runs refresh(), which updates the list and swaps
 * the page. A newly shown section gets a new page inside its own NavigationStack, so pages pushed
 * earlier are not kept when the user switches away. Links push a kind and a string value, and
 * factories registered on the stack turn these into widgets. The way back to the app also goes
 * through the model.
 */
#include "ui/shell/SettingsView.hpp"

#include <QHBoxLayout>
#include <QListWidget>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "ui/about/AboutPage.hpp"
#include "ui/catalog/AppCatalogSource.hpp"
#include "ui/catalog/FindModelsButton.hpp"
#include "ui/catalog/ModelCatalogView.hpp"
#include "ui/catalog/RemoteModelBrowserView.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/downloads/AppDestinationPicker.hpp"
#include "ui/downloads/AppDownloadViewSources.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/model-page/ModelPageDestinations.hpp"
#include "ui/navigation/NavigationStack.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/shell/ColumnHeaders.hpp"
#include "ui/shell/DefaultBudgetPage.hpp"
#include "ui/shell/GeneralSettingsView.hpp"
#include "ui/shell/SettingsSections.hpp"
#include "ui/shell/SettingsSidebarRow.hpp"
#include "ui/shell/ShellLines.hpp"
#include "ui/shell/ShellLinkButton.hpp"
#include "ui/storage/AppStorageSettingsSource.hpp"
#include "ui/storage/StorageSettingsPage.hpp"

namespace corvane {
namespace {

// The list items store their section under the same role the row delegate reads; the two must stay
// equal.
constexpr int settingsSectionRole = SettingsSidebarRowDelegate::sectionRole;
// Links a push to its page: showDefaultBudgetPage sends this kind and registerPushedPages
// registers the factory for it, so both must use this constant.
constexpr const char* defaultBudgetKind = "default-budget";

// A column header with the hairline under it, as one block.
QWidget* settingsHeaderBlock(MacColumnHeader* header) {
    // Built without a parent; whoever receives the block must place it in a layout or a stack,
    // which takes ownership. The header is reparented to the block when it is added.
    auto* block = new QWidget();
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(shellDivider(block, QFrame::HLine));
    return block;
}

// What the default budget link opens when the model has no plan any more (it stopped being ready).
QWidget* settingsBudgetUnavailablePage(std::function<void()> back) {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(settingsHeaderBlock(
        new MacColumnHeader(QString::fromUtf8(DefaultBudgetPage::title), false, std::move(back), nullptr)));
    auto* text = new CVText(QStringLiteral("Set when a model is ready"), CVType::body(), CVColor::inkTertiary, page);
    text->setContentsMargins(16, 16, 16, 16);
    column->addWidget(text);
    column->addStretch(1);
    return page;
}

}  // namespace

SettingsView::SettingsView(ShellServices services, PageFactory downloadsPage, QWidget* parent)
    : QWidget(parent), services_(std::move(services)), downloadsPage_(std::move(downloadsPage)) {
    setObjectName(QStringLiteral("settings"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new CVSidebarMaterial(this);
    sidebar->setFixedWidth(260);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new MacSidebarHeader(QStringLiteral("Settings"), sidebar));
    list_ = new QListWidget(sidebar);
    list_->setObjectName(QStringLiteral("settings-sections"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setItemDelegate(new SettingsSidebarRowDelegate(list_));
    list_->setSpacing(0);
    sidebarListStyle(list_);
    // A click does not change the page here. It sets the section in the model, whose notification
    // reaches refresh(), so a click and a change made elsewhere take the same path. The current
    // item is null when the list has none, and then the stored section must stay as it is.
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        if (current == nullptr) return;
        const auto section = static_cast<AppModel::SettingsSection>(current->data(settingsSectionRole).toInt());
        services_.model->settingsSection.set(section);
    });
    column->addWidget(list_, 1);
    column->addWidget(shellDivider(sidebar, QFrame::HLine));
    auto* back =
        new ShellLinkButton(QStringLiteral("Back to app"), "chevron.left", ShellLinkButton::SymbolSide::leading,
                            CVType::body(), CVColor::interactive, QMargins(12, 8, 12, 8), sidebar);
    back->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    back->setObjectName(QStringLiteral("back-to-app"));
    CVAccessibility::setLabel(back, QStringLiteral("back to app"));
    connect(back, &QAbstractButton::clicked, this, [this] { services_.model->closeSettings(); });
    back_ = back;
    column->addWidget(back);
    row->addWidget(sidebar);
    row->addWidget(shellDivider(this, QFrame::VLine));

    auto* sectionHost = new QWidget(this);
    sectionColumn_ = new QVBoxLayout(sectionHost);
    sectionColumn_->setContentsMargins(0, 0, 0, 0);
    sectionColumn_->setSpacing(0);
    row->addWidget(sectionHost, 1);

    // Recorded before the first refresh, so that opening the settings is not taken for a change in
    // download activity.
    lastDownloadActivity_ = services_.model->hasDownloadActivity();
    // The callback holds a bare this, which is valid only because the destructor removes the
    // observer. The direct call after it fills the list and shows the first section without
    // waiting for a change.
    observer_ = services_.model->observation().addObserver([this] { refresh(); });
    refresh();
}

SettingsView::~SettingsView() { services_.model->observation().removeObserver(observer_); }

// Brings the list, the fonts and the page in line with the model; it can run on changes that do
// not concern settings, so each costly step is guarded. Example: Downloads is selected and the
// activity ends. The first run sets Models and returns; the next sees no change in activity,
// rebuilds the list without Downloads and shows Models.
void SettingsView::refresh() {
    AppModel& model = *services_.model;
    const bool activity = model.hasDownloadActivity();
    if (activity != lastDownloadActivity_) {
        // Stored before the section is set, because the set runs this method again; with the old
        // value still in place that run would see the same change once more.
        lastDownloadActivity_ = activity;
        const auto next = settingsSectionAfterDownloadActivity(model.settingsSection.get(), activity);
        // An observed change: this observer runs again and shows the new section.
        if (next != model.settingsSection.get()) {
            model.settingsSection.set(next);
            return;
        }
    }
    const auto sections = visibleSettingsSections(activity);
    const AppModel::SettingsSection selected = model.settingsSection.get();
    {
        // Clearing the list and choosing the current item would emit currentItemChanged, and the
        // handler would write a section back to the model in the middle of the update. Only the
        // list's own signals are blocked, and only within this block, so later clicks still get
        // through.
        const QSignalBlocker blocker(list_);
        // Rebuilt only when the set of visible sections differs, so an unrelated model change
        // leaves the items in place.
        if (sections != listed_) {
            list_->clear();
            for (const auto section : sections) {
                const SettingsSectionLook look = settingsSectionLook(section);
                auto* item = new QListWidgetItem(QString::fromStdString(look.title), list_);
                item->setData(settingsSectionRole, static_cast<int>(section));
            }
            listed_ = sections;
        }
        for (int i = 0; i < list_->count(); ++i) {
            QListWidgetItem* item = list_->item(i);
            const bool isSelected =
                static_cast<AppModel::SettingsSection>(item->data(settingsSectionRole).toInt()) == selected;
            // The fonts are set on each run, not just after a rebuild, since the selection can
            // move while the list stays the same.
            QFont font = CVType::body();
            font.setWeight(settingsSidebarRowLook(isSelected).titleWeight);
            item->setFont(font);
            if (isSelected) list_->setCurrentItem(item);
        }
    }
    // shown_ holds a section value even before anything is shown, so hasShown_ is needed to make
    // the first page appear when the selection happens to equal it.
    if (!hasShown_ || selected != shown_) showSection(selected);
}

void SettingsView::showSection(AppModel::SettingsSection section) {
    if (sectionView_ != nullptr) {
        sectionColumn_->removeWidget(sectionView_);
        // Deletion is deferred because the switch can start inside the old section itself: the
        // browse link on the Downloads page asks for Models, and its handler may still be running
        // when this line is reached.
        sectionView_->deleteLater();
    }
    shown_ = section;
    hasShown_ = true;
    auto* view = new QWidget(this);
    view->setObjectName(QStringLiteral("settings-section"));
    // These are the two sections to which settingsSectionLook gives the canvas colour; a change of
    // a section's background has to be made in both places.
    if (section == AppModel::SettingsSection::models || section == AppModel::SettingsSection::downloads) {
        canvasBackground(view);
    } else {
        surfaceBackground(view);
    }
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // While the page is being built, stack_ still points to the former section's stack. The page's
    // callbacks therefore read stack_ when they are used, not now, and must not push during
    // construction.
    QWidget* page = makePage(section);
    auto* stack = new NavigationStack(page, view);
    registerPushedPages(section, *stack);
    QWidget* trailing = nullptr;
    if (section == AppModel::SettingsSection::storage) {
        trailing = new StorageRefreshButton(std::make_shared<AppStorageSettingsSource>(services_.model),
                                            CVControlPlacement::page);
    } else if (section == AppModel::SettingsSection::models) {
        trailing = new FindModelsButton(
            std::make_shared<AppCatalogSource>(services_.model, services_.revealer, services_.chooser));
    }
    auto* header =
        new MacColumnHeader(QString::fromStdString(settingsSectionLook(section).title), false, nullptr, trailing);
    // The section's header is part of the root page of the stack its pages are pushed on, so a
    // pushed page, which brings its own header with the way back, takes its place. The Models page
    // pushes the model pages on a stack of its own.
    NavigationStack* pushes = stack;
    // For Models the header goes onto the catalog's inner stack, and the outer stack keeps none,
    // so a model page pushed inside the catalog replaces the header instead of appearing below it.
    if (auto* catalog = dynamic_cast<ModelCatalogView*>(page)) pushes = catalog->stack();
    pushes->setRootHeader(settingsHeaderBlock(header));
    header_ = header;
    column->addWidget(stack, 1);
    sectionColumn_->addWidget(view, 1);
    sectionView_ = view;
    stack_ = stack;
    page_ = page;
}

void SettingsView::showDefaultBudgetPage(const ModelID& model) {
    // Only the model's raw id travels with the push; the registered factory makes the plan anew
    // from it. Before a section has been shown there is no stack and the call does nothing.
    if (stack_ != nullptr) stack_->push({defaultBudgetKind, model.rawValue});
}

// Returns a page without a parent for showSection to hand to the stack, or null for a value
// outside the enum. A new section needs a case here as well as in settingsSectionLook.
QWidget* SettingsView::makePage(AppModel::SettingsSection section) {
    QWidget* page = nullptr;
    switch (section) {
        case AppModel::SettingsSection::general:
            page = new GeneralSettingsView(
                services_, [this](const BudgetPlan& plan, const CatalogEntry&) { showDefaultBudgetPage(plan.model); });
            break;
        case AppModel::SettingsSection::storage:
            page =
                new StorageSettingsView(std::make_shared<AppStorageSettingsSource>(services_.model), services_.chooser);
            break;
        case AppModel::SettingsSection::models: {
            ModelCatalogView::Options options;
            // Copied into locals so that the factory below keeps its own handles and does not
            // depend on this view.
            auto chooser = services_.chooser;
            auto model = services_.model;
            // "Open Storage" pushes the Storage page with its own header and the way back.
            options.storagePage = [model, chooser](std::function<void()> back, QWidget* host) -> QWidget* {
                // One source serves both the refresh button and the page, so the button acts on
                // the same source the page shows.
                auto source = std::make_shared<AppStorageSettingsSource>(model);
                auto* storage = new QWidget(host);
                surfaceBackground(storage);
                auto* column = new QVBoxLayout(storage);
                column->setContentsMargins(0, 0, 0, 0);
                column->setSpacing(0);
                column->addWidget(settingsHeaderBlock(new MacColumnHeader(
                    QString::fromStdString(settingsSectionLook(AppModel::SettingsSection::storage).title), false,
                    std::move(back), new StorageRefreshButton(source, CVControlPlacement::page))));
                column->addWidget(new StorageSettingsView(source, chooser, storage), 1);
                return storage;
            };
            page = new ModelCatalogView(
                std::make_shared<AppCatalogSource>(services_.model, services_.revealer, services_.chooser), options);
            break;
        }
        case AppModel::SettingsSection::downloads:
            // A supplied factory replaces the built-in page entirely, including the navigation set
            // up below, so its page must bring its own links.
            if (downloadsPage_) {
                page = downloadsPage_(nullptr);
            } else {
                auto model = services_.model;
                auto chooser = services_.chooser;
                // The links push the model's page and its transfer details onto this section's stack.
                DownloadsView::Navigation navigation;
                navigation.openModel = [this](const ModelID& id) {
                    if (stack_ != nullptr) stack_->push(ModelPageDestinations::model(id));
                };
                navigation.openDetails = [this](const ModelID& id) {
                    if (stack_ != nullptr) stack_->push(ModelPageDestinations::transferDetails(id));
                };
                // Goes through the model instead of calling showSection, which keeps the stored
                // section and the sidebar selection in step with the page.
                navigation.browseModels = [model] { model->openSettings(AppModel::SettingsSection::models); };
                page = new DownloadsView(
                    makeAppDownloadsPageSource(model),
                    [model, chooser](const TransferDestinationRequest& request, std::function<void()> onStarted,
                                     QWidget* parent) -> QDialog* {
                        // An empty destination is passed on as no destination at all, not as an
                        // empty path. Without a chooser among the services, the dialog-based one
                        // is used.
                        return makeAppDestinationPicker(
                            model, request.model,
                            request.destination.empty() ? std::nullopt : std::optional(request.destination),
                            std::move(onStarted), parent, chooser ? chooser : FolderChooser::dialog());
                    },
                    navigation);
            }
            break;
        case AppModel::SettingsSection::about:
            page = new AboutView(services_.opener);
            break;
    }
    return page;
}

void SettingsView::registerPushedPages(AppModel::SettingsSection section, NavigationStack& stack) {
    // Only Downloads needs the model pages on this outer stack, for its model and transfer detail
    // links; the Models page registers its pushes on its own stack.
    if (section == AppModel::SettingsSection::downloads) {
        auto pages = std::make_shared<AppCatalogSource>(services_.model, services_.revealer, services_.chooser);
        ModelPageDestinations::registerPages(stack, pages->modelPageSource(), pages->modelPageViews());
    }
    auto model = services_.model;
    // Registered for each section shown, though the link to it is on the General page. The factory
    // holds the model itself rather than this view.
    stack.registerPage(defaultBudgetKind,
                       [model](const NavigationDestination& destination, NavigationStack& owner) -> QWidget* {
                           const ModelID id{destination.value};
                           // The reference to the stack stays valid because the page that uses it
                           // is shown by that same stack.
                           auto back = [&owner] { owner.back(); };
                           const auto plan = model->makeBudgetPlan(id);
                           const auto entry = model->catalogEntry(id);
                           // Plan and entry are looked up when the page is built, not when the
                           // link was drawn, so a model that has lost either one since then gets
                           // the notice page, with the same way back.
                           if (plan && entry) return new DefaultBudgetPage(model, *plan, *entry, back);
                           return settingsBudgetUnavailablePage(back);
                       });
}

}  // namespace corvane
