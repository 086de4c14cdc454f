/*
 * Draws the whole settings page from the current state and replaces it after changes, instead of
 * updating single controls. Observers call scheduleRebuild(), which folds a burst of changes into
 * one rebuild() on the event loop. rebuild() clears the control pointers and notes, lets the
 * section methods fill them again from top to bottom, and then swaps the finished page in.
 * Controls write to the state, and the next rebuild shows what was really stored.
 */
#include "ui/shell/GeneralSettingsView.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/reveal/FolderRevealer.hpp"
#include "ui/shell/SettingRow.hpp"
#include "ui/shell/ShellLinkButton.hpp"
#include "ui/shell/ShellSegment.hpp"
#include "ui/shell/SoftwareUpdateSection.hpp"
#include "ui/shell/SoftwareUpdater.hpp"

namespace corvane {
namespace {

QString generalText(const std::string& text) { return QString::fromStdString(text); }

// Stacks the rows in a new box. The sections create their rows without a parent, so setParent()
// here gives the box ownership of them.
QWidget* generalColumn(QWidget* parent, const std::vector<QWidget*>& rows, int spacing = 12) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* row : rows) {
        row->setParent(box);
        layout->addWidget(row);
    }
    return box;
}

// A budget the plan can run reads in blue, one it cannot (below its minimum, above the device
// ceiling) in the critical colour.
CVDynamicColor generalBudgetColor(const BudgetPlan& plan) { return plan.isRunnable() ? CVColor::sky : CVColor::danger; }

std::string generalUnavailableMessage(ModelRunAvailability availability) {
    // The function needs its namespace because the local variable of the same name already hides
    // it in its own initialiser. An availability that has no reason text reads as "Ready".
    const auto reason = corvane::reason(availability);
    return reason ? std::string(*reason) : std::string("Ready");
}

}  // namespace

GeneralNewChatFacts GeneralNewChatFacts::of(const AppModel& model) {
    GeneralNewChatFacts facts;
    const NewChatReadiness readiness = model.defaultModelForNewChat();
    // When nothing is ready, or the readiness carries no model, the stored default is used. Its
    // availability then explains in the rows why it cannot run.
    facts.defaultModel =
        readiness.kind == NewChatReadiness::Kind::ready && readiness.model ? *readiness.model : model.defaults().model;
    facts.availability = model.runAvailability(facts.defaultModel);
    for (const ModelPickerChoice& choice : model.modelPickerChoices()) {
        // Skipping choices without an id lets later code dereference modelID on each option. For
        // example, choices A, one without an id, and B give the options A and B; with B as the
        // default inChoices becomes true, with C it stays false.
        if (!choice.modelID) continue;
        facts.options.push_back(choice);
        if (*choice.modelID == facts.defaultModel) facts.inChoices = true;
    }
    return facts;
}

std::string GeneralNewChatFacts::menuTitle() const { return options.empty() ? "No verified models" : "Choose model"; }

GeneralSettingsView::GeneralSettingsView(ShellServices services,
                                         std::function<void(const BudgetPlan&, const CatalogEntry&)> openBudgetPage,
                                         QWidget* parent)
    : QScrollArea(parent), services_(std::move(services)), openBudgetPage_(std::move(openBudgetPage)) {
    setObjectName(QStringLiteral("general-settings"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    surfaceBackground(this);
    AppModel& model = *services_.model;
    // The observers capture a bare this, so the destructor has to remove each one. They schedule a
    // redraw rather than draw, because a change may come from a click on a control of the very
    // page that would be replaced.
    observer_ = model.observation().addObserver([this] { scheduleRebuild(); });
    defaultsObserver_ = model.defaultsObservation().addObserver([this] { scheduleRebuild(); });
    appearanceObserver_ = model.appearanceObservation().addObserver([this] { scheduleRebuild(); });
    // The installed models are optional. The observer id is optional as well, so the destructor
    // removes it only if it was added.
    if (model.installed())
        installedObserver_ = model.installed()->observation().addObserver([this] { scheduleRebuild(); });
    // The first draw is direct, so the control accessors are already filled when the constructor
    // returns.
    rebuild();
}

GeneralSettingsView::~GeneralSettingsView() {
    AppModel& model = *services_.model;
    model.observation().removeObserver(observer_);
    model.defaultsObservation().removeObserver(defaultsObserver_);
    model.appearanceObservation().removeObserver(appearanceObserver_);
    if (installedObserver_) model.installed()->observation().removeObserver(*installedObserver_);
}

// Folds changes together: if one click sets off three observers, the first call starts the timer
// and the other two return at the flag, giving one rebuild. The timer has this view as its
// context, so it does not fire after the view is destroyed.
void GeneralSettingsView::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before drawing, so a change reported during rebuild() can schedule another pass
        // instead of being lost.
        rebuildPending_ = false;
        rebuild();
    });
}

