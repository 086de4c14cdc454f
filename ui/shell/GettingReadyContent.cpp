/*
 * Turns the readiness for a new chat into a centred panel with a symbol or spinner, a title, a
 * detail text and sometimes a button. make() reads the readiness once and derives both the
 * wording, through gettingReadyText(), and the matching action from its kind. The constructor only
 * lays out what it is given. The panel does not observe the state, so a changed readiness needs a
 * new one.
 */
#include "ui/shell/GettingReadyContent.hpp"

#include <QProgressBar>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "app/state/AppModel.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVColor.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"
#include "ui/page/PageControls.hpp"
#include "ui/shell/ShellSymbols.hpp"

namespace corvane {

GettingReadyText gettingReadyText(const NewChatReadiness& readiness,
                                  const std::function<std::optional<std::string>(const ModelID&)>& displayName) {
    // The name falls back in steps: the looked-up display name, then the raw id when the lookup is
    // absent or finds nothing, and an empty string when the readiness has no model.
    auto name = [&]() -> std::string {
        if (!readiness.model) return std::string();
        if (displayName) {
            if (auto found = displayName(*readiness.model)) return *found;
        }
        return readiness.model->rawValue;
    };
    using Kind = NewChatReadiness::Kind;
    switch (readiness.kind) {
        case Kind::ready:
            return {"bubble.left.and.bubble.right", "Start a conversation", name() + " is verified and ready.",
                    "New chat", false};
        // Loading and scanning have no action title and set the progress flag, since there is
        // nothing to press until they end.
        case Kind::loading:
            return {"arrow.triangle.2.circlepath", "Loading models", "Checking the current model catalog.",
                    std::nullopt, true};
        case Kind::catalogUnavailable:
            return {"wifi.exclamationmark", "Models could not be loaded",
                    "No saved catalog is available. Check the connection and try again.", "Try again", false};
        case Kind::needsStorageLocation:
            return {"folder.badge.plus", "Choose a model folder",
                    "Give Corvane access to the folder where local models are kept.", "Open Storage", false};
        case Kind::scanning:
            return {"externaldrive", "Scanning your folders",
                    "Looking for complete Corvane models in the folders you chose.", std::nullopt, true};
        case Kind::needsVerification:
            return {"checkmark.shield", "Verify " + name(),
                    "Open Models and verify all published files before starting a chat.", "Open Models", false};
        case Kind::needsModel:
            return {"square.stack.3d.up", "Choose a model",
                    "Browse the current catalog, inspect local copies, or start a download.", "Open Models", false};
    }
    // Reached only for a value that no case names; it gives the same text as needsModel.
    return {"square.stack.3d.up", "Choose a model",
            "Browse the current catalog, inspect local copies, or start a download.", "Open Models", false};
}

GettingReadyContent::GettingReadyContent(const GettingReadyText& text, std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignCenter);
    const QString title = QString::fromStdString(text.title);
    if (text.showsProgress) {
        auto* spinner = new QProgressBar(this);
        // An equal minimum and maximum of 0 makes the bar a busy indicator without a percentage.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedWidth(120);
        spinner->setObjectName(QStringLiteral("getting-ready-progress"));
        // The bar shows no text, so the title serves as its spoken name.
        CVAccessibility::setLabel(spinner, title);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    } else {
        auto* symbol = new ShellSymbolView(text.systemImage, 34, CVColor::inkSecondary, this);
        symbol->setObjectName(QStringLiteral("getting-ready-symbol"));
        column->addWidget(symbol, 0, Qt::AlignHCenter);
    }
    auto* heading = new CVText(title, CVType::make(CVType::title2Size, CVType::Design::standard, QFont::DemiBold),
                               CVColor::ink, this);
    // The title can contain a model's name, as in "Verify " plus the name. Plain text keeps any
    // markup characters in it from being interpreted.
    heading->setTextFormat(Qt::PlainText);
    heading->setObjectName(QStringLiteral("getting-ready-title"));
    CVAccessibility::setHeading(heading);
    column->addWidget(heading, 0, Qt::AlignHCenter);
    auto* detail = (new CVText(QString::fromStdString(text.detail),
                               CVType::make(CVType::subheadlineSize + 2, CVType::Design::standard, QFont::Normal),
                               CVColor::inkSecondary, this))
                       ->wrapping();
    detail->setAlignment(Qt::AlignHCenter);
    detail->setMaximumWidth(detailWidth);
    detail->setObjectName(QStringLiteral("getting-ready-detail"));
    detail_ = detail;
    column->addWidget(detail, 0, Qt::AlignHCenter);
    // Both a title and a callable are required, so a text with a title but an empty action
    // produces no dead button.
    if (text.actionTitle && action) {
        button_ = new CVButton(QString::fromStdString(*text.actionTitle), CVButtonKind::filled);
        button_->setParent(this);
        button_->setObjectName(QStringLiteral("getting-ready-action"));
        // The action is moved into the connection and lives as long as it does. The test above
        // must come first, because the parameter is no longer usable after the move.
        connect(button_, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
        column->addWidget(button_, 0, Qt::AlignHCenter);
    }
}

void GettingReadyContent::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A wrapping label centred in a column asks for far less than it may take: give it the width.
    const QMargins margins = contentsMargins() + layout()->contentsMargins();
    // Takes the inner width, kept between 0 and detailWidth. With 11 of margin on each side, a
    // width of 400 gives 378, or detailWidth if that is less; a width of 10 would give -12 and
    // becomes 0.
    detail_->setFixedWidth(std::clamp(width() - margins.left() - margins.right(), 0, detailWidth));
}

GettingReadyContent* GettingReadyContent::make(AppModel& model, QWidget* parent) {
    const NewChatReadiness readiness = model.defaultModelForNewChat();
    // This lookup is used only during the call. The actions below keep the reference to the model
    // after make() returns, so the model must outlive the panel.
    const GettingReadyText text =
        gettingReadyText(readiness, [&model](const ModelID& id) -> std::optional<std::string> {
            if (auto entry = model.catalogEntry(id)) return entry->descriptor.displayName;
            return std::nullopt;
        });
    std::function<void()> action;
    using Kind = NewChatReadiness::Kind;
    // The actions must stay in step with the button titles in gettingReadyText(): "Try again"
    // refreshes the catalog, "Open Storage" and "Open Models" open their settings sections.
    switch (readiness.kind) {
        case Kind::ready:
            action = [&model, id = *readiness.model] { model.startNewChat(id); };
            break;
        case Kind::catalogUnavailable:
            action = [&model] { model.refreshPublishedModels(); };
            break;
        case Kind::needsStorageLocation:
            action = [&model] { model.openSettings(AppModel::SettingsSection::storage); };
            break;
        case Kind::needsVerification:
        case Kind::needsModel:
            action = [&model] { model.openSettings(AppModel::SettingsSection::models); };
            break;
        // The action stays empty here, which matches the missing button title for these two kinds.
        case Kind::loading:
        case Kind::scanning:
            break;
    }
    return new GettingReadyContent(text, std::move(action), parent);
}

}  // namespace corvane
