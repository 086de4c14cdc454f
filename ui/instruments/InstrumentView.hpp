// The base of the panel's painted views whose height follows the width they are given.
#pragma once

#include <QWidget>

namespace corvane {

class InstrumentView : public QWidget {
public:
    explicit InstrumentView(QWidget* parent = nullptr) : QWidget(parent) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }
    QSize minimumSizeHint() const override { return {60, heightForWidth(60)}; }
    bool hasHeightForWidth() const override { return true; }
};

}  // namespace corvane
