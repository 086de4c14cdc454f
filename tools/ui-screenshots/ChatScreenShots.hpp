// The chat screen's states for ui-screenshots: each a screen name, a case name and a builder that
// adds the screen, over a scripted chat model, to the page.
#pragma once

#include <QString>
#include <QVBoxLayout>
#include <functional>
#include <tuple>
#include <vector>

std::vector<std::tuple<QString, QString, std::function<void(QVBoxLayout*, QWidget*)>>> chatScreenShots();
