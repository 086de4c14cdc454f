// A long digest shown shortened (first 8, "…", last 5), with an optional label and a button that
// copies the whole digest and shows a check mark for a while.
#pragma once

#include <QWidget>
#include <optional>

class QToolButton;

namespace corvane {

class CVSymbolView;

class DigestLabel : public QWidget {
public:
    DigestLabel(const QString& digest, std::optional<QString> label, bool showsCopyButton, QWidget* parent = nullptr);

    static QString shortDigest(const QString& digest);
    // "starts 0 a 1 b …, 64 hexadecimal characters".
    static QString spokenDigest(const QString& digest);

    void copyDigest();
    bool copied() const { return copied_; }
    // How long the check mark shows after a copy (2 s; tests shorten it).
    void setCopyConfirmationMilliseconds(int milliseconds) { confirmationMilliseconds_ = milliseconds; }
    QToolButton* copyButton() const { return copyButton_; }

private:
    void setCopied(bool copied);
    QString digest_;
    bool copied_ = false;
    int confirmationMilliseconds_ = 2000;
    QToolButton* copyButton_ = nullptr;
    CVSymbolView* copySymbol_ = nullptr;
};

}  // namespace corvane
