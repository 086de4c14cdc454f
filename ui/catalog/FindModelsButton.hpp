// "Find Models": opens the published-model browser as a window-modal sheet; a new sheet (and an
// empty search) each time.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <memory>

namespace corvane {

class CatalogSource;
class RemoteModelBrowserView;

class FindModelsButton : public QPushButton {
public:
    explicit FindModelsButton(std::shared_ptr<CatalogSource> source, QWidget* parent = nullptr);
    bool isPresented() const;
    RemoteModelBrowserView* browser() const { return browser_; }

private:
    void present();

    std::shared_ptr<CatalogSource> source_;
    QPointer<RemoteModelBrowserView> browser_;
};

}  // namespace corvane
