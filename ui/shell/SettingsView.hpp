// The settings screen that replaces the chat layout while the destination is the settings: a
// sidebar of sections (Downloads only with download activity) with "Back to app" at its foot, and
// the selected section's page under its header, in a stack that a section change resets.
#pragma once

#include <QWidget>

#include "ui/shell/ShellServices.hpp"

class QAbstractButton;
class QListWidget;
class QVBoxLayout;

namespace corvane {

class MacColumnHeader;
class NavigationStack;

class SettingsView : public QWidget {
public:
    // `downloadsPage` builds the Downloads page (a placeholder when absent).
    using PageFactory = std::function<QWidget*(QWidget* parent)>;
    explicit SettingsView(ShellServices services, PageFactory downloadsPage = nullptr, QWidget* parent = nullptr);
    ~SettingsView() override;

    // The sections listed, in order.
    std::vector<AppModel::SettingsSection> listedSections() const { return listed_; }
    AppModel::SettingsSection shownSection() const { return shown_; }
    QListWidget* sectionList() const { return list_; }
    QAbstractButton* backButton() const { return back_; }
    NavigationStack* stack() const { return stack_; }
    // The shown section's header: part of the root page, hidden while a page is pushed.
    MacColumnHeader* header() const { return header_; }
    // The page under the header of the shown section.
    QWidget* page() const { return page_; }
    // Pushes the default budget page of a model onto the shown section's stack (what the General
    // page's memory-budget link does).
    void showDefaultBudgetPage(const ModelID& model);

private:
    void refresh();
    void showSection(AppModel::SettingsSection section);
    QWidget* makePage(AppModel::SettingsSection section);
    // The pages pushed on a section's stack: the default budget page, and on Downloads the model
    // page and the transfer details.
    void registerPushedPages(AppModel::SettingsSection section, NavigationStack& stack);

    ShellServices services_;
    PageFactory downloadsPage_;
    QListWidget* list_ = nullptr;
    QAbstractButton* back_ = nullptr;
    QVBoxLayout* sectionColumn_ = nullptr;
    QWidget* sectionView_ = nullptr;
    NavigationStack* stack_ = nullptr;
    MacColumnHeader* header_ = nullptr;
    QWidget* page_ = nullptr;
    std::vector<AppModel::SettingsSection> listed_;
    AppModel::SettingsSection shown_ = AppModel::SettingsSection::general;
    bool hasShown_ = false;
    bool lastDownloadActivity_ = false;
    std::uint64_t observer_ = 0;
};

}  // namespace corvane
