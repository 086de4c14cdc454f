// The model page's screenshot states.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QVBoxLayout;
class QWidget;

namespace corvane {

struct ModelPageShot {
    QString name;
    std::function<void(QVBoxLayout*, QWidget*)> build;
};

std::vector<ModelPageShot> modelPageShots();

}  // namespace corvane
