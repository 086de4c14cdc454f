// Aligned label/value facts: a fact list states the label column's width once (108 px when no list
// sets it) and every fact inside uses it.
#pragma once

#include <QWidget>

#include "ui/kit/ValueText.hpp"

class QVBoxLayout;

namespace corvane {

class CVFactValue : public CVText {
public:
    CVFactValue(const QString& text, ValueProvenance provenance, QWidget* parent = nullptr);
};

class CVFact : public QWidget {
public:
    static constexpr int defaultLabelWidth = 108;
    CVFact(const QString& label, QWidget* value, int labelWidth = defaultLabelWidth, QWidget* parent = nullptr);
    int labelWidth() const { return labelWidth_; }

private:
    int labelWidth_;
};

class CVFactList : public QWidget {
public:
    explicit CVFactList(int labelWidth = CVFact::defaultLabelWidth, QWidget* parent = nullptr);
    CVFact* addFact(const QString& label, QWidget* value);

private:
    int labelWidth_;
    QVBoxLayout* stack_;
};

}  // namespace corvane