QAbstractButton* GeneralSettingsView::appearanceSegment(AppAppearance appearance) const {
    const auto& all = allAppAppearances();
    // Depends on appearanceSection() adding one segment per appearance in the order of
    // allAppAppearances(), so equal indexes belong together. The second bound yields null while
    // the segments are not yet built.
    for (std::size_t i = 0; i < all.size() && i < appearanceSegments_.size(); ++i)
        if (all[i] == appearance) return appearanceSegments_[i];
    return nullptr;
}

void GeneralSettingsView::rebuild() {
    // These pointers refer to widgets of the outgoing page, so they are reset before anything is
    // drawn. Those whose control is not drawn this time stay null: only one of modelPicker_ and
    // modelMenu_ is set by a pass, and budgetLink_ needs a usable plan.
    appearanceSegments_.clear();
    modelPicker_ = nullptr;
    modelMenu_ = nullptr;
    budgetLink_ = nullptr;
    instrumentsSwitch_ = nullptr;
    reveal_ = nullptr;
    updates_ = nullptr;
    notes_.clear();

    auto* page = new QWidget();
    surfaceBackground(page);
    auto* outer = new QHBoxLayout(page);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* content = new QWidget(page);
    content->setMaximumWidth(860);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* intro = new CVText(QStringLiteral("Choose how new chats start and where conversations are kept."),
                             CVType::body(), CVColor::inkSecondary, content);
    intro->wrapping();
    intro->setContentsMargins(0, 0, 0, 8);
    stack->addWidget(intro);
    // A settings file set aside or not written: said at the top, naming the file.
    if (const auto notice = services_.model->settingsNotice.get()) {
        const std::string title = "Settings not saved";
        // Each note drawn is also recorded here. The sections are built in page order, which keeps
        // noteTexts() in the order seen on screen.
        notes_.emplace_back(title, *notice);
        auto* note = new CVInlineNote(generalText(*notice), generalText(title), CVPageStatusTone::attention,
                                      std::nullopt, content);
        note->setObjectName(QStringLiteral("settings-notice"));
        stack->addWidget(note);
    }
    stack->addWidget(new CVPageSection(QStringLiteral("Appearance"), true, appearanceSection(content), content));
    // Without an updater the section is left out and updateSection() returns null.
    if (services_.updater != nullptr) {
        updates_ = new SoftwareUpdateSection(*services_.updater, services_.updateHost, content);
        stack->addWidget(new CVPageSection(QStringLiteral("Software update"), true, updates_, content));
    }
    stack->addWidget(new CVPageSection(QStringLiteral("New chats"), true, newChatsSection(content), content));
    stack->addWidget(new CVPageSection(QStringLiteral("Conversations"), true, conversationsSection(content), content));
    stack->addStretch(1);
    outer->addWidget(content, 1, Qt::AlignLeft | Qt::AlignTop);
    outer->addStretch(0);

    // setWidget() would delete the previous page at once. Taking it out first and deleting it
    // later keeps its controls alive if one of them is still emitting a signal. On the first draw
    // there is no old page and takeWidget() returns null.
    QWidget* old = takeWidget();
    setWidget(page);
    page_ = page;
    if (old != nullptr) old->deleteLater();
}

