// The 10-point strip at the inspector's leading edge that resizes it: a drag from the width shown
// at its start (leftward widens), the resize cursor while hovered, and accessibility steps of 20.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

namespace corvane {

class ConversationInspectorResizeHandle : public QWidget {
public:
    // `width` reads the displayed width; `setWidth` stores a new one (clamped by the owner again);
    // `maximumWidth` gives the largest width the window allows now.
    ConversationInspectorResizeHandle(std::function<double()> width, std::function<void(double)> setWidth,
                                      std::function<double()> maximumWidth, QWidget* parent = nullptr);

    // The accessibility adjustments.
    void increment();
    void decrement();
    // Re-reads the width into the accessibility value.
    void refreshValue();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<double()> width_;
    std::function<void(double)> setWidth_;
    std::function<double()> maximumWidth_;
    std::optional<double> dragOriginWidth_;
    double pressX_ = 0;
};

}  // namespace corvane
