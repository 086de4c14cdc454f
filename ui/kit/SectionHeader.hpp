// A one-line section title in small upper-case letters with an optional trailing figure, and the
// bordered panel with an optional title row above its content.
#pragma once

#include <QWidget>
#include <optional>

class QVBoxLayout;

namespace corvane {

class SectionHeader : public QWidget {
public:
    SectionHeader(const QString& title, std::optional<QString> trailing, QWidget* parent = nullptr);
};

class Panel : public QWidget {
public:
    // `trailing` and `content` become the panel's children; either may be null.
    Panel(std::optional<QString> title, QWidget* trailing, QWidget* content, QWidget* parent = nullptr);
    bool hasTitleRow() const { return hasTitleRow_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool hasTitleRow_ = false;
};

}  // namespace corvane
