// The painted card of one volume in the destination picker: drive symbol, name, file system and
// free space; the volume's facts; the mount path elided in the middle; the capacity line or the
// write refusal. It does no I/O: everything comes from its values.
#pragma once

#include <QWidget>

#include "ui/catalog/VolumeRowValues.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

class VolumeRowCard : public QWidget {
public:
    static constexpr int padding = 12;
    static constexpr int lineSpacing = 8;
    static constexpr double cornerRadius = 10;

    explicit VolumeRowCard(VolumeRowValues values, QWidget* parent = nullptr);
    const VolumeRowValues& values() const { return values_; }
    void setValues(VolumeRowValues values);

    static CVDynamicColor color(VolumeRowValues::Tone tone);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAccessibility();
    int lineCount() const;

    VolumeRowValues values_;
};

}  // namespace corvane
