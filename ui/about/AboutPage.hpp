// The About page of the settings: what Corvane is, this build's version and build, the web site's
// links and where the publisher marks come from. Its only action is opening a link.
#pragma once

#include <QScrollArea>
#include <QWidget>
#include <memory>

#include "ui/about/AboutFacts.hpp"

namespace corvane {

class CVButton;
class UrlOpener;

class AboutPage : public QWidget {
public:
    AboutPage(std::shared_ptr<UrlOpener> opener, AboutBuildValues values = AboutBuildValues::compiled(),
              QWidget* parent = nullptr);

    static constexpr int maximumContentWidth = 720;
    static constexpr int padding = 24;

    // The link buttons: website, privacy policy, terms of service, icon set.
    CVButton* websiteLink() const { return website_; }
    CVButton* privacyLink() const { return privacy_; }
    CVButton* termsLink() const { return terms_; }
    CVButton* iconSetLink() const { return iconSet_; }

private:
    std::shared_ptr<UrlOpener> opener_;
    CVButton* website_ = nullptr;
    CVButton* privacy_ = nullptr;
    CVButton* terms_ = nullptr;
    CVButton* iconSet_ = nullptr;
};

// The page in a vertical scroll view over the surface background, as wide as it is given.
class AboutView : public QScrollArea {
public:
    explicit AboutView(std::shared_ptr<UrlOpener> opener, AboutBuildValues values = AboutBuildValues::compiled(),
                       QWidget* parent = nullptr);
    AboutPage* page() const { return page_; }

private:
    AboutPage* page_;
};

}  // namespace corvane
