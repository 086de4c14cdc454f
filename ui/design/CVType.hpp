// The application's fonts: DejaVu faces by pixel size for each text style (large title 26, title 22,
// title 2 17, headline 13, subheadline 11, footnote and captions 10), built once.
#pragma once

#include <QFont>

namespace corvane {

struct CVType {
    static const QFont& title();
    static const QFont& headline();
    static const QFont& body();
    static const QFont& footnote();
    static const QFont& label();
    static const QFont& figureLarge();
    static const QFont& figure();
    static const QFont& figureSmall();
    static const QFont& bodyItalic();
    static const QFont& footnoteItalic();
    static const QFont& pageTitle();
    static const QFont& pageSubtitle();
    static const QFont& pageSectionTitle();
    static const QFont& pageBody();
    static const QFont& pageFigure();
    static const QFont& pageHeadlineFigure();
    static const QFont& pageDetailFigure();
    static const QFont& pageControl();
    static const QFont& pagePath();

    // Pixel sizes of the platform text styles.
    static constexpr int largeTitleSize = 26;
    static constexpr int titleSize = 22;
    static constexpr int title2Size = 17;
    static constexpr int headlineSize = 13;
    static constexpr int subheadlineSize = 11;
    static constexpr int footnoteSize = 10;
    static constexpr int captionSize = 10;
    static constexpr int caption2Size = 10;

    enum class Design { standard, monospaced };
    // A system font of a pixel size, design, weight and slant (DejaVu digits are equal width, so
    // the monospaced-digit trait needs no font of its own).
    static QFont make(int pixelSize, Design design, QFont::Weight weight, bool italic = false);
};

}  // namespace corvane
