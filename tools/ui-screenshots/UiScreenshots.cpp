// ui-screenshots DIR: draws every state of the design system's views, light and dark, narrow and
// wide, offscreen, into DIR as <screen>-<case>-<appearance>.png.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "app/sample/SampleModel.hpp"
#include "app/sample/SampleModelRuntime.hpp"
#include "conversations/plans/BudgetPlan.hpp"
#include "kimi-k3/generator/PublishedTinyK3.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "tools/support/HelpOption.hpp"
#include "tools/ui-screenshots/CatalogShots.hpp"
#include "tools/ui-screenshots/ChatScreenShots.hpp"
#include "tools/ui-screenshots/ChatSettingsShots.hpp"
#include "tools/ui-screenshots/FamilyTurnShots.hpp"
#include "tools/ui-screenshots/ModelPageShots.hpp"
#include "tools/ui-screenshots/SettingsModelPageShots.hpp"
#include "tools/ui-screenshots/ShellShots.hpp"
#include "ui/budget/MemoryDialView.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/cards/RefusalCard.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVContrast.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/design/CVType.hpp"
#include "ui/downloads/DestinationPicker.hpp"
#include "ui/downloads/DownloadDetailView.hpp"
#include "ui/downloads/DownloadsView.hpp"
#include "ui/instruments/BudgetGauge.hpp"
#include "ui/instruments/ByteFlowRibbon.hpp"
#include "ui/instruments/CacheStripView.hpp"
#include "ui/instruments/InstrumentPanelView.hpp"
#include "ui/instruments/LayerLadder.hpp"
#include "ui/instruments/OverlapMeter.hpp"
#include "ui/instruments/PhaseSplitBar.hpp"
#include "ui/instruments/ShareService.hpp"
#include "ui/kit/CVSwitchToggle.hpp"
#include "ui/kit/DigestLabel.hpp"
#include "ui/kit/EmptyStateView.hpp"
#include "ui/kit/FigureRow.hpp"
#include "ui/kit/Hatch.hpp"
#include "ui/kit/HelpTip.hpp"
#include "ui/kit/IntegerField.hpp"
#include "ui/kit/SectionHeader.hpp"
#include "ui/kit/StatusChip.hpp"
#include "ui/kit/ValueText.hpp"
#include "ui/markdown/AnswerText.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageFacts.hpp"
#include "ui/page/PageLayouts.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/storage/StorageSettingsPage.hpp"
#include "ui/testing/BudgetTestPlans.hpp"
#include "ui/testing/DownloadDetailFake.hpp"
#include "ui/testing/DownloadPickerFakes.hpp"
#include "ui/testing/DownloadsPageFake.hpp"
#include "ui/testing/InstrumentSnapshots.hpp"
#include "ui/testing/StorageSettingsFake.hpp"

using namespace corvane;

