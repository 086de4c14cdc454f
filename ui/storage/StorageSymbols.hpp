// The symbols of the storage views: the catalog's drives and the design system's symbols, and
// "externaldrive.badge.xmark" (the external drive with a cross); hidden from accessibility.
#pragma once

#include <QPainterPath>
#include <QWidget>
#include <string>

#include "ui/design/CVColor.hpp"

namespace corvane {

struct StorageSymbols {
    static bool has(const std::string& name);
    // The filled outline within a square of `size` pixels at the origin.
    static QPainterPath path(const std::string& name, qreal size);
};

class StorageSymbolView : public QWidget {
public:
    StorageSymbolView(std::string name, int size, CVDynamicColor color, QWidget* parent = nullptr);
    const std::string& name() const { return name_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    int size_;
    CVDynamicColor color_;
};

}  // namespace corvane