QWidget* GeneralSettingsView::appearanceSection(QWidget* parent) {
    AppModel& model = *services_.model;
    auto* picker = new QWidget();
    picker->setObjectName(QStringLiteral("theme-picker"));
    // The pickers' own labels are hidden beside the row's title, and still name them when spoken.
    CVAccessibility::setLabel(picker, QStringLiteral("Theme"));
    picker->setMaximumWidth(230);
    auto* row = new QHBoxLayout(picker);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    // A button group is exclusive by default, so checking one segment unchecks the others without
    // waiting for the redraw.
    auto* group = new QButtonGroup(picker);
    for (AppAppearance appearance : allAppAppearances()) {
        const std::string_view raw = rawValue(appearance);
        // A string view need not end in a null character, so its length is passed along.
        auto* segment = new ShellSegment(QString::fromUtf8(raw.data(), static_cast<int>(raw.size())), picker);
        segment->setChecked(model.appearance() == appearance);
        group->addButton(segment);
        row->addWidget(segment, 1);
        appearanceSegments_.push_back(segment);
        // clicked comes from a user's press and not from setChecked() above, so drawing the page
        // does not write the appearance back.
        connect(segment, &QAbstractButton::clicked, this,
                [this, appearance] { services_.model->setAppearance(appearance); });
    }
    auto* theme = new SettingRow(QStringLiteral("Theme"),
                                 QStringLiteral("Use the system setting, or choose this app's appearance."), picker);
    return generalColumn(parent, {theme});
}

QWidget* GeneralSettingsView::newChatsSection(QWidget* parent) {
    AppModel& model = *services_.model;
    // One snapshot feeds the model row, the budget row and the note at the end, so they agree
    // about which model is the default and whether it can run.
    const GeneralNewChatFacts facts = GeneralNewChatFacts::of(model);
    std::vector<QWidget*> rows;
    auto* line = new CVText(QStringLiteral("These are copied onto a chat when it is created."), CVType::footnote(),
                            CVColor::inkTertiary);
    line->wrapping();
    rows.push_back(line);

    QWidget* modelControl = nullptr;
    // A combo box selects its first item when it is filled, which would present some other model
    // as the default. It is therefore used only when the default is among the options; otherwise a
    // button with a menu asks for a choice.
    if (facts.inChoices) {
        modelPicker_ = new QComboBox();
        modelPicker_->setObjectName(QStringLiteral("default-model-picker"));
        CVAccessibility::setLabel(modelPicker_, QStringLiteral("Model"));
        modelPicker_->setMaximumWidth(240);
        for (const ModelPickerChoice& option : facts.options) {
            modelPicker_->addItem(generalText(option.displayName), generalText(option.modelID->rawValue));
            // The item just added is the last one, so its index is the count less one: after the
            // third option that is 2.
            if (*option.modelID == facts.defaultModel) modelPicker_->setCurrentIndex(modelPicker_->count() - 1);
        }
        // activated is emitted for a user's choice only, so setCurrentIndex() during drawing
        // stores nothing. The handler reads the id from the item data, since the visible text is
        // just a display name.
        connect(modelPicker_, qOverload<int>(&QComboBox::activated), this, [this](int index) {
            const ModelID chosen{modelPicker_->itemData(index).toString().toStdString()};
            // Availability is checked again because it may have changed since the page was drawn.
            if (services_.model->runAvailability(chosen) == ModelRunAvailability::available) {
                services_.model->setDefaultModelForNewChats(chosen);
            }
            // Runs for a rejected choice too: nothing was stored then, so no observer would fire,
            // and the redraw puts the picker back on the actual default.
            scheduleRebuild();
        });
        modelControl = modelPicker_;
    } else {
        modelMenu_ = new QPushButton(generalText(facts.menuTitle()));
        modelMenu_->setObjectName(QStringLiteral("default-model-menu"));
        modelMenu_->setMaximumWidth(240);
        // With no options the button stays visible but disabled, and its title says that there are
        // no verified models.
        modelMenu_->setEnabled(!facts.options.empty());
        auto* menu = new QMenu(modelMenu_);
        for (const ModelPickerChoice& option : facts.options) {
            const ModelID id = *option.modelID;
            menu->addAction(generalText(option.displayName), this,
                            [this, id] { services_.model->setDefaultModelForNewChats(id); });
        }
        modelMenu_->setMenu(menu);
        modelControl = modelMenu_;
    }
    rows.push_back(
        new SettingRow(QStringLiteral("Model"), QStringLiteral("Default for new conversations."), modelControl));

    // A plan is asked for only when the model can run. The link below needs both the plan and the
    // catalog entry; if either is absent, the row shows a plain figure and budgetLink_ stays null.
    const std::optional<BudgetPlan> plan =
        facts.availability == ModelRunAvailability::available ? model.makeBudgetPlan(facts.defaultModel) : std::nullopt;
    const std::optional<CatalogEntry> entry = model.catalogEntry(facts.defaultModel);
    if (plan && entry) {
        auto* link = new ShellLinkButton(generalText(CVFormat::bytes(plan->budgetBytes)), "chevron.right",
                                         ShellLinkButton::SymbolSide::trailing, CVType::figure(),
                                         generalBudgetColor(*plan), QMargins());
        link->setObjectName(QStringLiteral("default-budget-link"));
        CVAccessibility::setLabel(link, QStringLiteral("memory budget for new chats"));
        // The captures copy the values out of the two optionals, which end with this method while
        // the link lives on.
        connect(link, &QAbstractButton::clicked, this, [this, plan = *plan, entry = *entry] {
            if (openBudgetPage_) openBudgetPage_(plan, entry);
        });
        budgetLink_ = link;
        rows.push_back(new SettingRow(QStringLiteral("Memory budget"),
                                      QStringLiteral("Default for each new conversation."), link));
    } else {
        rows.push_back(new SettingRow(
            QStringLiteral("Memory budget"), QStringLiteral("Available when the default model is ready."),
            new SettingFigure(QStringLiteral("Set when a model is ready"), CVColor::inkTertiary)));
    }

    auto* toggle = new CVSwitchToggle(QString(), QStringLiteral("Open automatically"));
    toggle->setObjectName(QStringLiteral("instruments-default"));
    toggle->setToolTip(QStringLiteral("Open Instruments automatically for each new chat while it generates"));
    // The switch stands for one density out of the stored value: cockpit reads as on, anything
    // else as off.
    toggle->setChecked(model.defaults().telemetryDensity == TelemetryDensity::cockpit);
    connect(toggle, &QAbstractButton::clicked, this, [this](bool on) {
        // The defaults are read at the click, not captured at drawing, so the write changes the
        // density and keeps whatever else was stored in the meantime.
        NewChatDefaults defaults = services_.model->defaults();
        defaults.telemetryDensity = on ? TelemetryDensity::cockpit : TelemetryDensity::strip;
        services_.model->setDefaults(std::move(defaults));
    });
    instrumentsSwitch_ = toggle;
    rows.push_back(new SettingRow(QStringLiteral("Instruments panel"),
                                  QStringLiteral("Open live performance metrics when generation begins."), toggle));

    if (facts.availability != ModelRunAvailability::available) {
        // While a scan runs, the model may still turn up, so the note reports progress in the
        // moving tone. Otherwise the same reason text appears under "Model unavailable" and asks
        // for attention.
        const bool scanning = model.installed() && model.installed()->isScanning();
        const std::string title = scanning ? "Scanning storage" : "Model unavailable";
        const std::string message = generalUnavailableMessage(facts.availability);
        notes_.emplace_back(title, message);
        rows.push_back(new CVInlineNote(generalText(message), generalText(title),
                                        scanning ? CVPageStatusTone::moving : CVPageStatusTone::attention,
                                        std::nullopt));
    }
    return generalColumn(parent, rows);
}

