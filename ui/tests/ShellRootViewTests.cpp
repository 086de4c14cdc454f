// The window's root: refusal alone, the banner directly above the layout, the appearance palette.
#include <gtest/gtest.h>

#include <QLayout>

#include "app/testing/AppStateHarness.hpp"
#include "ui/design/CVTheme.hpp"
#include "ui/shell/LaunchRefusalView.hpp"
#include "ui/shell/RootView.hpp"

namespace corvane {
namespace {

TEST(ShellRootView, RefusedLaunchShowsOnlyTheRefusal) {
    testing::AppStateHarness harness;
    auto model = AppModel::makeLaunchRefusal(harness.context);
    int layouts = 0;
    // The builder counts its calls. A count of 0 shows that the normal layout was not even created
    // for a refused launch, which a null layoutWidget() alone would not prove.
    RootView root(model, [&layouts](QWidget* parent) {
        ++layouts;
        return new QWidget(parent);
    });
    EXPECT_NE(root.refusal(), nullptr);
    EXPECT_EQ(root.banner(), nullptr);
    EXPECT_EQ(root.layoutWidget(), nullptr);
    EXPECT_EQ(layouts, 0);
    model.reset();
}

TEST(ShellRootView, BannerSitsDirectlyAboveTheLayoutWhileANoticeIsHeld) {
    testing::AppStateHarness harness;
    auto model = harness.make();
    RootView root(model, [](QWidget* parent) { return new QWidget(parent); });
    root.resize(1120, 720);
    root.show();
    EXPECT_EQ(root.banner(), nullptr);
    // A layout normally recomputes on a later event. Activating it applies the geometry at once,
    // so the positions can be checked without running the event loop.
    root.layout()->activate();
    EXPECT_EQ(root.layoutWidget()->geometry(), root.rect());

    model->visualReviewNotice.set(std::string("Visual review preview"));
    root.layout()->activate();
    ASSERT_NE(root.banner(), nullptr);
    EXPECT_EQ(root.banner()->y(), 0);
    EXPECT_EQ(root.banner()->width(), 1120);
    // The layout starts exactly where the banner ends, with no gap, whatever height the banner's
    // text gives it.
    EXPECT_EQ(root.layoutWidget()->y(), root.banner()->height());

    // Clearing the notice must remove the banner, so that banner() returns null again as it did
    // before the first notice.
    model->visualReviewNotice.set(std::nullopt);
    root.layout()->activate();
    EXPECT_EQ(root.banner(), nullptr);
}

TEST(ShellRootView, AppearanceChoiceRepaintsTheWindowAtOnce) {
    testing::AppStateHarness harness;
    auto model = harness.make();
    // This test passes no layout builder, since only the root's own palette is examined.
    RootView root(model, nullptr);
    model->setAppearance(AppAppearance::dark);
    EXPECT_EQ(root.appearance(), CVAppearance::dark);
    EXPECT_EQ(root.palette().color(QPalette::Window), CVTheme::palette(CVAppearance::dark).color(QPalette::Window));
    model->setAppearance(AppAppearance::light);
    EXPECT_EQ(root.appearance(), CVAppearance::light);
    model->setAppearance(AppAppearance::system);
    // The system choice depends on the machine running the test, so the expectation is resolved by
    // the theme and not fixed to light or dark.
    EXPECT_EQ(root.appearance(), CVTheme::resolve(CVAppearanceChoice::system));
}

}  // namespace
}  // namespace corvane
