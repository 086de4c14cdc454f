/*
 * Shows a digest in shortened form, while digest_ keeps the whole text for the clipboard. A press
 * on the optional button runs copyDigest(), which fills the clipboard, sets the copied mark and
 * starts a timer that takes it away again.
 */
#include "ui/kit/DigestLabel.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QTimer>
#include <QToolButton>

#include "display-text/CVFormat.hpp"
#include "ui/design/CVAccessibility.hpp"
#include "ui/design/CVSymbols.hpp"
#include "ui/design/CVText.hpp"
#include "ui/design/CVType.hpp"

namespace corvane {

QString DigestLabel::shortDigest(const QString& digest) {
    return QString::fromStdString(CVFormat::middleTruncated(digest.toStdString(), 8, 5));
}

// The first eight characters are joined with blanks, so they read as single characters and not as
// a word; the count is of the whole digest. A shorter digest is spelled out in full.
QString DigestLabel::spokenDigest(const QString& digest) {
    QStringList characters;
    const QString head = digest.left(8);
    for (const QChar c : head) characters << QString(c);
    return QStringLiteral("starts ") + characters.join(' ') + QStringLiteral(", ") + QString::number(digest.size()) +
           QStringLiteral(" hexadecimal characters");
}

DigestLabel::DigestLabel(const QString& digest, std::optional<QString> label, bool showsCopyButton, QWidget* parent)
    : QWidget(parent), digest_(digest) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (label) row->addWidget(makeEyebrow(*label, CVColor::inkTertiary, this));
    auto* shortText = new CVText(shortDigest(digest), CVType::figureSmall(), CVColor::inkSecondary, this);
    shortText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    shortText->setObjectName(QStringLiteral("digest.text"));
    row->addWidget(shortText);
    if (showsCopyButton) {
        copyButton_ = new QToolButton(this);
        copyButton_->setAutoRaise(true);
        copyButton_->setToolTip(QStringLiteral("Copy the full digest"));
        CVAccessibility::setLabel(copyButton_, QStringLiteral("Copy the full digest"));
        auto* inner = new QHBoxLayout(copyButton_);
        inner->setContentsMargins(2, 2, 2, 2);
        copySymbol_ = new CVSymbolView("doc.on.doc", 12, CVColor::inkTertiary, copyButton_);
        inner->addWidget(copySymbol_);
        copyButton_->setFixedSize(18, 18);
        connect(copyButton_, &QToolButton::clicked, this, [this] { copyDigest(); });
        row->addWidget(copyButton_);
    }
    row->addStretch(1);
    CVAccessibility::setLabel(this, label.value_or(QStringLiteral("digest")));
    CVAccessibility::setValue(this, spokenDigest(digest));
}

void DigestLabel::setCopied(bool copied) {
    copied_ = copied;
    // Without a copy button there is no symbol, yet copyDigest() may still be called and copied()
    // still follows.
    if (copySymbol_ != nullptr) copySymbol_->setName(copied ? "checkmark" : "doc.on.doc");
}

void DigestLabel::copyDigest() {
    auto* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(digest_);
    // The delay is read at each press. With 2000 ms and presses at 0 and 1500, the mark goes at
    // 2000 and the reset at 3500 finds it already cleared. A label destroyed earlier takes its
    // pending resets with it.
    setCopied(true);
    // Each press starts its own reset; the first one still clears the mark on time.
    QTimer::singleShot(confirmationMilliseconds_, this, [this] { setCopied(false); });
}

}  // namespace corvane
