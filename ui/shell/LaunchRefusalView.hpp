// The window's content when the launch was refused (the application did not open and touched no
// user data), and the one-line banner shown above the layout while the state carries a review notice.
#pragma once

#include <QWidget>

#include "app/state/AppModel.hpp"

namespace corvane {

class LaunchRefusalView : public QWidget {
public:
    explicit LaunchRefusalView(const AppModel::LaunchRefusal& refusal, QWidget* parent = nullptr);

    static constexpr int maximumWidth = 480;
    // The centred column of symbol and texts.
    QWidget* column() const { return column_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* column_ = nullptr;
};

class ReviewPreviewBanner : public QWidget {
public:
    explicit ReviewPreviewBanner(const QString& message, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvane
