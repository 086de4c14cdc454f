// The navigation stack: registered pages are built for pushed destinations, back pops them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

#include "ui/navigation/NavigationStack.hpp"

namespace corvane {
namespace {

// The change count at the end is 4: two successful pushes, one back and one return to the root.
// The refused push and the back at the root must not report a change.
TEST(NavigationStack, PushBackAndUnregisteredKinds) {
    auto* root = new QLabel("root");
    NavigationStack stack(root);
    int changes = 0;
    stack.setOnPathChanged([&] { ++changes; });
    std::vector<std::string> built;
    stack.registerPage("model", [&](const NavigationDestination& destination, NavigationStack&) {
        built.push_back(destination.value);
        return new QLabel(QString::fromStdString(destination.value));
    });
    EXPECT_FALSE(stack.push({"settings", "x"})) << "nothing registered for it";
    EXPECT_EQ(stack.currentPage(), root);
    EXPECT_TRUE(stack.push({"model", "kimi-k3"}));
    EXPECT_TRUE(stack.push({"model", "qwen4"}));
    EXPECT_EQ(built, (std::vector<std::string>{"kimi-k3", "qwen4"}));
    EXPECT_EQ(stack.path(), (std::vector<NavigationDestination>{{"model", "kimi-k3"}, {"model", "qwen4"}}));
    // Taken before going back, because afterwards the stack no longer hands out this page.
    QPointer<QWidget> top = stack.currentPage();
    stack.back();
    EXPECT_EQ(static_cast<QLabel*>(stack.currentPage())->text(), "kimi-k3");
    // The popped page is deleted through a posted event, and no event loop runs here, so the event
    // is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(top.isNull()) << "a popped page is deleted";
    stack.popToRoot();
    EXPECT_EQ(stack.currentPage(), root);
    stack.back();
    EXPECT_EQ(stack.currentPage(), root) << "back at the root does nothing";
    EXPECT_EQ(changes, 4);
}

// The window is never shown. isVisibleTo() tells whether a widget would be visible if the window
// were, so the header and the root page can be checked without a display step.
TEST(NavigationStack, TheRootHeaderShowsOnlyAtTheRoot) {
    QWidget window;
    auto* root = new QLabel("root");
    // Made with new and given a parent, so the window deletes the stack.
    auto* stack = new NavigationStack(root, &window);
    auto* header = new QLabel("header");
    stack->setRootHeader(header);
    stack->registerPage("model", [](const NavigationDestination& destination, NavigationStack&) {
        return new QLabel(QString::fromStdString(destination.value));
    });
    EXPECT_TRUE(header->isVisibleTo(&window));
    EXPECT_EQ(stack->currentPage(), root) << "the root page, not the header above it";

    // Asserted, since the checks below mean nothing unless a page really covers the root.
    ASSERT_TRUE(stack->push({"model", "kimi-k3"}));
    EXPECT_FALSE(header->isVisibleTo(&window)) << "a pushed page covers the root with its header";
    EXPECT_FALSE(root->isVisibleTo(&window));

    stack->back();
    EXPECT_TRUE(header->isVisibleTo(&window));
    EXPECT_TRUE(root->isVisibleTo(&window));
    EXPECT_EQ(stack->rootHeader(), header);
}

}  // namespace
}  // namespace corvane
