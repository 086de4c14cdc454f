// A small information symbol that explains the label beside it: a tooltip on hover, a popover on
// click, and a short label with the explanation as hint for assistive technologies.
#pragma once

#include <QAbstractButton>

class QFrame;

namespace corvane {

class HelpTip : public QAbstractButton {
public:
    HelpTip(const QString& text, const QString& accessibilityLabel, QWidget* parent = nullptr);
    ~HelpTip() override;

    // "About " + the trimmed subject, or "More information" when it is empty.
    static QString defaultAccessibilityLabel(const QString& subject);
    // "More information: " + the first sentence of the trimmed text, or "More information".
    static QString moreInformationLabel(const QString& text);

    bool showing() const { return showing_; }
    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setShowing(bool showing);
    QString text_;
    bool showing_ = false;
    QFrame* popover_ = nullptr;
};

}  // namespace corvane
