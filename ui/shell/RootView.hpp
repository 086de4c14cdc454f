// The window's content: the launch-refusal screen when the launch was refused, otherwise the review
// banner (while the state carries a review notice) directly above the window layout; it also gives
// the window the palette of the user's appearance choice.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/AppModel.hpp"
#include "ui/design/CVColor.hpp"

class QVBoxLayout;

namespace corvane {

class LaunchRefusalView;
class ReviewPreviewBanner;

class RootView : public QWidget {
public:
    // Builds the window layout under the banner; never called for a refused launch.
    using LayoutFactory = std::function<QWidget*(QWidget* parent)>;

    // `standingNotice` is shown in the banner whenever the state holds no review notice.
    RootView(std::shared_ptr<AppModel> model, LayoutFactory makeLayout, QWidget* parent = nullptr,
             std::optional<std::string> standingNotice = std::nullopt);
    ~RootView() override;

    LaunchRefusalView* refusal() const { return refusal_; }
    ReviewPreviewBanner* banner() const { return banner_; }
    QWidget* layoutWidget() const { return layoutWidget_; }
    CVAppearance appearance() const { return appearance_; }

private:
    void refreshBanner();
    void refreshAppearance();

    std::shared_ptr<AppModel> model_;
    QVBoxLayout* column_ = nullptr;
    LaunchRefusalView* refusal_ = nullptr;
    ReviewPreviewBanner* banner_ = nullptr;
    std::optional<std::string> standingNotice_;
    std::optional<std::string> bannerText_;
    QWidget* layoutWidget_ = nullptr;
    CVAppearance appearance_ = CVAppearance::light;
    std::uint64_t stateObserver_ = 0;
    std::uint64_t appearanceObserver_ = 0;
};

}  // namespace corvane
