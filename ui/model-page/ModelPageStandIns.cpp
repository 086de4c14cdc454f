/*
 * Builds three small Qt widgets whose user actions are handed to the caller as `std::function`
 * callbacks. Each constructor creates its children with a Qt parent, so they are destroyed with
 * the widget, and wires the buttons there. The detail view reuses the column header and passes its
 * back callback on to it. Text built from a model or title goes into plain-text labels, so markup
 * characters in a name are shown literally.
 */
#include "ui/model-page/ModelPageStandIns.hpp"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/design/CVType.hpp"

namespace corvane {

ModelPageColumnHeaderStandIn::ModelPageColumnHeaderStandIn(const QString& title, std::function<void()> backAction,
                                                           QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 10, 16, 10);
    back_ = new QPushButton("\u2039 Back", this);
    back_->setObjectName("column-header-back");
    back_->setFlat(true);
    // The lambda holds its own copy of the callback. The test matters because calling an empty
    // `std::function` throws, so a header built without a back action simply ignores the click.
    connect(back_, &QPushButton::clicked, this, [backAction] {
        if (backAction) backAction();
    });
    title_ = new QLabel(this);
    title_->setTextFormat(Qt::PlainText);
    title_->setFont(CVType::headline());
    title_->setAccessibleName(title);
    // Goes through `setTitle` so the visible text and the accessible name are set together; it
    // needs `title_` to exist already.
    setTitle(title);
    layout->addWidget(back_);
    layout->addWidget(title_, 1);
}

void ModelPageColumnHeaderStandIn::setTitle(const QString& title) {
    title_->setText(title);
    title_->setAccessibleName(title);
}

DestinationPickerStandIn::DestinationPickerStandIn(const ModelID& model, std::function<void()> onStarted,
                                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle("Choose a destination");
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* text = new QLabel(QString::fromStdString("Where should " + model.description() + " be kept?"), this);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* buttons = new QDialogButtonBox(this);
    start_ = buttons->addButton("Start download", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Clicking Start only runs the callback and leaves the dialog open. Cancel is the button wired
    // to close it, through `reject`.
    connect(start_, &QPushButton::clicked, this, [onStarted] {
        if (onStarted) onStarted();
    });
    layout->addWidget(buttons);
}

DownloadDetailViewStandIn::DownloadDetailViewStandIn(const ModelID& model, std::function<void()> backAction,
                                                     QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(
        new ModelPageColumnHeaderStandIn(QString::fromStdString(model.description()), std::move(backAction), this));
    auto* text = new QLabel("Transfer details", this);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    layout->addStretch(1);
}

}  // namespace corvane