namespace {

using Builder = std::function<void(QVBoxLayout*, QWidget*)>;

// One picture of the design system: screen and name go into the file name, so the pair must be
// unique or a later page overwrites an earlier one.
struct Shot {
    QString screen;
    QString name;
    // Receives the page's column layout and the page itself, which serves as parent for the
    // widgets. It runs after shots() has returned, so it must hold copies of whatever it uses.
    Builder build;
};

// Puts many Markdown forms into one reply: emphasis inside a heading, a soft line break, both list
// delimiters (1. and 2)), a link, struck text, a nested bullet, a quote and a fenced block. The
// last line has no newline, as in a reply cut off while it is still arriving.
const char* sampleReply =
    "## Plan for the *migration*\n\nWe move the **index** first, then the `tiles`.\nA second line keeps its break.\n\n"
    "1. Read the [manifest](file:///tmp/manifest.json)\n2) Check ~~old~~ new digests\n  - nested bullet\n"
    "> quoted advice\n```swift\nlet x = 1\n```\nStill streaming";

// The widget has no parent, so the caller owns it. Its layout must stay a QVBoxLayout, because
// main casts to that type without a check before it hands the layout to a builder.
QWidget* gallery(const QString& title) {
    auto* widget = new QWidget();
    widget->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(CVSpace::l, CVSpace::l, CVSpace::l, CVSpace::l);
    layout->setSpacing(CVSpace::m);
    layout->addWidget(new SectionHeader(title, std::nullopt, widget));
    return widget;
}

// Collects the pages in drawing order without making any widget yet; the builders do that later,
// under whichever theme main has applied by then. main calls this again for each appearance and
// width, so state that should be made once for the whole run has to be a static inside a builder.
std::vector<Shot> shots() {
    std::vector<Shot> out;
    out.push_back({"tokens", "colors", [](QVBoxLayout* layout, QWidget* owner) {
                       const std::vector<std::pair<const char*, CVDynamicColor>> colors = {
                           {"canvas", CVColor::canvas},
                           {"surface", CVColor::surface},
                           {"surfaceRaised", CVColor::surfaceRaised},
                           {"hairline", CVColor::hairline},
                           {"ink", CVColor::ink},
                           {"inkSecondary", CVColor::inkSecondary},
                           {"inkTertiary", CVColor::inkTertiary},
                           {"slate", CVColor::slate},
                           {"teal", CVColor::teal},
                           {"accent", CVColor::accent},
                           {"emerald", CVColor::emerald},
                           {"track", CVColor::track},
                           {"sky", CVColor::sky},
                           {"experts", CVColor::experts},
                           {"success", CVColor::success},
                           {"warning", CVColor::warning},
                           {"danger", CVColor::danger},
                           {"violet", CVColor::violet},
                           {"interactive", CVColor::interactive}};
                       // Every token is seen twice, as a filled swatch and as text in that same
                       // colour, since a shade that works as a patch can be too weak for letters.
                       for (const auto& [name, color] : colors) {
                           auto* row = new QHBoxLayout();
                           auto* swatch = new Hatch(color, 1, 1.5, owner);
                           swatch->setFixedSize(60, 14);
                           row->addWidget(swatch);
                           row->addWidget(new CVText(name, CVType::figureSmall(), color, owner));
                           row->addStretch(1);
                           layout->addLayout(row);
                       }
                   }});
    out.push_back({"tokens", "fonts", [](QVBoxLayout* layout, QWidget* owner) {
                       // Stores addresses, which works because these functions return references
                       // to fonts that exist beyond the call. A function returning a font by value
                       // could not be listed this way.
                       const std::vector<std::pair<const char*, const QFont*>> fonts = {
                           {"title", &CVType::title()},
                           {"headline", &CVType::headline()},
                           {"body", &CVType::body()},
                           {"footnote", &CVType::footnote()},
                           {"label", &CVType::label()},
                           {"figureLarge 0123456789", &CVType::figureLarge()},
                           {"figure 0123456789", &CVType::figure()},
                           {"figureSmall 0123456789", &CVType::figureSmall()},
                           {"bodyItalic", &CVType::bodyItalic()},
                           {"pageTitle", &CVType::pageTitle()},
                           {"pageHeadlineFigure 42%", &CVType::pageHeadlineFigure()},
                           {"pagePath /Volumes/Models/kimi", &CVType::pagePath()}};
                       for (const auto& [name, font] : fonts)
                           layout->addWidget(new CVText(name, *font, CVColor::ink, owner));
                       layout->addWidget(makeEyebrow("eyebrow label", CVColor::inkTertiary, owner));
                   }});
    out.push_back({"tokens", "symbols", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* row = new QHBoxLayout();
                       for (const char* name :
                            {"info.circle", "clock", "checkmark", "checkmark.circle", "checkmark.circle.fill",
                             "exclamationmark.triangle", "exclamationmark.triangle.fill", "doc.on.doc", "folder",
                             "chevron.right", "text.bubble", "tray", "unknown.name"})
                           row->addWidget(new CVSymbolView(name, 20, CVColor::ink, owner));
                       row->addStretch(1);
                       layout->addLayout(row);
                   }});
    // The counterpart of the next page: here a button label comes with an action, there a label
    // comes with a null one.
    out.push_back({"empty-state", "with-button", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* view = new EmptyStateView(
                           QString("text.bubble"), "No conversation selected",
                           "Choose a chat in the sidebar, or start a new one. A long "
                           "explanation wraps within its width and stays centred.",
                           QString("New Chat"), [] {}, owner);
                       view->setMinimumHeight(260);
                       layout->addWidget(view);
                   }});
    out.push_back({"empty-state", "no-symbol-no-button", [](QVBoxLayout* layout, QWidget* owner) {
                       // The label is given although the action is null, so the page shows that a
                       // label by itself brings no button.
                       auto* view = new EmptyStateView(std::nullopt, "Nothing here", "The conversation was removed.",
                                                       QString("Unused"), nullptr, owner);
                       view->setMinimumHeight(160);
                       layout->addWidget(view);
                   }});
    out.push_back({"flow", "figures-and-switches", [](QVBoxLayout* layout, QWidget* owner) {
                       layout->addWidget(new FigureRow(
                           {"12.3 tok/s", "1.20 GB read", "0:42", "61 layers", "expert pool 128 slots", "read-ahead 2"},
                           12, CVType::figureSmall(), CVColor::inkSecondary, owner));
                       // The three switches cover on, off and disabled. The first is switched on
                       // after construction, since the constructor takes no state here.
                       auto* on = new CVSwitchToggle("Show thinking", "thinking", owner);
                       on->setChecked(true);
                       layout->addWidget(on);
                       layout->addWidget(new CVSwitchToggle("Cockpit telemetry", "telemetry", owner));
                       auto* disabled = new CVSwitchToggle("Disabled while running", "locked", owner);
                       disabled->setEnabled(false);
                       layout->addWidget(disabled);
                   }});
    out.push_back(
        {"values", "readouts-and-rows", [](QVBoxLayout* layout, QWidget* owner) {
             // The same readout in its three provenances, one under another, so the marks that
             // tell a measured figure from a declared or projected one can be compared.
             layout->addWidget(new ValueText("42 GB", ValueProvenance::measured, std::nullopt, std::nullopt, owner));
             layout->addWidget(new ValueText("3.2 GB", ValueProvenance::declared, std::nullopt, std::nullopt, owner));
             layout->addWidget(new ValueText("12 GB", ValueProvenance::projected, std::nullopt, std::nullopt, owner));
             layout->addWidget(new MetricReadout("Decode rate", "4.2", QString("tok/s"),
                                                 QString("measured over 64 tokens"), CVColor::teal, std::nullopt,
                                                 owner));
             layout->addWidget(new MetricRow("Resident experts", "1.48 GB", ValueProvenance::measured, std::nullopt,
                                             QString("of 2.00 GB pool"), owner));
             // Both texts are too long for the narrow page, which puts the two ways of giving way
             // side by side: the label wraps while the value is cut in its middle.
             layout->addWidget(new MetricRow("A long label that wraps onto a second line",
                                             "a value long enough to be cut in the middle when narrow",
                                             ValueProvenance::declared, std::nullopt, std::nullopt, owner));
             auto* hatch = new Hatch(CVColor::slate, 6, 1, owner);
             hatch->setFixedHeight(20);
             layout->addWidget(hatch);
         }});
    out.push_back(
        {"chips", "tones-and-accounting", [](QVBoxLayout* layout, QWidget* owner) {
             auto* row = new QHBoxLayout();
             row->addWidget(new StatusChip("neutral", StatusChipTone::neutral, std::nullopt, owner));
             row->addWidget(new StatusChip("ok", StatusChipTone::ok, QString("checkmark"), owner));
             row->addWidget(new StatusChip("caution", StatusChipTone::caution, std::nullopt, owner));
             row->addWidget(new StatusChip("refuse", StatusChipTone::refuse, std::nullopt, owner));
             row->addWidget(new StatusChip("verify", StatusChipTone::verify, std::nullopt, owner));
             // Takes up the spare width, so the chips keep their natural size instead of being
             // spread over the row.
             row->addStretch(1);
             layout->addLayout(row);
             // A widget added to a column without an alignment is stretched to the full width.
             // Left alignment keeps these chips as narrow as their text.
             layout->addWidget(makeAccountingStatusChip(MetricEvidenceStatus::notReported(), owner), 0, Qt::AlignLeft);
             layout->addWidget(makeAccountingStatusChip(MetricEvidenceStatus::valid(), owner), 0, Qt::AlignLeft);
             layout->addWidget(makeAccountingStatusChip(MetricEvidenceStatus::failed("reads 10 != 9"), owner), 0,
                               Qt::AlignLeft);
         }});
    out.push_back(
        {"fields", "integer-and-digest", [](QVBoxLayout* layout, QWidget* owner) {
             // Label and tip stay together at the left while the stretch pushes the number field
             // to the right edge. The field starts at 4096 within its range of 1 to 32768, and its
             // null callback means that an edit reports to nobody.
             auto* row = new QHBoxLayout();
             row->addWidget(new CVText("Response limit", CVType::body(), CVColor::ink, owner));
             row->addWidget(new HelpTip("The most tokens a reply may have.",
                                        HelpTip::moreInformationLabel("The most tokens a reply may have."), owner));
             row->addStretch(1);
             row->addWidget(new IntegerField(4096, 1, 32768, "Response limit", std::nullopt, nullptr, owner));
             layout->addLayout(row);
             // A digest of 64 hexadecimal digits, the length of a SHA-256, next to one of 12
             // characters, so that both a value that needs shortening and one that may fit whole
             // are seen.
             layout->addWidget(new DigestLabel("0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
                                               QString("sha-256"), true, owner));
             layout->addWidget(new DigestLabel("short-digest", std::nullopt, false, owner));
         }});
    out.push_back(
        {"panel", "titled-and-bare", [](QVBoxLayout* layout, QWidget* owner) {
             // Three headings for comparison: a section header with its trailing detail, a panel
             // with a title and an accessory, and a panel with neither, where nullopt and nullptr
             // stand for the absent parts.
             layout->addWidget(new SectionHeader("Memory", QString("61 layers"), owner));
             layout->addWidget(new Panel(
                 QString("Budget"), new CVText("24.0 GB", CVType::figure(), CVColor::ink),
                 new CVText("The panel's content sits under its title row.", CVType::body(), CVColor::inkSecondary),
                 owner));
             layout->addWidget(new Panel(std::nullopt, nullptr,
                                         new CVText("A panel without a title row.", CVType::body(), CVColor::ink),
                                         owner));
         }});
    out.push_back({"answer", "streaming-with-caret", [](QVBoxLayout* layout, QWidget* owner) {
                       // The caret is set before the source, so the text is laid out with it from
                       // the start. The sample reply ends in an unfinished line, which is where a
                       // caret matters.
                       auto* answer = new AnswerText(owner);
                       answer->setCaret(QStringLiteral("\u258D"));
                       answer->setSource(sampleReply);
                       layout->addWidget(answer);
                   }});
    out.push_back({"answer", "empty-with-caret", [](QVBoxLayout* layout, QWidget* owner) {
                       // The moment before the first token: with an empty source, the caret is the
                       // one thing the answer has to show.
                       auto* answer = new AnswerText(owner);
                       answer->setCaret(QStringLiteral("\u258D"));
                       answer->setSource("");
                       layout->addWidget(answer);
                   }});
    out.push_back(
        {"page", "controls-and-status", [](QVBoxLayout* layout, QWidget* owner) {
             auto* buttons = new QHBoxLayout();
             // First the kinds, with a disabled button among them, then the text link in its three
             // roles, so a change to one style can be checked against its neighbours.
             buttons->addWidget(new CVButton("Download", CVButtonKind::filled, CVTextLinkRole::accent, owner));
             buttons->addWidget(new CVButton("Verify", CVButtonKind::outline, CVTextLinkRole::accent, owner));
             auto* disabled = new CVButton("Disabled", CVButtonKind::filled, CVTextLinkRole::accent, owner);
             disabled->setEnabled(false);
             buttons->addWidget(disabled);
             buttons->addWidget(new CVButton("Open", CVButtonKind::textLink, CVTextLinkRole::accent, owner));
             buttons->addWidget(new CVButton("Quiet", CVButtonKind::textLink, CVTextLinkRole::quiet, owner));
             buttons->addWidget(new CVButton("Remove", CVButtonKind::textLink, CVTextLinkRole::destructive, owner));
             buttons->addStretch(1);
             layout->addLayout(buttons);
             layout->addWidget(new CVHairline(owner));
             // Longer than the narrow page, to show the sentence wrapping. The readiness line
             // further down is also too long but is meant to be cut at its end instead.
             layout->addWidget(
                 new CVStatusLine(CVPageStatusTone::moving,
                                  "Downloading 12 of 61 files; the sentence wraps when the page is narrow.", owner));
             layout->addWidget(new CVStatusLine(CVPageStatusTone::ready, "Ready on Models.", owner));
             layout->addWidget(new CVStatusLine(CVPageStatusTone::idle, "Not on this device.", owner));
             layout->addWidget(new CVStatusLine(CVPageStatusTone::attention, "The drive is not connected.", owner));
             layout->addWidget(
                 new CVReadinessLine(CVPageStatusTone::ready,
                                     "supported, with limits, and a phrase long enough to be cut at its end", owner));
             // The three notes vary the optional parts: a title without a symbol, neither of them,
             // and a symbol without a title.
             layout->addWidget(new CVInlineNote("Reconnect Models to continue this transfer.", QString("Drive missing"),
                                                CVPageStatusTone::attention, std::nullopt, owner));
             layout->addWidget(new CVInlineNote("Every file matches its published digest.", std::nullopt,
                                                CVPageStatusTone::ready, std::nullopt, owner));
             layout->addWidget(
                 new CVInlineNote("Nothing to show.", std::nullopt, CVPageStatusTone::idle, QString("tray"), owner));
         }});
    out.push_back({"page", "facts-and-blocks", [](QVBoxLayout* layout, QWidget* owner) {
                       auto* facts = new CVFactList(CVFact::defaultLabelWidth, owner);
                       facts->addFact("Measured", new CVFactValue("61.2 GB", ValueProvenance::measured));
                       facts->addFact("Published size", new CVFactValue("60.0 GB", ValueProvenance::declared));
                       facts->addFact("A label long enough to wrap",
                                      new CVFactValue("3.1 s/token", ValueProvenance::projected));
                       layout->addWidget(new CVPageSection(QString("Storage"), true, facts, owner));
                       // The tile and the buttons are passed as functions that return new widgets
                       // at each call. The header can therefore build them again for another
                       // arrangement, which ready-made widgets with a single parent would not
                       // allow.
                       layout->addWidget(new CVProductHeader(
                           "Kimi K3", QString("Text chat, mixture of experts, MIT"),
                           std::make_pair(CVPageStatusTone::ready,
                                          QString("Ready on Models. Every file matches its published digest.")),
                           [] { return new CVProductTile(56, new CVSymbolView("text.bubble", 28, CVColor::accent)); },
                           [] {
                               return std::vector<QWidget*>{new CVButton("New Chat", CVButtonKind::filled),
                                                            new CVButton("Verify", CVButtonKind::outline)};
                           },
                           owner));
                       // The block is given finished texts, so the figures have to agree by hand:
                       // 25.2 of 60.0 GB is 0.42, the same as the headline and the fraction. The
                       // remaining 34.8 GB at 112 MB/s take about 311 seconds, close to the 5:12
                       // shown.
                       CVTransferFields transfer;
                       transfer.headline = "42%";
                       transfer.headlineDetail = "25.2 of 60.0 GB";
                       transfer.meta = "112 MB/s · 5:12 left";
                       transfer.fraction = 0.42;
                       transfer.sentence = "Downloading file 12 of 61.";
                       transfer.path = "/media/models/Corvane/moonshotai--Kimi-K3-Instruct-corvane-coded/manifest.json";
                       layout->addWidget(new CVTransferBlock(
                           transfer,
                           [] {
                               return std::vector<QWidget*>{
                                   new CVButton("Pause", CVButtonKind::textLink),
                                   new CVButton("Cancel", CVButtonKind::textLink, CVTextLinkRole::destructive)};
                           },
                           owner));
                       // Fractions outside 0 to 1 on purpose: 1.7 here and -0.2 below show the bar
                       // at its full and its empty end, as rounding or a wrong total could
                       // produce.
                       auto* progressFull = new CVProgressBar(1.7, 5, owner);
                       layout->addWidget(progressFull);
                       layout->addWidget(new CVProgressBar(-0.2, 5, owner));
                   }});
    out.push_back(
        {"page", "rows", [](QVBoxLayout* layout, QWidget* owner) {
             // The identity comes first, followed by the trailing cells in the order of the list.
             // They are made without a parent, unlike the row itself, which belongs to the page.
             layout->addWidget(
                 new CVListRow(520, 230,
                               new CVRowIdentity("DeepSeek V4.1 Flash", QString("Text chat, mixture of experts"),
                                                 QString("Runs with limits"), CVColor::warning,
                                                 new CVSymbolView("text.bubble", 24, CVColor::sky)),
                               {new CVRowStatus(CVPageStatusTone::ready, "Ready on Models", Qt::AlignRight),
                                new CVRowQuantity("42 GB", ValueProvenance::projected), new CVDisclosureChevron()},
                               owner));
             layout->addWidget(new CVHairline(owner));
             layout->addWidget(new CVQuietRow(
                 [] { return new CVText("Keep partial files after cancelling", CVType::pageBody(), CVColor::ink); },
                 [] {
                     return std::vector<QWidget*>{new CVButton("Keep", CVButtonKind::outline),
                                                  new CVButton("Discard", CVButtonKind::outline)};
                 },
                 owner));
         }});
    out.push_back(
        {"cards", "refusal-below-minimum", [](QVBoxLayout* layout, QWidget* owner) {
             // The second amount is 2 GB under the first, which fits a budget below the minimum.
             // In the next page it is 6 GB over, which fits one above the ceiling. A pair that
             // contradicts its reason would give a card that makes no sense.
             layout->addWidget(new RefusalCard(
                 "Kimi K3",
                 BudgetPlan::Refusal{60000000000, 58000000000, BudgetPlan::Refusal::Reason::belowRequiredMinimum},
                 96000000000, [](std::uint64_t) {}, false, owner));
         }});
    out.push_back(
        {"cards", "refusal-above-ceiling", [](QVBoxLayout* layout, QWidget* owner) {
             layout->addWidget(new RefusalCard(
                 "Kimi K3",
                 BudgetPlan::Refusal{64000000000, 70000000000, BudgetPlan::Refusal::Reason::aboveDeviceCeiling},
                 96000000000, [](std::uint64_t) {}, false, owner));
         }});
    out.push_back({"cards", "refusal-absent", [](QVBoxLayout* layout, QWidget* owner) {
                       layout->addWidget(new RefusalCard(
                           "Kimi K3", std::nullopt, 96000000000, [](std::uint64_t) {}, false, owner));
                       // Without a refusal there is no card to see, so this caption marks the
                       // empty space as the expected result and not as a failed drawing.
                       layout->addWidget(
                           new CVText("(no card above)", CVType::footnote(), CVColor::inkTertiary, owner));
                   }});
    out.push_back({"cards", "named-error", [](QVBoxLayout* layout, QWidget* owner) {
                       layout->addWidget(new NamedErrorCard(
                           "The run stopped", "Reading an expert tile failed.",
                           QString("RunError.underlying(\"EIO at offset 4096\")"), StatusChipTone::refuse,
                           {{"Peak footprint", "11.8 GB"}, {"Budget", "12.0 GB"}}, nullptr, owner));
                       auto* open =
                           new NamedErrorCard("Verification needed", "Verify all files before using this copy.",
                                              QString("ArtifactVerifierError.digestMismatch"), StatusChipTone::verify,
                                              {}, new CVButton("Verify", CVButtonKind::outline), owner);
                       // Opens the raw error text on this card. The first card also carries raw
                       // text but is left as made, so the page shows both the closed and the
                       // opened form.
                       open->setShowingRaw(true);
                       layout->addWidget(open);
                       layout->addWidget(new NamedErrorCard("Notice", "A neutral card without figures.", std::nullopt,
                                                            StatusChipTone::neutral, {}, nullptr, owner));
                   }});
    // The run instruments: the panel's four modes and moments, then each gauge on its own.
    const auto panelShot = [&out](const char* name, std::function<RunSnapshot()> snapshot,
                                  std::optional<RunRecordFile> record) {
        // The snapshot function and the record are copied into the builder because it runs after
        // panelShot and shots() have both ended. The reference to the list is used only here,
        // while the list is being filled.
        out.push_back({"instruments", name, [snapshot, record](QVBoxLayout* layout, QWidget* owner) {
                           auto* panel =
                               new InstrumentPanelView(nullptr, std::make_shared<DesktopShareService>(), owner);
                           // The snapshot has to be presented before the height is measured,
                           // because the content decides how tall the panel is.
                           panel->present(snapshot(), record);
                           panel->widget()->layout()->activate();
                           // The panel scrolls its content, and a picture shows just the visible
                           // part, so the panel is made as tall as the whole content at a width of
                           // 308. totalHeightForWidth gives -1 when the layout's height does not
                           // depend on its width; the size hint is used then.
                           const int height = panel->widget()->layout()->totalHeightForWidth(308);
                           panel->setFixedHeight(height > 0 ? height : panel->widget()->sizeHint().height());
                           layout->addWidget(panel);
                       }});
    };
    // One record serves the pages that offer something to share: the empty panel with a record and
    // both finished runs. The others pass none.
    const auto shareRecord = InstrumentSnapshots::record("/tmp/corvane-screenshot-trace.ndjson", true);
    panelShot(
        "panel-empty", [] { return InstrumentSnapshots::idle(); }, std::nullopt);
    panelShot(
        "panel-empty-with-record", [] { return InstrumentSnapshots::idle(); }, shareRecord);
    panelShot(
        "panel-awaiting", [] { return InstrumentSnapshots::awaitingAcceptance(); }, std::nullopt);
    panelShot(
        "panel-not-accepted", [] { return InstrumentSnapshots::notAccepted(); }, std::nullopt);
    panelShot(
        "panel-accepted-no-telemetry", [] { return InstrumentSnapshots::acceptedWithoutTelemetry(); }, std::nullopt);
    panelShot(
        "panel-prefill", [] { return InstrumentSnapshots::prefill(11); }, std::nullopt);
    panelShot(
        "panel-decode", [] { return InstrumentSnapshots::decode(11); }, std::nullopt);
    panelShot(
        "panel-finished", [] { return InstrumentSnapshots::finished(11); }, shareRecord);
    // The decode rate's line names the read path and wraps inside the panel.
    panelShot(
        "panel-finished-uncached-reads",
        [] {
            // Changes a copy of the finished run, so the plain finished page keeps its own log.
            auto snapshot = InstrumentSnapshots::finished(11);
            snapshot.log.push_back(
                "reads: around the page cache (O_DIRECT where aligned, else dropped from the page "
                "cache after the read)");
            return snapshot;
        },
        shareRecord);
    panelShot(
        "panel-breached-low-power",
        [] {
            // Gathers several warnings in one panel: a breached budget, a serious thermal state,
            // low power mode and a cache strip without a cache. The decode snapshot must come with
            // telemetry, since two of the lines below write through it.
            auto snapshot = InstrumentSnapshots::decode(12);
            snapshot.budgetBreached = true;
            snapshot.telemetry->thermalState = ThermalStateName::serious;
            snapshot.telemetry->lowPowerMode = true;
            snapshot.stalls = StallAccounting{1, 2, 4, 0};
            snapshot.cache = CacheStrip{"none", 0, 1234, std::nullopt, std::nullopt, std::nullopt};
            return snapshot;
        },
        std::nullopt);
    out.push_back({"instruments", "gauges", [](QVBoxLayout* layout, QWidget* owner) {
                       constexpr std::uint64_t gb = 1'000'000'000;
                       // Arguments in order: current footprint, peak, budget, the optional
                       // footprint at entry, whether the run has ended, and whether an earlier
                       // breach is remembered.
                       const auto gauge = [&](std::uint64_t footprint, std::uint64_t peak, std::uint64_t budget,
                                              std::optional<std::uint64_t> entry, bool terminal, bool latched) {
                           auto* view = new BudgetGaugeView(owner);
                           view->setGauge(BudgetGauge::from(
                               InstrumentSnapshots::footprint(footprint, peak, budget, entry, terminal), latched));
                           layout->addWidget(view);
                       };
                       // An ordinary run, with footprint 2 and peak 3 inside a budget of 4.
                       gauge(2 * gb, 3 * gb, 4 * gb, std::nullopt, false, false);
                       // The boundary: the peak is exactly the budget, 4 of 4, and an entry mark
                       // is present.
                       gauge(3 * gb, 4 * gb, 4 * gb, gb, false, false);
                       // The footprint is back at 2, but the peak of 5 went over the budget of 4,
                       // so this shows a breach that the current figure alone would hide.
                       gauge(2 * gb, 5 * gb, 4 * gb, std::nullopt, false, false);
                       // An ended run whose peak of 3 stays within 4 while the latched flag is
                       // set, which separates a remembered breach from one read off these numbers.
                       gauge(2 * gb, 3 * gb, 4 * gb, gb, true, true);
                       // A budget of zero leaves nothing to divide by, and the peak is below the
                       // footprint, so the gauge is tried on figures that do not form a sensible
                       // scale.
                       gauge(1, 0, 0, std::nullopt, false, false);
                       auto* placeholder = new BudgetGaugePlaceholder(owner);
                       layout->addWidget(placeholder);
                   }});
    out.push_back({"instruments", "ladders", [](QVBoxLayout* layout, QWidget* owner) {
                       const auto cells = InstrumentSnapshots::decode(13).ladder;
                       // The same cells squeezed step by step, so it can be seen how the ladder
                       // copes when there is less and less width for each layer.
                       for (const int width : {400, 200, 50}) {
                           auto* ladder = new LayerLadder(3, 18, false, owner);
                           ladder->setCells(cells);
                           ladder->setFixedWidth(width);
                           layout->addWidget(ladder);
                       }
                       // Differs from the ladders above in its third argument and in having no
                       // fixed width, so it takes the width of the page.
                       auto* grid = new LayerLadder(3, 18, true, owner);
                       grid->setCells(cells);
                       layout->addWidget(grid);
                   }});
    for (const auto& [name, count, still] :
         {std::tuple{"ribbon-1", 1, false}, std::tuple{"ribbon-24", 24, false}, std::tuple{"ribbon-120", 120, false},
          std::tuple{"ribbon-119-reduce-motion", 119, true}, std::tuple{"ribbon-zero", 10, false}}) {
        // The bindings are copied into new captures because C++17 does not let a lambda capture
        // structured bindings directly. The name is compared as a std::string, since comparing two
        // character pointers would compare addresses.
        out.push_back({"instruments", name,
                       [count = count, still = still, zero = std::string(name) == "ribbon-zero"](QVBoxLayout* layout,
                                                                                                 QWidget* owner) {
                           // Holds only while this builder runs, and the page is grabbed later.
                           // What the ribbon takes from the setting must therefore be read while
                           // it is constructed or given its samples.
                           ScopedAccessibilitySettings motion(
                               std::make_shared<FixedAccessibilitySettings>(false, still));
                           auto samples = InstrumentSnapshots::seeded(14, static_cast<std::size_t>(count)).flow;
                           if (zero) {
                               // Keeps the ten samples but sets both rates to zero, so a scale
                               // taken from the largest rate has nothing to scale by. This differs
                               // from having no samples at all.
                               for (auto& sample : samples)
                                   sample.deterministicBytesPerSecond = sample.expertBytesPerSecond = 0;
                           }
                           auto* ribbon = new ByteFlowRibbon(22, "Data flow", true, owner);
                           ribbon->setSamples(samples);
                           layout->addWidget(ribbon);
                       }});
    }
    out.push_back({"instruments", "overlap-split-reuse", [](QVBoxLayout* layout, QWidget* owner) {
                       const auto snapshot = InstrumentSnapshots::decode(15);
                       auto* overlap = new OverlapMeter("Overlap", true, owner);
                       // The first two figures add up to the third, 7.5 + 2.5 = 10. The meter
                       // below gets no accounting at all, which is a different state from one made
                       // of zeros.
                       overlap->setAccounting(StallAccounting{7.5, 2.5, 10, 0}, snapshot.readAhead);
                       layout->addWidget(overlap);
                       auto* absent = new OverlapMeter("Overlap", false, owner);
                       absent->setAccounting(std::nullopt, snapshot.readAhead);
                       layout->addWidget(absent);
                       // Draws the last pass and then the first, so the run must have at least
                       // one: back() and front() on an empty list are undefined.
                       layout->addWidget(new PhaseSplitBar(snapshot.passSummaries().back(), 3, owner));
                       layout->addWidget(new PhaseSplitBar(snapshot.passSummaries().front(), 4, owner));
                       layout->addWidget(new CacheStripView(snapshot.cache, owner));
                       layout->addWidget(new CacheStripView(
                           CacheStrip{"no-cache", 0, 1234, std::nullopt, std::nullopt, std::nullopt}, owner));
                   }});
    // These pages bring their own screen names. Their builders are moved out because the list they
    // come from is dropped after the loop.
    for (auto& shot : chatSettingsShots()) out.push_back({shot.screen, shot.name, std::move(shot.build)});
    // The memory dial view: each strategy, refusals, the ceiling card, a running turn and an
    // unavailable read-ahead depth, compact and detailed.
    const auto dialShot = [&out](const char* name, BudgetPlan plan, MemoryDialRole role, MemoryDialPresentation shape,
                                 bool readOnly, bool readAhead, std::optional<std::int64_t> depth) {
        // Captures everything by value, the plan included, because the arguments of dialShot are
        // gone when the builder runs.
        out.push_back({"budget", name, [=](QVBoxLayout* layout, QWidget* owner) {
                           // The reader and the writer of the binding share this value, so a
                           // change made through the dial is seen at the next read. Shared
                           // ownership keeps it alive for as long as either function exists; a
                           // plain local would be gone once the builder returned.
                           auto stored = std::make_shared<std::optional<std::int64_t>>(depth);
                           // No binding and a binding that holds no depth are different states.
                           // The compact residency page has a binding with nothing chosen, while
                           // bounded streaming has no read-ahead control behind it at all.
                           std::optional<ReadAheadDepthBinding> binding;
                           if (readAhead)
                               binding =
                                   ReadAheadDepthBinding{[stored] { return *stored; },
                                                         [stored](std::optional<std::int64_t> v) { *stored = v; }};
                           layout->addWidget(new MemoryDialView(
                               plan, budgettesting::entryFor(plan, plan.modelName), role, shape, readOnly, binding,
                               [](std::uint64_t) {}, owner));
                       }});
    };
    using budgettesting::GB;
    const auto conversation = MemoryDialRole::conversation;
    const auto newChats = MemoryDialRole::defaultForNewChats;
    const auto compact = MemoryDialPresentation::compact;
    const auto detailed = MemoryDialPresentation::detailed;
    // Taken from the profile instead of written as a number, so the ceiling card stays exactly one
    // byte short if the profile changes.
    const std::uint64_t minimum61 = budgettesting::layers61Profile().planMinimumBytes();
    // The first amount is the budget and the second belongs to the device: 60 of 128 GB here. The
    // above-ceiling page turns the relation round with 200 against 128.
    dialShot("residency-compact", budgettesting::layers61Plan(60 * GB, 128 * GB), conversation, compact, false, true,
             std::nullopt);
    dialShot("residency-detailed", budgettesting::layers61Plan(60 * GB, 128 * GB), newChats, detailed, false, true, 0);
    dialShot("bounded-streaming", budgettesting::boundedPlan(6 * GB, 10 * GB), newChats, detailed, false, false,
             std::nullopt);
    dialShot("rung-ladder", budgettesting::qwen4Plan(50 * GB, 64 * GB), conversation, compact, false, true, 1);
    dialShot("refused-below-minimum", budgettesting::layers61Plan(5 * GB, 128 * GB), conversation, compact, false, true,
             std::nullopt);
    dialShot("above-ceiling", budgettesting::layers61Plan(200 * GB, 128 * GB), newChats, detailed, false, true,
             std::nullopt);
    // A budget that plans no run shows what a token reads streamed, for the other two strategies too.
    dialShot("refused-bounded-streaming", budgettesting::boundedPlan(1'000'000, 10 * GB), conversation, compact, false,
             true, std::nullopt);
    dialShot("refused-rung-ladder", budgettesting::qwen4Plan(1'000'000, 64 * GB), conversation, compact, false, true,
             std::nullopt);
    // Budget and device both end one byte below the minimum, so raising the budget within the
    // device could not help. In refused-below-minimum the device has 128 GB and a larger budget
    // could.
    dialShot("ceiling-card", budgettesting::layers61Plan(minimum61 - 1, minimum61 - 1), newChats, detailed, false,
             false, std::nullopt);
    // The same 5 GB plan as refused-below-minimum, now read-only and with a depth of 2, so the two
    // pictures show what a running turn changes in the dial.
    dialShot("turn-running", budgettesting::layers61Plan(5 * GB, 128 * GB), conversation, compact, true, true, 2);
    dialShot("read-ahead-unavailable", budgettesting::boundedPlan(6 * GB, 10 * GB, 2), conversation, compact, false,
             true, 2);
    // The dial over the sample model: a unit-preset K3 generated here, priced from its own files.
    out.push_back({"budget", "sample-model", [](QVBoxLayout* layout, QWidget* owner) {
                       // Static, so the model is generated and measured once and reused by the
                       // later pages. An empty result is kept as well: it is not tried again for
                       // the other widths and appearances.
                       static const std::optional<CatalogEntry> entry = []() -> std::optional<CatalogEntry> {
                           // Static too, so the generated files stay on disk after this function
                           // returns, for as long as the entry that was measured from them is in
                           // use.
                           static TemporaryFolder folder{"corvane-shots-sample-"};
                           const std::string sampleFolder = folder.path() + "/k3-chat";
                           k3generator::generatePublishedUnitTinyK3(sampleFolder, 1);
                           // The steps build on each other: the generated weights come first, then
                           // the accompanying files, and only then can the folder be opened as a
                           // sample model and measured. Entries asked for before measureMemory
                           // would have no measurement behind them.
                           writeSampleModelFiles(sampleFolder);
                           SampleModel sample = SampleModel::open(sampleFolder);
                           sample.measureMemory(std::filesystem::path(folder.path()) / "preparation");
                           const auto entries = sample.measuredEntries();
                           if (entries.empty()) return std::nullopt;
                           return entries.front();
                       }();
                       // Without an entry there is nothing to price, so the page keeps its title
                       // and stays otherwise empty instead of ending the whole run.
                       if (!entry) return;
                       // The budget and token limit are the sample model's defaults, and 64ull <<
                       // 30 gives the plan a device of 64 GiB, so the picture does not depend on
                       // the memory of the machine that draws it.
                       const BudgetPlan plan(ModelID::kimiK3, entry->descriptor.displayName, entry->memory,
                                             sampleModelDefaultBudgetBytes, sampleModelMaximumNewTokens, 64ull << 30,
                                             std::nullopt, 1);
                       layout->addWidget(new MemoryDialView(
                           plan, *entry, MemoryDialRole::conversation, MemoryDialPresentation::detailed, false,
                           std::nullopt, [](std::uint64_t) {}, owner));
                   }});
    // The storage settings page over a scripted source: no folder, each folder state, a running
    // measurement, an assessment with its cautions, the drives and the review state.
    const auto storageShot = [&out](const char* name, std::function<void(storagetesting::FakeStorageSource&)> seed) {
        // The source is made inside the builder, so every drawn page starts from its own seeded
        // state and cannot pass changes on to another.
        out.push_back({"storage", name, [seed](QVBoxLayout* layout, QWidget* owner) {
                           auto source = std::make_shared<storagetesting::FakeStorageSource>();
                           seed(*source);
                           auto* page = new StorageSettingsPage(
                               source, std::make_shared<storagetesting::ScriptedFolderChooser>(), nullptr, owner);
                           layout->addWidget(page);
                       }});
    };
    const auto storageDrives = [](storagetesting::FakeStorageSource& source) {
        VolumeDescriptor root;
        root.mountPath = "/";
        root.name = "System";
        root.isInternal = true;
        root.space.optimisticBytes = 412'000'000'000;
        VolumeDescriptor usb;
        usb.mountPath = "/media/models-ssd";
        usb.isEjectable = true;
        usb.space.isRemovable = true;
        // Zero bytes are a known figure, a full drive, and differ from the drive below, whose free
        // space is left unset. This drive also has no name, so the page must identify it by other
        // means.
        usb.space.dependableBytes = 0;
        usb.space.optimisticBytes = 0;
        VolumeDescriptor unknown;
        unknown.mountPath = "/mnt/archive";
        unknown.space.isReadOnly = true;
        unknown.writeRefusal = VolumeDescriptor::readOnlyRefusal;
        // The order matters: the unmeasured page changes the USB drive through index 1.
        source.volumesValue = {root, usb, unknown};
    };
    // Builds either a slow, week-old assessment or a fast one, with figures that agree with each
    // other so the card can be checked by hand.
    const auto storageReport = [](bool slow) {
        VolumeAssessmentReport report;
        report.locationPath = "/media/models-ssd/models";
        // 200 hours is 8 days and 8 hours, old enough to read as a past measurement.
        report.assessedAt = std::chrono::system_clock::now() - std::chrono::hours(200);
        report.space.optimisticBytes = 1'200'000'000'000;
        ReadSpotResult spot;
        spot.sequentialBytesRead = 256'000'000;
        // 256 MB in 0.67 s is about 382 MB/s, which matches the 380 MB/s given to the slow
        // classification below. In 0.05 s it is 5.12 GB/s.
        spot.sequentialSeconds = slow ? 0.67 : 0.05;
        spot.scatteredBytesRead = 64'000'000;
        spot.scatteredSeconds = slow ? 0.4 : 0.02;
        // 64 reads of 1,000,000 bytes make up the 64,000,000 scattered bytes above; changing one
        // of the three means changing another.
        spot.scatteredReadCount = 64;
        spot.scatteredReadBytes = 1'000'000;
        spot.shortReadCount = slow ? 1234 : 0;
        spot.cacheBypassed = !slow;
        spot.durationSeconds = 1.2;
        report.spot = spot;
        report.classification.linkClass = slow ? LinkClass::belowUSB3Gen2 : LinkClass::internalNVMe;
        if (slow) {
            report.classification.measuredBytesPerSecond = 380'000'000;
            // 2840 / 380 is about 7.5, so the named faster tier would be roughly seven and a half
            // times as quick. The fast report leaves these three fields unset.
            report.classification.fasterTierMultiple = 2'840'000'000.0 / 380'000'000.0;
            report.classification.fasterTierName = "USB4 tunnel, 40 Gb/s";
        }
        return report;
    };
    // Drives are listed but no folder is granted, which is the state of a first visit.
    storageShot("no-folders", [storageDrives](auto& source) { storageDrives(source); });
    storageShot("folders", [storageDrives](auto& source) {
        storageDrives(source);
        // The last argument goes through its three values in turn: true, false and not known. The
        // third folder also has an empty path, so its row has little more than a name to show.
        source.grant("models", "/media/models-ssd/models", true);
        source.grant("old-disk", "/mnt/old-disk/models", false);
        source.grant("lost", "", std::nullopt);
        source.outcome =
            StorageSettingsSource::AddOutcome{StorageSettingsSource::AddOutcome::Added{"/media/models-ssd/models"}};
        source.scanning = true;
    });
    storageShot("measuring", [storageDrives](auto& source) {
        storageDrives(source);
        source.grant("models", "/media/models-ssd/models", true);
        source.grant("second", "/home/me/models", true);
        // Must equal the path of a granted folder, since that is how the running measurement finds
        // its row. The progress of 96 of 320 million bytes is 30 percent, and the second folder
        // stays idle for comparison.
        source.inFlightValue = "/media/models-ssd/models";
        source.progressValue = ReadSpotProgress{ReadSpotProgress::Phase::sequential, 96'000'000, 320'000'000};
    });
    storageShot("assessed-slow", [storageDrives, storageReport](auto& source) {
        storageDrives(source);
        source.grant("models", "/media/models-ssd/models", true);
        // Reports are looked up by folder path, so the key has to match the granted path letter
        // for letter.
        source.reports["/media/models-ssd/models"] = storageReport(true);
    });
    storageShot("assessed-fast", [storageDrives, storageReport](auto& source) {
        storageDrives(source);
        source.grant("models", "/media/models-ssd/models", true);
        source.reports["/media/models-ssd/models"] = storageReport(false);
        // Replaces the 200 hours set by storageReport, so this page has a fresh assessment where
        // the slow page has an old one. The start error is set as well, to show it together with a
        // good result.
        source.reports["/media/models-ssd/models"].assessedAt = std::chrono::system_clock::now();
        source.startErrorValue = "The folder's access could not be opened.";
    });
    // A drive whose read test did not run: the row says it was not measured, and the card's free
    // space is the drive's figure now, as the drive list shows it.
    storageShot("unmeasured", [storageDrives](auto& source) {
        storageDrives(source);
        source.grant("models", "/media/models-ssd/models", true);
        // The drive now has 24.7 GB free while the report below still says 32 GB. The two differ
        // so that the picture tells which of them the card used. The optimistic figure is cleared
        // because the drive was seeded with a zero there.
        source.volumesValue[1].space.dependableBytes = 24'700'000'000;
        source.volumesValue[1].space.optimisticBytes.reset();
        VolumeAssessmentReport report;
        report.locationPath = "/media/models-ssd/models";
        report.assessedAt = std::chrono::system_clock::now();
        report.space.dependableBytes = 32'000'000'000;
        report.caution = "nothing under '/media/models-ssd/models' is large enough to measure a link with";
        source.reports["/media/models-ssd/models"] = report;
    });
    storageShot("errors", [](auto& source) {
        // No drives are seeded here, since their list is what failed to load. The folder errors
        // are set alongside, so the page shows several messages together.
        source.volumeErrorValue = "The mount table could not be read.";
        source.grant("models", "/media/models-ssd/models", true);
        source.locationErrorValue = "The bookmark could not be stored.";
        source.outcome = StorageSettingsSource::AddOutcome{
            StorageSettingsSource::AddOutcome::Failed{"The bookmark could not be stored."}};
    });
    storageShot("review", [](auto& source) { source.reviewNotice = "Sample review"; });
    // The destination picker sheet over scripted services: no folder, a folder that fits, one that
    // holds something else, one short of space, one whose space is unknown, a refused folder and a
    // start in progress.
    const auto pickerShot = [&out](const char* name,
                                   std::function<void(DownloadPickerApplication&, const std::string&)> seed,
                                   std::function<void(DestinationPickerModel&, const std::string&)> act) {
        // Both steps are copied into the builder: seed prepares the services before the model
        // exists, and act plays the user's part once the picker is built.
        out.push_back(
            {"picker", name, [seed, act](QVBoxLayout* layout, QWidget* owner) {
                 // Shared by all picker pages of the run and kept until the program ends, so a
                 // folder a page refers to does not vanish while it is drawn.
                 static TemporaryFolder pickerFolders("corvane-picker-shots-");
                 const std::string folder =
                     pickerFolders.file(std::string("Models-") + std::to_string(std::hash<const void*>{}(owner)));
                 // The folder has to exist before seed runs, because a case may write into it.
                 std::filesystem::create_directories(folder);
                 auto app = std::make_shared<DownloadPickerApplication>();
                 CatalogEntry entry;
                 entry.descriptor.id = ModelID{"kimi-k3"};
                 entry.descriptor.displayName = "Kimi K3";
                 entry.descriptor.source = ModelSource::huggingFaceRepo({"moonshot/Kimi-K3", std::string(40, 'b')});
                 // Payload and metadata come to 612.041 GB. The internal drive's 1.4 TB can hold
                 // that; the archive's 90 GB cannot, and it refuses writes as well.
                 entry.descriptor.payloadBytes = 612'000'000'000;
                 entry.descriptor.metadataBytes = 41'000'000;
                 entry.descriptor.payloadFileCount = 1'184;
                 entry.descriptor.metadataFileCount = 6;
                 app->entry = entry;
                 FreeSpace internal;
                 internal.optimisticBytes = 1'400'000'000'000;
                 internal.totalBytes = 2'000'000'000'000;
                 internal.isInternal = true;
                 internal.volumeName = "System";
                 app->storageService->spaces["/"] = internal;
                 VolumeDescriptor root;
                 root.mountPath = "/";
                 root.name = "System";
                 root.space = internal;
                 VolumeDescriptor archive;
                 archive.mountPath = "/media/archive";
                 archive.name = "Archive";
                 archive.space.optimisticBytes = 90'000'000'000;
                 archive.writeRefusal = "the volume is mounted read-only.";
                 app->listed = {root, archive};
                 // Runs after the defaults so that a case can override them, and before the model
                 // is made so that the model starts from the changed services.
                 seed(*app, folder);
                 DestinationPickerModel::Setup setup;
                 setup.model = ModelID{"kimi-k3"};
                 setup.services = app;
                 auto model = DestinationPickerModel::make(std::move(setup));
                 auto* picker = new DestinationPicker(model, nullptr, owner);
                 // As a plain widget the picker is laid out inside the page. Left as a window of
                 // its own it would be missing from the grabbed picture.
                 picker->setWindowFlags(Qt::Widget);
                 picker->setMinimumHeight(1000);
                 // Acts after the picker is attached to the model, so the view goes through the
                 // same change as in use instead of opening in the final state.
                 act(*model, folder);
                 layout->addWidget(picker);
             }});
    };
    const auto noSeed = [](DownloadPickerApplication&, const std::string&) {};
    // Takes the place of the system's folder dialog: the model is told the folder directly.
    const auto choose = [](DestinationPickerModel& model, const std::string& folder) { model.authorize(folder); };
    pickerShot("empty", noSeed, [](DestinationPickerModel&, const std::string&) {});
    pickerShot("fits", noSeed, choose);
    pickerShot(
        "occupied",
        [](DownloadPickerApplication&, const std::string& folder) {
            // A plain file stands where the model's folder would go, under the last part of the
            // repository's name. The stream is a temporary, so it is closed and its text written
            // out by the end of this statement, before the folder is authorized.
            std::ofstream(folder + "/Kimi-K3") << "not a folder";
        },
        choose);
    pickerShot(
        "refused",
        [](DownloadPickerApplication& app, const std::string&) {
            // 200 GB free against the 612.041 GB needed, so the folder is short by about 412 GB.
            app.storageService->spaces["/"].optimisticBytes = 200'000'000'000;
        },
        choose);
    pickerShot(
        "unknown",
        [](DownloadPickerApplication& app, const std::string&) {
            // Clears the free space figure; an unknown amount is a separate state from too little.
            app.storageService->spaces["/"].optimisticBytes.reset();
            app.runtime = false;
        },
        choose);
    pickerShot(
        "pick-error",
        [](DownloadPickerApplication& app, const std::string&) {
            app.storageService->scopeFailure = "the folder is not readable by this user";
        },
        choose);
    pickerShot("starting", noSeed, [](DestinationPickerModel& model, const std::string& folder) {
        // In the order a user would follow: a folder has to be chosen before the start can mean
        // anything, and the options are opened first so that the picture shows them while the
        // start is in progress.
        model.authorize(folder);
        model.setAdvancedOptionsExpanded(true);
        model.startPressed();
    });
    // The download detail page: two transfers with a warning, a stale plan that disagrees with its
    // index, and a transfer without a plan.
    const auto detailShot = [&out](const char* name, std::function<void(DownloadDetailFake&)> seed) {
        out.push_back({"download-detail", name, [seed](QVBoxLayout* layout, QWidget* owner) {
                           // A new source for every page, seeded before the view is made, so the
                           // view's first reading already finds the transfers.
                           auto source = std::make_shared<DownloadDetailFake>();
                           seed(*source);
                           auto* view = new DownloadDetailView(
                               ModelID{"kimi-k3"}, source, [] {}, owner);
                           view->setMinimumHeight(1100);
                           layout->addWidget(view);
                       }});
    };
    const auto detailPlanOf = [](std::optional<IndexClaim> index, std::string revision) {
        std::vector<RepoFile> files{RepoFile{"index.json", 2'400, FileDigest::gitBlobSHA1("aa"), false},
                                    RepoFile{"config.json", 1'200, FileDigest::gitBlobSHA1("bb"), false}};
        // Forty files of 14.8 GB make 592 GB, exactly what the two-transfers page claims in its
        // index. Changing the number or size of the files here breaks that match and would turn
        // the plain case into a disagreeing one.
        for (int layer = 0; layer < 40; ++layer)
            files.push_back(RepoFile{"layers/" + std::to_string(layer) + "/experts.bin", 14'800'000'000,
                                     FileDigest::sha256("cc"), true});
        return std::make_shared<const DownloadPlan>(DownloadPlan::make(
            ModelID{"kimi-k3"}, {"moonshot/Kimi-K3", std::move(revision)}, std::move(files), std::move(index)));
    };
    const auto detailTransferOf = [](DownloadState state, std::optional<std::string> path,
                                     std::shared_ptr<const DownloadPlan> plan, int hoursAgo) {
        DownloadTransferSummary transfer;
        transfer.job = DownloadJobID::random();
        transfer.state = std::move(state);
        transfer.destinationPath = std::move(path);
        transfer.plan = std::move(plan);
        // Counted back from a fixed moment and not from the clock, so the transfers keep the same
        // dates in every run. For hoursAgo 30 the result is 1,765,000,000 - 108,000 =
        // 1,764,892,000 seconds.
        transfer.updatedAt = SystemTime(std::chrono::seconds(1'765'000'000 - hoursAgo * 3600));
        return transfer;
    };
    // The helper lambdas are captured by value because they are locals of shots(), which has
    // returned by the time this seed runs. The second transfer has neither destination nor plan,
    // so one page shows a full and a bare entry.
    detailShot("two-transfers", [=](DownloadDetailFake& source) {
        source.listed = {
            detailTransferOf(
                DownloadState{DownloadState::Active{}}, "/media/models-ssd/Kimi-K3",
                detailPlanOf(IndexClaim{40, 592'000'000'000, std::nullopt, std::nullopt}, std::string(40, 'e')), 1),
            detailTransferOf(DownloadState{DownloadState::Cancelled{}}, std::nullopt, nullptr, 30)};
    });
    detailShot("stale", [=](DownloadDetailFake& source) {
        // The index claims 41 and 600 GB while the plan's files add up to 40 and 592 GB, so both
        // figures disagree. The revision is a branch name here and not a string of 40 characters.
        auto transfer =
            detailTransferOf(DownloadState{DownloadState::Cancelled{}}, "/home/me/Models/Kimi-K3",
                             detailPlanOf(IndexClaim{41, 600'000'000'000, std::nullopt, std::nullopt}, "main"), 2);
        transfer.catalogEntryIsStale = true;
        source.listed = {transfer};
    });
    detailShot("no-plan", [=](DownloadDetailFake& source) {
        // Set as the draft and not as a listed transfer: the index is still being resolved, so
        // there is no plan to show yet.
        source.draft = detailTransferOf(DownloadState{DownloadState::ResolvingIndex{}}, std::nullopt, nullptr, 0);
    });
    // These shots are all filed under one screen name, which is supplied here; the two lists after
    // it bring their own.
    for (auto& shot : modelPageShots()) out.push_back({"model-page", shot.name, shot.build});
    for (auto& shot : catalogShots()) out.push_back({shot.screen, shot.name, shot.build});
    for (auto& [screen, name, build] : chatScreenShots()) out.push_back({screen, name, std::move(build)});
    // The downloads page: empty, one transfer in every state, and the restore cards.
    const auto downloadsShot = [&out](const char* name, std::function<void(DownloadsPageFake&)> seed) {
        out.push_back({"downloads", name, [seed](QVBoxLayout* layout, QWidget* owner) {
                           auto source = std::make_shared<DownloadsPageFake>();
                           seed(*source);
                           auto* view = new DownloadsView(source, nullptr, {}, owner);
                           // The page with one row per state needs far more room than the others:
                           // ten rows get 2600 pixels, an empty or single-row page 700.
                           view->setMinimumHeight(source->listed.size() > 3 ? 2600 : 700);
                           layout->addWidget(view);
                       }});
    };
    // Adds one row to the source, and with controller set also the facts of a live transfer. Those
    // are stored under the row's own random job id, which is how the two are matched.
    const auto downloadsRow = [](DownloadState state, int minutesAgo, bool controller, DownloadsPageFake& source) {
        TransferPresentation presentation;
        presentation.job = DownloadJobID::random();
        presentation.model = ModelID{"kimi-k3"};
        presentation.displayName = "Kimi K3";
        presentation.destinationPath = "/media/models-ssd/Kimi-K3";
        presentation.declaredBytes = 612'000'000'000;
        presentation.state = std::move(state);
        // Minutes before a fixed moment. The rows of the every-state page use 1 to 10, so their
        // order by time has no ties.
        presentation.updatedAt = SystemTime(std::chrono::seconds(1'765'000'000 - minutesAgo * 60));
        presentation.hasCatalogEntry = true;
        if (controller) {
            TransferControllerFacts facts;
            facts.destinationPath = presentation.destinationPath;
            facts.volumeName = "models-ssd";
            source.controllers[presentation.job] = facts;
        }
        source.listed.push_back(presentation);
    };
    downloadsShot("empty", [](DownloadsPageFake&) {});
    downloadsShot("every-state", [downloadsRow](DownloadsPageFake& source) {
        // Shared by the rows that carry progress, with figures that agree: 201 of 612 GB and 390
        // of 1190 files are both about 33 percent. At 412 MB/s the remaining 411 GB would take
        // close to 1000 seconds.
        ProgressSnapshot snapshot;
        snapshot.totalBytes = 612'000'000'000;
        snapshot.verifiedBytes = 201'000'000'000;
        snapshot.filesTotal = 1190;
        snapshot.filesDone = 390;
        snapshot.bytesPerSecond = 412'000'000;
        downloadsRow(DownloadState{DownloadState::Active{snapshot}}, 1, true, source);
        downloadsRow(DownloadState{DownloadState::Paused{snapshot}}, 2, true, source);
        downloadsRow(DownloadState{DownloadState::Interrupted{snapshot, {InterruptionReason::Network{}}}}, 3, true,
                     source);
        downloadsRow(DownloadState{DownloadState::Verifying{{VerificationPhase::FileDigests{}}, snapshot}}, 4, true,
                     source);
        downloadsRow(DownloadState{DownloadState::Cancelled{snapshot}}, 5, true, source);
        // The 612 GB declared plus 41 MB of metadata, and 1184 + 6 = 1190 files, the same totals
        // as on the picker pages.
        downloadsRow(DownloadState{DownloadState::Ready{612'041'000'000, 1190}}, 6, true, source);
        downloadsRow(DownloadState{DownloadState::Incomplete{2, 29'000'000}}, 7, true, source);
        // Error number 5 is EIO, an input or output error, as a failing drive would report.
        downloadsRow(DownloadState{DownloadState::Failed{StorageCoreError::posix("open", "/media/models-ssd", 5)}}, 8,
                     true, source);
        downloadsRow(DownloadState{DownloadState::ResolvingIndex{}}, 9, true, source);
        // The one row on this page without a controller, since nothing has been started that could
        // be controlled.
        downloadsRow(DownloadState{DownloadState::NotStarted{}}, 10, false, source);
    });
    downloadsShot("restore-cards", [downloadsRow](DownloadsPageFake& source) {
        source.setupError = "the job-state store could not be opened: Permission denied";
        source.serviceError = "saved transfers could not be read: truncated record";
        // The first issue names its model and path; the second has neither, so the card must also
        // make sense with just a reason.
        source.issues = {{DownloadJobID::random(), ModelID{"kimi-k3"}, "/media/models-ssd/Kimi-K3",
                          "the saved plan no longer matches the catalog"},
                         {DownloadJobID::random(), std::nullopt, "", "the record names no model"}};
        // Together these two describe a restore that is supported but has not finished.
        source.restores = true;
        source.restoreCompleted = false;
        downloadsRow(DownloadState{DownloadState::Cancelled{}}, 1, false, source);
        // Refers to the row added on the line before, so it has to stay after that call; on an
        // empty list back() would be undefined.
        source.listed.back().reason = "Waiting for current model information.";
    });
    return out;
}

// Lays the page out at a fixed width, lets its height follow from the content, and writes the
// picture. The page is shown because widgets get their final style and geometry then. The result
// is false when the image could not be written.
bool save(QWidget* page, int width, const QString& path) {
    page->setFixedWidth(width);
    page->layout()->activate();
    // A layout with wrapping text has a height that depends on its width, so it is asked for the
    // height at this width; otherwise the size hint is enough.
    const int height =
        page->layout()->hasHeightForWidth() ? page->layout()->totalHeightForWidth(width) : page->sizeHint().height();
    page->resize(width, height);
    page->show();
    QApplication::processEvents();
    // Wrapped texts settle their heights once laid out at the final width: measure again.
    page->layout()->invalidate();
    // The second measurement replaces the first one. Without it, a text that wrapped into more
    // lines at its real width would be cut off at the bottom.
    page->layout()->activate();
    page->resize(width, page->layout()->totalHeightForWidth(width));
    QApplication::processEvents();
    const bool ok = page->grab().save(path);
    // Hidden again before the next page is made, so that visible pages do not pile up.
    page->hide();
    return ok;
}

}  // namespace

// Printed to standard output when help is asked for and to standard error when the arguments are
// wrong.
constexpr const char* uiScreenshotsUsage =
    "usage: ui-screenshots DIR\n"
    "  Renders every screen offscreen, in the light and the dark appearance, as PNG files into DIR\n"
    "  (made when missing), then the window over each family's generated sample model (K3, V4,\n"
    "  V4.1, Qwen4) running a turn with its instruments scrolled to their end, and for K3 a\n"
    "  regenerated reply, a send the budget refuses, the context limit and the chat reopened; then the\n"
    "  V4, V4.1 and Qwen4 copies added in Storage beside a K3 launch, listed and each running a turn.\n";

// Returns 0 on success or help, 2 for wrong arguments and 1 when the folder or a picture could not
// be written. It stops at the first failure, and the pictures written before it stay in the
// folder.
int main(int argc, char** argv) {
    // Read before Qt sees the arguments: help writes nothing, and no folder is made for it.
    if (corvane::asksForHelp(argc, argv)) {
        std::cout << uiScreenshotsUsage;
        return 0;
    }
    // Set before QApplication is constructed, as that is when Qt picks its platform. The final 0
    // keeps a value already in the environment, so a caller can still choose another platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // Checked after QApplication has removed the options it knows from argc. With "-platform
    // offscreen out" the count falls from 4 to 2 and the call is accepted.
    if (argc != 2) {
        std::cerr << uiScreenshotsUsage;
        return 2;
    }
    const QString directory = QString::fromLocal8Bit(argv[1]);
    // mkpath creates missing parent folders too and succeeds when the folder already exists, so a
    // second run overwrites pictures of the same name.
    if (!QDir().mkpath(directory)) {
        std::cerr << "ui-screenshots: cannot create " << argv[1] << "\n";
        return 1;
    }
    CVAccessibility::install();
    int written = 0;
    for (const auto& [appearanceName, appearance] :
         {std::pair{"light", CVAppearance::light}, std::pair{"dark", CVAppearance::dark}}) {
        // Applied before any page of this appearance is built, so widgets that read colours or
        // fonts in their constructors get the right ones.
        CVTheme::apply(application, appearance);
        for (const auto& [widthName, width] : {std::pair{"narrow", 340}, std::pair{"wide", 720}}) {
            for (const auto& shot : shots()) {
                // The page owns its widgets, so they are all destroyed at the end of each turn and
                // one page's state does not reach the next.
                std::unique_ptr<QWidget> page(gallery(shot.screen + " · " + shot.name));
                shot.build(static_cast<QVBoxLayout*>(page->layout()), page.get());
                // Collects any spare height at the bottom, which keeps the content together at the
                // top of the page.
                static_cast<QVBoxLayout*>(page->layout())->addStretch(1);
                const QString path = QStringLiteral("%1/%2-%3-%4-%5.png")
                                         .arg(directory, shot.screen, shot.name, QString::fromLatin1(widthName),
                                              QString::fromLatin1(appearanceName));
                if (!save(page.get(), width, path)) {
                    std::cerr << "ui-screenshots: cannot write " << path.toStdString() << "\n";
                    return 1;
                }
                ++written;
            }
            // Increased contrast: hairlines and hatches change.
            ScopedAccessibilitySettings contrast(std::make_shared<FixedAccessibilitySettings>(true, false));
            // The contrast setting above lasts to the end of this width's turn, so it covers both
            // the building and the saving of this page. It comes after the loop over the shots,
            // which therefore keep normal contrast.
            std::unique_ptr<QWidget> page(gallery("contrast"));
            auto* layout = static_cast<QVBoxLayout*>(page->layout());
            layout->addWidget(new CVHairline(page.get()));
            auto* hatch = new Hatch(CVColor::slate, 6, 1, page.get());
            hatch->setFixedHeight(20);
            layout->addWidget(hatch);
            layout->addStretch(1);
            const QString path =
                QStringLiteral("%1/tokens-increased-contrast-%2-%3.png")
                    .arg(directory, QString::fromLatin1(widthName), QString::fromLatin1(appearanceName));
            if (!save(page.get(), width, path)) return 1;
            ++written;
        }
        // Outside the loop over widths because the windows have sizes of their own; they are drawn
        // once per appearance. A negative result means failure, so it must be caught before it is
        // added to the count.
        const int windows = writeShellShots(directory, QString::fromLatin1(appearanceName));
        if (windows < 0) {
            std::cerr << "ui-screenshots: cannot write a window screenshot\n";
            return 1;
        }
        written += windows;
        const int settingsPages = writeSettingsModelPageShots(directory, QString::fromLatin1(appearanceName));
        if (settingsPages < 0) {
            std::cerr << "ui-screenshots: cannot write a settings model page screenshot\n";
            return 1;
        }
        written += settingsPages;
    }
    // The window over each family's generated sample model, in the light appearance.
    CVTheme::apply(application, CVAppearance::light);
    // The appearance loop ended on dark, so the theme had to be set back to light before these
    // windows are built.
    const int familyWindows = writeFamilyTurnShots(directory);
    if (familyWindows < 0) {
        std::cerr << "ui-screenshots: cannot write a family's window screenshot\n";
        return 1;
    }
    written += familyWindows;
    // The one line a successful drawing run prints to standard output itself, as JSON, so a script
    // can read the count; the error messages here go to standard error.
    std::cout << "{\"screenshots\": " << written << "}\n";
    return 0;
}
