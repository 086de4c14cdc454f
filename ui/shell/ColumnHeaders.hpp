// The headers that take the title bar's place at the top of each column: a column header (optional
// back button, one-line title, trailing content) and a sidebar header (a clear band, then the title).
#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>

namespace corvane {

class CVElidedText;

class MacColumnHeader : public QWidget {
public:
    static constexpr int headerHeight = 52;
    static constexpr int inset = 16;
    static constexpr int windowControlsInset = 76;
    static constexpr int spacing = 12;

    // `trailing` (may be null) becomes the header's child; `backAction` shows a back button.
    MacColumnHeader(const QString& title, bool protectsWindowControls, std::function<void()> backAction,
                    QWidget* trailing, QWidget* parent = nullptr);
    QAbstractButton* backButton() const { return backButton_; }
    // For pages whose title follows their content.
    void setTitle(const QString& title);
    CVElidedText* titleLabel() const { return title_; }

private:
    QAbstractButton* backButton_ = nullptr;
    CVElidedText* title_ = nullptr;
};

class MacSidebarHeader : public QWidget {
public:
    static constexpr int clearBand = 28;
    static constexpr int titleRow = 44;
    static constexpr int headerHeight = 72;

    explicit MacSidebarHeader(const QString& title, QWidget* parent = nullptr);
};

}  // namespace corvane
