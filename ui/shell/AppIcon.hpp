// The application icon, drawn by code at any size, and the hicolor theme tree the build installs:
// DIR/hicolor/<n>x<n>/apps/oxel.tavernicolan.corvane.png for each size from 16 to 512.
#pragma once

#include <QImage>
#include <QString>
#include <optional>
#include <vector>

namespace corvane {

inline const std::vector<int>& appIconSizes() {
    static const std::vector<int> sizes{16, 22, 24, 32, 48, 64, 128, 256, 512};
    return sizes;
}

QImage drawAppIcon(int size);

// Writes every size under `root` (each file written whole, then renamed into place); the error text
// on failure.
std::optional<QString> writeAppIconTree(const QString& root);

}  // namespace corvane
