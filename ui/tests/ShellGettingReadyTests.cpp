// The "Chats" column's getting-ready content, the launch-refusal view and the review banner.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "ui/design/CVAccessibility.hpp"
#include "ui/shell/GettingReadyContent.hpp"
#include "ui/shell/LaunchRefusalView.hpp"

namespace corvane {
namespace {

// One row of the table below: a readiness and the complete text it must produce. The whole of
// expected is compared, so a change to a symbol name or a single word fails the row.
struct ShellReadyCase {
    const char* name;
    NewChatReadiness readiness;
    GettingReadyText expected;
};

std::optional<std::string> shellCatalogName(const ModelID& id) {
    // Only the ID "known" has a name. Any other takes the nullopt path, which is how the row with
    // "local/odd" shows that the text falls back to the ID itself.
    if (id.rawValue == "known") return std::string("Kimi K3");
    return std::nullopt;
}

class ShellGettingReady : public ::testing::TestWithParam<ShellReadyCase> {};

TEST_P(ShellGettingReady, ChoosesTheNextStep) {
    EXPECT_EQ(gettingReadyText(GetParam().readiness, shellCatalogName), GetParam().expected);
}

using ShellKind = NewChatReadiness::Kind;

// The values of each expected text are the symbol, the title, the explanation, the button's title
// and whether progress is shown. The two rows that show progress, loading and scanning, are also
// the two without a button title. The last argument makes each row's name part of the test's name,
// so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Readiness, ShellGettingReady,
    ::testing::Values(
        ShellReadyCase{"ReadyUsesTheCatalogName",
                       NewChatReadiness::ready(ModelID{"known"}),
                       {"bubble.left.and.bubble.right", "Start a conversation", "Kimi K3 is verified and ready.",
                        "New chat", false}},
        ShellReadyCase{"VerificationWithoutEntryShowsTheId",
                       NewChatReadiness::needsVerification(ModelID{"local/odd"}),
                       {"checkmark.shield", "Verify local/odd",
                        "Open Models and verify all published files before starting a chat.", "Open Models", false}},
        ShellReadyCase{"LoadingSpinsWithoutButton",
                       NewChatReadiness::of(ShellKind::loading),
                       {"arrow.triangle.2.circlepath", "Loading models", "Checking the current model catalog.",
                        std::nullopt, true}},
        ShellReadyCase{"CatalogUnavailableOffersRetry",
                       NewChatReadiness::of(ShellKind::catalogUnavailable),
                       {"wifi.exclamationmark", "Models could not be loaded",
                        "No saved catalog is available. Check the connection and try again.", "Try again", false}},
        ShellReadyCase{"NoLocationOpensStorage",
                       NewChatReadiness::of(ShellKind::needsStorageLocation),
                       {"folder.badge.plus", "Choose a model folder",
                        "Give Corvane access to the folder where local models are kept.", "Open Storage", false}},
        ShellReadyCase{"ScanningSpinsWithoutButton",
                       NewChatReadiness::of(ShellKind::scanning),
                       {"externaldrive", "Scanning your folders",
                        "Looking for complete Corvane models in the folders you chose.", std::nullopt, true}},
        ShellReadyCase{
            "NothingRunnableOpensModels",
            NewChatReadiness::of(ShellKind::needsModel),
            {"square.stack.3d.up", "Choose a model",
             "Browse the current catalog, inspect local copies, or start a download.", "Open Models", false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShellGettingReadyWidget, ButtonRunsItsActionOncePerPress) {
    // Declared before the widget, whose action holds a reference to it, so the counter outlives
    // the widget.
    int presses = 0;
    // A null lookup is accepted in place of a catalog function; this readiness carries no model to
    // look up.
    GettingReadyContent content(gettingReadyText(NewChatReadiness::of(ShellKind::catalogUnavailable), nullptr),
                                [&presses] { ++presses; });
    content.resize(600, 400);
    content.show();
    ASSERT_NE(content.actionButton(), nullptr);
    QTest::mouseClick(content.actionButton(), Qt::LeftButton);
    EXPECT_EQ(presses, 1);
    // The second press shows that the button stays usable after its action has run, and the exact
    // counts show that no press fires twice.
    QTest::mouseClick(content.actionButton(), Qt::LeftButton);
    EXPECT_EQ(presses, 2);
}

TEST(ShellGettingReadyWidget, ProgressStandsInForTheSymbolAndOffersNoButton) {
    // An action is supplied here, yet no button may appear, because the scanning text has no
    // button title.
    GettingReadyContent content(gettingReadyText(NewChatReadiness::of(ShellKind::scanning), nullptr), [] {});
    EXPECT_EQ(content.actionButton(), nullptr);
    auto* spinner = content.findChild<QProgressBar*>(QStringLiteral("getting-ready-progress"));
    ASSERT_NE(spinner, nullptr);
    // The spinner speaks the title, so a screen reader says what is in progress and not merely
    // that something is.
    EXPECT_EQ(spinner->accessibleName(), QStringLiteral("Scanning your folders"));
    // A title without an action shows no button either.
    GettingReadyContent withoutAction(gettingReadyText(NewChatReadiness::of(ShellKind::needsModel), nullptr), nullptr);
    EXPECT_EQ(withoutAction.actionButton(), nullptr);
}

TEST(ShellLaunchRefusal, ShowsTheThreeTextsAsOneElement) {
    const AppModel::LaunchRefusal& refusal = AppModel::visualReviewRefusal();
    // The view is given the same refusal the application model supplies, so the wording checked
    // below is the real one and not a copy made for the test.
    LaunchRefusalView view(refusal);
    view.resize(400, 600);
    view.show();
    EXPECT_EQ(view.objectName(), QStringLiteral("launch-refusal"));
    auto* title = view.findChild<QLabel*>(QStringLiteral("launch-refusal-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Corvane did not open"));
    EXPECT_EQ(view.findChild<QLabel*>(QStringLiteral("launch-refusal-note"))->text(),
              QStringLiteral("No conversations, defaults, or storage locations were opened."));
    // The view's own accessible name begins with the title followed by a comma and a space, so the
    // texts are spoken as one phrase.
    EXPECT_TRUE(view.accessibleName().startsWith(QStringLiteral("Corvane did not open, ")));
    // The title's parent is the column that holds the texts, and its width is capped at 480.
    EXPECT_LE(title->parentWidget()->width(), 480);
}

// The shield is not spoken; in a narrow window the texts wrap inside the window and stay centred,
// in a wide one the column takes its full 480.
TEST(ShellLaunchRefusal, ShieldIsSilentAndTheColumnFollowsTheWindowUpTo480) {
    LaunchRefusalView view(AppModel::visualReviewRefusal());
    auto* shield = view.findChild<QWidget*>(QStringLiteral("launch-refusal-symbol"));
    ASSERT_NE(shield, nullptr);
    EXPECT_TRUE(CVAccessibility::isHidden(shield));
    auto* message = view.findChild<QLabel*>(QStringLiteral("launch-refusal-message"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->alignment().testFlag(Qt::AlignHCenter));
    EXPECT_TRUE(message->wordWrap());

    view.resize(300, 600);
    view.show();
    // The layout takes effect through posted events, so the geometry is read only after they have
    // been handled.
    QApplication::processEvents();
    // right() is the left edge plus the width minus 1, so a column that fills the 300 wide window
    // ends at 299. Together with the next check this keeps it inside on both sides.
    EXPECT_LE(view.column()->geometry().right(), 300);
    EXPECT_GE(view.column()->x(), 0);
    // At least two lines' height means the text has wrapped and was not cut off or left on one
    // line.
    EXPECT_GE(message->height(), 2 * message->fontMetrics().height()) << "the message wraps";

    view.resize(1120, 700);
    QApplication::processEvents();
    EXPECT_EQ(view.column()->width(), LaunchRefusalView::maximumWidth);
    // With a column of 480 in a window of 1120 the margins are 320 each: the column spans 320 to
    // 799 and the window 0 to 1119, and both centres come out as 559 in whole numbers.
    EXPECT_EQ(view.column()->geometry().center().x(), view.rect().center().x()) << "centred in the window";
}

TEST(ShellReviewBanner, SpansTheWidthWithTheSymbolTwelveIn) {
    ReviewPreviewBanner banner(QStringLiteral("Visual review preview"));
    // The height is the banner's own hint, so only the width is imposed by the test.
    banner.resize(900, banner.sizeHint().height());
    banner.show();
    EXPECT_EQ(banner.objectName(), QStringLiteral("visual-review-preview-banner"));
    EXPECT_EQ(banner.findChild<QWidget*>(QStringLiteral("review-preview-symbol"))->x(), 12);
    // Expanding lets a layout stretch the banner over the full width; the fixed 900 above would
    // not reveal a policy that prevents it.
    EXPECT_EQ(banner.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
}

}  // namespace
}  // namespace corvane

#include <QTemporaryDir>

#include "ui/shell/AppIcon.hpp"

namespace corvane {
namespace {

TEST(ShellAppIcon, TreeHoldsEverySizeDrawnOpaqueInTheMiddleAndClearInTheCorner) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The function returns an optional that holds a value on failure, so nullopt means the tree
    // was written.
    ASSERT_EQ(writeAppIconTree(root.path()), std::nullopt);
    for (int size : appIconSizes()) {
        // The second placeholder occurs twice and one arg() call fills both, so a size of 48 gives
        // hicolor/48x48. A missing or unreadable file yields a null image, which the next check
        // catches.
        const QImage image(
            QStringLiteral("%1/hicolor/%2x%2/apps/oxel.tavernicolan.corvane.png").arg(root.path()).arg(size));
        ASSERT_FALSE(image.isNull()) << size;
        EXPECT_EQ(image.size(), QSize(size, size));
        // The sample point scales with the icon: at 48 it is (24, 9), halfway across and near the
        // top. Alpha 255 there and 0 at the corner show a drawn shape on a clear ground.
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 5)), 255) << size;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
    }
    // A second run replaces the files in place.
    EXPECT_EQ(writeAppIconTree(root.path()), std::nullopt);
}

}  // namespace
}  // namespace corvane

