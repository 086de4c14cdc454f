// The publisher recognised from a model's id, name and hub repository, and the small square mark
// drawn beside the model's name: our own lettered tile for a known publisher, else a symbol.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QColor>
#include <QWidget>

#include "catalog/identity/ModelIdentity.hpp"
#include "ui/design/CVColor.hpp"

namespace corvane {

enum class ModelPublisherIdentity { kimi, deepSeek, miniMax, qwen, unknown };

struct ModelPublisherRecognition {
    // Known catalog ids first, then whole words of the three texts (lowercased; runs of Unicode
    // letters and numbers).
    static ModelPublisherIdentity forModel(const ModelID& id, std::string_view displayName,
                                           const std::optional<std::string>& repoID);
    // The lowercased words of one text, in order.
    static std::vector<std::u16string> words(std::string_view text);
    // The letter of the publisher's tile; empty for `unknown`.
    static QString tileLetter(ModelPublisherIdentity identity);
};

class ModelPublisherMark : public QWidget {
public:
    ModelPublisherMark(ModelPublisherIdentity identity, QString fallbackSystemName, CVDynamicColor fallbackColor,
                       double size, QWidget* parent = nullptr);

    ModelPublisherIdentity identity() const noexcept { return identity_; }
    // The tile's inset on each edge and the fallback symbol's size, from the mark's side.
    static double tileInset(double size) { return 0.07 * size; }
    static double fallbackSymbolSize(double size) { return 0.6 * size; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ModelPublisherIdentity identity_;
    QString fallbackSystemName_;
    CVDynamicColor fallbackColor_;
    double size_;
};

}  // namespace corvane
