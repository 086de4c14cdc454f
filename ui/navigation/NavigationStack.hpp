// A stack of pages over a root page: destinations are values pushed onto the path, and each kind
// of destination is built by the page factory its owner registered. Back pops the top page. The
// root page may carry a header above it, which a pushed page (with a header of its own) covers.
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QStackedLayout;

namespace corvane {

struct NavigationDestination {
    std::string kind;   // "model", "download-detail", ...
    std::string value;  // the destination's identity within its kind
    bool operator==(const NavigationDestination&) const = default;
};

class NavigationStack : public QWidget {
public:
    // Builds the page of a destination; `stack` pushes further pages and pops this one.
    using PageFactory = std::function<QWidget*(const NavigationDestination& destination, NavigationStack& stack)>;

    explicit NavigationStack(QWidget* root, QWidget* parent = nullptr);

    // Places `header` above the root page, as part of the root: it shows only at the root.
    void setRootHeader(QWidget* header);
    QWidget* rootHeader() const { return rootHeader_; }

    void registerPage(const std::string& kind, PageFactory factory);
    // False (nothing pushed) when no page is registered for the destination's kind.
    bool push(const NavigationDestination& destination);
    // Pops the top page; nothing at the root.
    void back();
    // Pops every page.
    void popToRoot();

    const std::vector<NavigationDestination>& path() const noexcept { return path_; }
    // The page shown: the root page itself (not its header) at the root.
    QWidget* currentPage() const;
    // Runs after every push and pop.
    void setOnPathChanged(std::function<void()> changed) { onPathChanged_ = std::move(changed); }

private:
    QStackedLayout* layout_ = nullptr;
    QWidget* root_ = nullptr;
    // Holds the root header (if any) above the root page; the stack's bottom layer.
    QWidget* rootSlot_ = nullptr;
    QWidget* rootHeader_ = nullptr;
    std::map<std::string, PageFactory> factories_;
    std::vector<NavigationDestination> path_;
    std::vector<QWidget*> pages_;
    std::function<void()> onPathChanged_;
};

}  // namespace corvane