QWidget* GeneralSettingsView::conversationsSection(QWidget* parent) {
    AppModel& model = *services_.model;
    std::vector<QWidget*> rows;
    auto* reveal = new CVButton(QStringLiteral("Show in file manager"), CVButtonKind::textLink, CVTextLinkRole::accent);
    reveal->setObjectName(QStringLiteral("reveal-conversations"));
    // The folder is copied into the click handler, so it is the one known when the page was drawn.
    // Without a revealer the click does nothing.
    const std::string folder = model.conversationStore().directory();
    connect(reveal, &QAbstractButton::clicked, this, [this, folder] {
        if (services_.revealer) services_.revealer->reveal(folder);
    });
    reveal_ = reveal;
    rows.push_back(new SettingRow(QStringLiteral("Private storage"),
                                  QStringLiteral("Saved privately in Corvane's app data"), reveal));
    // Each unreadable file gets its own note, with the name in the title, as in "a.json could not
    // be read", and the reason as its message.
    for (const auto& failure : model.conversationLoadFailures.get()) {
        const std::string title = failure.filename + " could not be read";
        notes_.emplace_back(title, failure.reason);
        rows.push_back(new CVInlineNote(generalText(failure.reason), generalText(title), CVPageStatusTone::attention,
                                        QStringLiteral("doc.badge.xmark")));
    }
    return generalColumn(parent, rows);
}

}  // namespace corvane
