// The product's logo, drawn by our own code into an image of the size asked (its own colours, never
// tinted), so the binary carries it without an image file.
#pragma once

#include <QImage>

namespace corvane {

struct CorvaneLogo {
    // A square image of `size` device-independent pixels at `devicePixelRatio`.
    static QImage image(int size, qreal devicePixelRatio = 1.0);
};

}  // namespace corvane
