/*
 * Builds the About page as one column of header, storage note, build facts, links and icon credit,
 * and wraps it in a vertical scroll view. The texts and addresses come from AboutFacts, while the
 * version and build are handed in by the caller. A click on a link goes through the shared opener,
 * and without one it does nothing. Widgets made without a parent here get one when they are placed
 * in a cell, list, section or scroll area.
 */
#include "ui/about/AboutPage.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include "ui/about/CorvaneLogo.hpp"
#include "ui/about/UrlOpener.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVBackgrounds.hpp"
#include "ui/design/CVMetrics.hpp"
#include "ui/design/CVPainting.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageBlocks.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageFacts.hpp"

#include <QPainter>

namespace corvane {

namespace {

constexpr int aboutLogoSize = 64;
constexpr int aboutLabelWidth = 96;
const QString aboutLinkHint = QStringLiteral("Opens in your browser");

// The logo in its own colours, fitted into the tile's square and clipped to its rounded corners.
class AboutLogoImage : public QWidget {
public:
    explicit AboutLogoImage(QWidget* parent = nullptr) : QWidget(parent) {
        setFixedSize(aboutLogoSize, aboutLogoSize);
        CVAccessibility::hide(this);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The clip must be set before the image is drawn, since it affects only later painting.
        painter.setClipPath(roundedPath(QRectF(rect()), CVRadius::tile));
        // The size is in logical pixels, with the screen's ratio passed beside it. Drawing into
        // the widget's rectangle fits the result whatever its pixel size.
        const QImage logo = CorvaneLogo::image(aboutLogoSize, devicePixelRatioF());
        painter.drawImage(QRectF(rect()), logo);
    }
};

// A link button that hugs its text at the leading edge of the value column.
QWidget* aboutLinkCell(CVButton* button) {
    // The cell is returned without a parent, so the caller must place it for it to be freed. The
    // button becomes its child, and the trailing stretch takes the spare width, so the clickable
    // area does not span the column.
    auto* cell = new QWidget();
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    button->setParent(cell);
    row->addWidget(button);
    row->addStretch(1);
    return cell;
}

}  // namespace

AboutPage::AboutPage(std::shared_ptr<UrlOpener> opener, AboutBuildValues values, QWidget* parent)
    : QWidget(parent), opener_(std::move(opener)) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    // The limit includes the padding on both sides: 720 + 2 * 24 = 768, which leaves 720 for the
    // text. In a page 1000 wide, the content takes 768 and the empty stretch after it the other
    // 232, so the column stays at the leading edge.
    content->setMaximumWidth(maximumContentWidth + 2 * padding);
    outer->addWidget(content, 1);
    outer->addStretch(0);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(padding, padding, padding, padding);
    // With no spacing in the layout, gaps come from the blocks themselves, such as the note's top
    // margin of 12.
    stack->setSpacing(0);

    stack->addWidget(new CVProductHeader(
        AboutFacts::productName, AboutFacts::tagline, std::nullopt,
        [] { return new CVProductTile(aboutLogoSize, new AboutLogoImage()); }, [] { return std::vector<QWidget*>{}; },
        content));

    auto* note = (new CVText(AboutFacts::storageNote, CVType::pageBody(), CVColor::inkSecondary, content))->wrapping();
    note->setContentsMargins(0, 12, 0, 0);
    note->setObjectName(QStringLiteral("about.storage-note"));
    stack->addWidget(note);

    auto* build = new CVFactList(aboutLabelWidth);
    build->addFact(QStringLiteral("Version"),
                   new CVFactValue(AboutFacts::shownValue(values.version), ValueProvenance::measured));
    build->addFact(QStringLiteral("Build"),
                   new CVFactValue(AboutFacts::shownValue(values.build), ValueProvenance::measured));
    stack->addWidget(new CVPageSection(QStringLiteral("This build"), true, build, content));

    auto* links = new CVFactList(aboutLabelWidth);
    // Adds one row and returns its button, so rows appear in the order of the calls. The screen
    // reader's label joins both texts, as in "Website, corvane.app". The handler keeps its own
    // copy of the address, and having the page as context ends the connection when the page is
    // destroyed.
    const auto link = [this, links](const QString& label, const QString& shown, const QUrl& url) {
        auto* button = new CVButton(shown, CVButtonKind::textLink, CVTextLinkRole::accent);
        CVAccessibility::setLabel(button, label + QStringLiteral(", ") + shown);
        CVAccessibility::setHint(button, aboutLinkHint);
        connect(button, &CVButton::clicked, this, [this, url] {
            if (opener_) opener_->open(url);
        });
        links->addFact(label, aboutLinkCell(button));
        return button;
    };
    // The kept pointers do not own the buttons, which belong to their cells; they serve the page's
    // accessors.
    website_ = link(QStringLiteral("Website"), AboutFacts::websiteHost, AboutFacts::websiteURL());
    privacy_ = link(QStringLiteral("Privacy Policy"), AboutFacts::websiteHost + QStringLiteral("/privacy"),
                    AboutFacts::privacyURL());
    terms_ = link(QStringLiteral("Terms of Service"), AboutFacts::websiteHost + QStringLiteral("/terms"),
                  AboutFacts::termsURL());
    stack->addWidget(new CVPageSection(QStringLiteral("Links"), true, links, content));

    auto* icons = new QWidget();
    auto* iconStack = new QVBoxLayout(icons);
    iconStack->setContentsMargins(0, 0, 0, 0);
    iconStack->setSpacing(8);
    auto* credit = (new CVText(AboutFacts::iconCredit, CVType::pageBody(), CVColor::inkSecondary, icons))->wrapping();
    credit->setObjectName(QStringLiteral("about.icon-credit"));
    iconStack->addWidget(credit);
    iconSet_ = new CVButton(AboutFacts::iconSetShown, CVButtonKind::textLink, CVTextLinkRole::accent);
    CVAccessibility::setHint(iconSet_, aboutLinkHint);
    connect(iconSet_, &CVButton::clicked, this, [this] {
        if (opener_) opener_->open(AboutFacts::iconSetURL());
    });
    iconStack->addWidget(aboutLinkCell(iconSet_));
    iconStack->addStretch(1);
    stack->addWidget(new CVPageSection(QStringLiteral("Icons"), true, icons, content));
    // Takes the spare height in a tall window, so the sections stay together at the top.
    stack->addStretch(1);
}

AboutView::AboutView(std::shared_ptr<UrlOpener> opener, AboutBuildValues values, QWidget* parent)
    : QScrollArea(parent), page_(new AboutPage(std::move(opener), std::move(values))) {
    setFrameShape(QFrame::NoFrame);
    // Lets the page follow the viewport's width, so the wrapped texts reflow. The horizontal
    // scroll bar is off, so a page of fixed width could be cut off with no bar to reach the rest.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    surfaceBackground(this);
    surfaceBackground(viewport());
    page_->setAutoFillBackground(false);
    // The scroll area takes ownership of the page here, so page_ is valid only as long as the view
    // keeps it.
    setWidget(page_);
}

}  // namespace corvane
