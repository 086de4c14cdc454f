// The catalog pages' screenshot states: the published browser, the detail loader, the local
// catalog, model rows in each status and volume cards.
#pragma once

#include <QString>
#include <functional>
#include <vector>

class QVBoxLayout;
class QWidget;

namespace corvane {

struct CatalogShot {
    QString screen;
    QString name;
    std::function<void(QVBoxLayout*, QWidget*)> build;
};

std::vector<CatalogShot> catalogShots();

}  // namespace corvane