#include <QPainterPath>

#include "ui/design/CVSymbols.hpp"
#include "ui/shell/SettingsSections.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {
namespace {

// Every symbol the window names has a drawing of its own: it resolves, and it is not the question
// mark that stands in for an unknown name.
TEST(ShellSymbolNames, EveryNameTheWindowUsesHasItsOwnDrawing) {
    // These names are written out by hand; the two loops below add the ones that can be asked from
    // the code. A symbol used elsewhere in the window has to be added here to be covered.
    std::vector<std::string> names = {"exclamationmark.shield.fill",
                                      "eye.trianglebadge.exclamationmark",
                                      "square.and.pencil",
                                      "gearshape",
                                      "slider.horizontal.3",
                                      "chevron.left",
                                      "chevron.right",
                                      "doc.badge.xmark"};
    // Ready and needsVerification are built by their own factories because they carry a model ID;
    // the other kinds go through of(). The kinds are listed by hand, so a new one is covered only
    // once it is added.
    for (const auto kind :
         {ShellKind::ready, ShellKind::needsVerification, ShellKind::loading, ShellKind::catalogUnavailable,
          ShellKind::needsStorageLocation, ShellKind::scanning, ShellKind::needsModel})
        names.push_back(gettingReadyText(kind == ShellKind::ready ? NewChatReadiness::ready(ModelID{"m"})
                                         : kind == ShellKind::needsVerification
                                             ? NewChatReadiness::needsVerification(ModelID{"m"})
                                             : NewChatReadiness::of(kind),
                                         nullptr)
                            .systemImage);
    for (const auto section : AppModel::allSettingsSections())
        names.push_back(settingsSectionLook(section).systemImage);

    const QPainterPath unknown = CVSymbols::path("no.such.symbol", 32);
    for (const std::string& name : names) {
        EXPECT_TRUE(ShellSymbols::has(name)) << name;
        const QPainterPath drawn = ShellSymbols::path(name, 32);
        EXPECT_FALSE(drawn.isEmpty()) << name;
        EXPECT_NE(drawn, unknown) << name << " draws the unknown-name stand-in";
        // The drawing may overshoot its 32 unit box by 2 on each side, so its bounds must lie
        // between -2 and 34 both ways.
        EXPECT_TRUE(QRectF(0, 0, 32, 32).adjusted(-2, -2, 2, 2).contains(drawn.boundingRect())) << name;
    }
    // The notes and the downloads' empty state draw through the design system's own set.
    for (const char* shared :
         {"doc.badge.xmark", "arrow.down.circle", "chevron.left", "square.stack.3d.up", "folder.badge.plus"})
        EXPECT_TRUE(CVSymbols::has(shared)) << shared;
}

}  // namespace
}  // namespace corvane
