/*
 * Makes the application's fonts from a pixel size, a design, a weight and a slant. The named
 * accessors are generated by one macro; each builds its font on the first call and returns the
 * same object afterwards. Callers share that object, so one that needs a variation must copy the
 * font first.
 */
#include "ui/design/CVType.hpp"

namespace corvane {

QFont CVType::make(int pixelSize, Design design, QFont::Weight weight, bool italic) {
    QFont font(design == Design::monospaced ? QStringLiteral("DejaVu Sans Mono") : QStringLiteral("DejaVu Sans"));
    // The hint guides the choice of another face when DejaVu is not installed, so a monospaced
    // request still asks for a fixed-width one.
    font.setStyleHint(design == Design::monospaced ? QFont::Monospace : QFont::SansSerif);
    // Pixels, not points, so the size does not vary with the screen's logical resolution.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setItalic(italic);
    return font;
}

// A function-local static is initialised once, even when threads race to the first call.
#define CORVANE_CVTYPE_FONT(name, size, design, weight, italic)       \
    const QFont& CVType::name() {                                     \
        static const QFont font = make(size, design, weight, italic); \
        return font;                                                  \
    }

// This row expands to a function returning make(17, Design::standard, QFont::DemiBold, false).
// Rows with equal arguments, such as `footnote` and `pageBody`, still make separate fonts, so one
// can change without the other.
CORVANE_CVTYPE_FONT(title, title2Size, Design::standard, QFont::DemiBold, false)
CORVANE_CVTYPE_FONT(headline, headlineSize, Design::standard, QFont::DemiBold, false)
CORVANE_CVTYPE_FONT(body, subheadlineSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(footnote, footnoteSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(label, caption2Size, Design::standard, QFont::Medium, false)
CORVANE_CVTYPE_FONT(figureLarge, titleSize, Design::monospaced, QFont::Medium, false)
CORVANE_CVTYPE_FONT(figure, subheadlineSize, Design::monospaced, QFont::Normal, false)
CORVANE_CVTYPE_FONT(figureSmall, caption2Size, Design::monospaced, QFont::Normal, false)
CORVANE_CVTYPE_FONT(bodyItalic, subheadlineSize, Design::standard, QFont::Normal, true)
CORVANE_CVTYPE_FONT(footnoteItalic, footnoteSize, Design::standard, QFont::Normal, true)
CORVANE_CVTYPE_FONT(pageTitle, titleSize, Design::standard, QFont::DemiBold, false)
CORVANE_CVTYPE_FONT(pageSubtitle, subheadlineSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(pageSectionTitle, footnoteSize, Design::standard, QFont::DemiBold, false)
CORVANE_CVTYPE_FONT(pageBody, footnoteSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(pageFigure, footnoteSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(pageHeadlineFigure, largeTitleSize, Design::standard, QFont::DemiBold, false)
CORVANE_CVTYPE_FONT(pageDetailFigure, subheadlineSize, Design::standard, QFont::Normal, false)
CORVANE_CVTYPE_FONT(pageControl, footnoteSize, Design::standard, QFont::Medium, false)
CORVANE_CVTYPE_FONT(pagePath, captionSize, Design::monospaced, QFont::Normal, false)

#undef CORVANE_CVTYPE_FONT

}  // namespace corvane
