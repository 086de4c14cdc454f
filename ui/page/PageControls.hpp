// The page kit's buttons (filled, outline, text link) with their pressed and disabled opacities.
#pragma once

#include <QAbstractButton>

namespace corvane {

enum class CVButtonKind { filled, outline, textLink };
enum class CVTextLinkRole { accent, quiet, destructive };
enum class CVControlPlacement { page, navigationBar };

class CVButton : public QAbstractButton {
public:
    CVButton(const QString& title, CVButtonKind kind, CVTextLinkRole role = CVTextLinkRole::accent,
             QWidget* parent = nullptr);
    // 1.0 at rest; while pressed 0.82 (filled), 0.7 (outline), 0.6 (link); 0.4 whenever disabled.
    static qreal opacity(CVButtonKind kind, bool enabled, bool pressed);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CVButtonKind kind_;
    CVTextLinkRole role_;
};

}  // namespace corvane
