/*
 * Builds the view of one drive assessment in a single pass at construction: a list of facts, then
 * a note for each caution, then a row of text links. AssessmentFactsModel decides which rows and
 * cautions exist and what they say, and this code picks a widget for each. Nothing is updated
 * afterwards, so a newer report or a later time needs a new view.
 */
#include "ui/storage/AssessmentFacts.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/page/PageFacts.hpp"
#include "ui/page/PageStatus.hpp"
#include "ui/storage/AssessmentFactsModel.hpp"
#include "ui/storage/CVUnitValue.hpp"

namespace corvane {

// Reads the clock once and delegates. The other constructor takes the time as an argument, so the
// age caution can be checked against a fixed moment.
AssessmentFacts::AssessmentFacts(const VolumeAssessmentReport& report, std::function<void()> onReassess,
                                 std::function<void()> onForget, QWidget* parent)
    : AssessmentFacts(report, std::move(onReassess), std::move(onForget), std::chrono::system_clock::now(), parent) {}

AssessmentFacts::AssessmentFacts(const VolumeAssessmentReport& report, std::function<void()> onReassess,
                                 std::function<void()> onForget, SystemTime now, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    CVAccessibility::setLabel(this, QStringLiteral("drive assessment"));

    auto* facts = new CVFactList(104, this);
    for (const auto& row : AssessmentFactsModel::facts(report)) {
        QWidget* value = nullptr;
        // The row's kind alone picks the widget. Its colour is used just for the link row and its
        // detail just for a unit value, so setting either on another kind has no effect here.
        switch (row.kind) {
            case AssessmentFactRow::Kind::link:
                value = (new CVText(row.text, CVType::footnote(), row.color))->wrapping();
                break;
            case AssessmentFactRow::Kind::unitValue:
                value = new CVUnitValue(row.text, row.detail);
                break;
            case AssessmentFactRow::Kind::measured:
                value = new CVFactValue(row.text, ValueProvenance::measured);
                break;
        }
        facts->addFact(row.label, value);
    }
    layout->addWidget(facts);

    for (const auto& caution : AssessmentFactsModel::cautions(report, now))
        layout->addWidget(new CVInlineNote(caution.message, caution.title, CVPageStatusTone::attention,
                                           caution.symbol, this));

    // An empty callback means the action is not offered: its button is not made and its accessor
    // returns null. With both empty the whole row is left out, so no blank gap remains.
    if (onReassess || onForget) {
        auto* actions = new QHBoxLayout();
        actions->setSpacing(16);
        if (onReassess) {
            reassess_ = new CVButton(QStringLiteral("Assess again"), CVButtonKind::textLink, CVTextLinkRole::accent, this);
            // The callback is moved into the connection and lives as long as it does, so what it
            // captures must stay valid while the button can be clicked.
            QObject::connect(reassess_, &QAbstractButton::clicked, this, [action = std::move(onReassess)] { action(); });
            actions->addWidget(reassess_);
        }
        if (onForget) {
            forget_ = new CVButton(QStringLiteral("Forget this measurement"), CVButtonKind::textLink,
                                   CVTextLinkRole::quiet, this);
            QObject::connect(forget_, &QAbstractButton::clicked, this, [action = std::move(onForget)] { action(); });
            actions->addWidget(forget_);
        }
        actions->addStretch(1);
        layout->addLayout(actions);
    }
}

}  // namespace corvane
