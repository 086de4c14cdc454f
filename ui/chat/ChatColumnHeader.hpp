// A stand-in for the window shell's column header until the shell exists: the column's title on
// the leading side and an optional trailing accessory, over a fixed-height bar.
#pragma once

#include <QWidget>

class QHBoxLayout;

namespace corvane {

class CVText;

class ChatColumnHeader : public QWidget {
public:
    static constexpr int barHeight = 44;
    explicit ChatColumnHeader(QWidget* parent = nullptr);
    void setTitle(const QString& title);
    QString title() const;
    // Places the accessory at the trailing edge (the header keeps it; hide it to remove it).
    void setTrailing(QWidget* accessory);

private:
    CVText* title_ = nullptr;
    QHBoxLayout* row_ = nullptr;
};

}  // namespace corvane
