// The screenshot states of the chat settings panel, its controls, the chat rows, the rename sheet,
// the About page and the full-verification dialog.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QVBoxLayout;
class QWidget;

namespace corvane {

struct ChatSettingsShot {
    QString screen;
    QString name;
    std::function<void(QVBoxLayout*, QWidget*)> build;
};

std::vector<ChatSettingsShot> chatSettingsShots();

}  // namespace corvane
