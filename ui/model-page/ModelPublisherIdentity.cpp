/*
 * Decides which publisher a model belongs to by comparing its id, then the words of its id, name
 * and repository, and paints a square mark for the result. `words` splits text, `forModel` pools
 * the words and tests publishers in a fixed order, and `ModelPublisherMark` takes the finished
 * identity and never recognises anything itself. The mark draws a lettered tile for a known
 * identity and the caller's fallback symbol for `unknown`. The numeric order of the enum matters
 * here, because it indexes the tile colours.
 */
#include "ui/model-page/ModelPublisherIdentity.hpp"

#include <algorithm>
#include <cmath>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <QPainter>

#include "ui/design/CVSymbols.hpp"

namespace corvane {
namespace {

// Tests the Unicode general category, so hyphens, slashes, underscores and spaces all end a word:
// "org/Qwen3-8B" splits into "org", "qwen3" and "8b".
bool isWordCharacter(UChar32 character) { return (U_GET_GC_MASK(character) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Compares whole words, so "kimi" is not found in a list that holds only "kimi2".
bool contains(const std::vector<std::u16string>& words, std::u16string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// "qwen" alone, or "qwen" followed at once by a number character.
bool isQwenWord(const std::u16string& word) {
    static const std::u16string prefix = u"qwen";
    // For a word shorter than the prefix, `compare` is non-zero, so the reads below never start
    // past the end. "qwen3" and "qwen3coder" pass, since only the first character after the prefix
    // is examined; "qwenlm" fails on the "l".
    if (word.compare(0, prefix.size(), prefix) != 0) return false;
    if (word.size() == prefix.size()) return true;
    UChar32 next = 0;
    std::size_t offset = prefix.size();
    // Reads a full code point, so a number character stored as a surrogate pair is classified
    // correctly.
    U16_NEXT(word.data(), offset, word.size(), next);
    return (U_GET_GC_MASK(next) & U_GC_N_MASK) != 0;
}

}  // namespace

std::vector<std::u16string> ModelPublisherRecognition::words(std::string_view text) {
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same for every user. Under Turkish rules the "I" in
    // "MINIMAX" would become a dotless letter and the word would no longer match.
    lowered.toLower(icu::Locale::getRoot());
    std::vector<std::u16string> result;
    std::u16string current;
    const std::int32_t length = lowered.length();
    for (std::int32_t index = 0; index < length;) {
        const UChar32 character = lowered.char32At(index);
        // One or two UTF-16 units. Copying and advancing by this width keeps surrogate pairs
        // whole.
        const std::int32_t width = U16_LENGTH(character);
        if (isWordCharacter(character)) {
            for (std::int32_t unit = 0; unit < width; ++unit) current.push_back(lowered.charAt(index + unit));
        } else if (!current.empty()) {
            result.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next word
            // is collected.
            current.clear();
        }
        index += width;
    }
    // Text that ends in a word character has no separator after it, so the last word is stored
    // here.
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

ModelPublisherIdentity ModelPublisherRecognition::forModel(const ModelID& id, std::string_view displayName,
                                                           const std::optional<std::string>& repoID) {
    // Exact, case-sensitive ids are settled first, so neither the display name nor the repository
    // can change the publisher of these models.
    const std::string& raw = id.description();
    if (raw == "kimi-k3" || raw == "kimi-k3-coded") return ModelPublisherIdentity::kimi;
    if (raw == "deepseek-v4-flash" || raw == "deepseek-v41-flash") return ModelPublisherIdentity::deepSeek;
    if (raw == "minimax-h3") return ModelPublisherIdentity::miniMax;

    std::vector<std::u16string> all = words(raw);
    for (auto& word : words(displayName)) all.push_back(std::move(word));
    for (auto& word : words(repoID.value_or(""))) all.push_back(std::move(word));

    // The first match wins when the pooled words name several publishers:
    // "deepseek-distill-qwen-7b" gives `deepSeek`, because that test comes before the one for
    // `qwen`. Reordering these lines changes such results.
    if (contains(all, u"kimi") || contains(all, u"moonshotai")) return ModelPublisherIdentity::kimi;
    if (contains(all, u"deepseek")) return ModelPublisherIdentity::deepSeek;
    if (contains(all, u"minimax")) return ModelPublisherIdentity::miniMax;
    if (std::any_of(all.begin(), all.end(), isQwenWord)) return ModelPublisherIdentity::qwen;
    return ModelPublisherIdentity::unknown;
}

QString ModelPublisherRecognition::tileLetter(ModelPublisherIdentity identity) {
    switch (identity) {
        case ModelPublisherIdentity::kimi:
            return "K";
        case ModelPublisherIdentity::deepSeek:
            return "D";
        case ModelPublisherIdentity::miniMax:
            return "M";
        case ModelPublisherIdentity::qwen:
            return "Q";
        case ModelPublisherIdentity::unknown:
            return {};
    }
    return {};
}

ModelPublisherMark::ModelPublisherMark(ModelPublisherIdentity identity, QString fallbackSystemName,
                                       CVDynamicColor fallbackColor, double size, QWidget* parent)
    : QWidget(parent),
      identity_(identity),
      fallbackSystemName_(std::move(fallbackSystemName)),
      fallbackColor_(fallbackColor),
      size_(size) {
    // Rounded up so a fractional side is not clipped: a size of 20.5 makes a widget 21 pixels
    // wide, while painting still uses 20.5.
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    // The name beside the mark carries the meaning.
    setAccessibleName({});
    setFocusPolicy(Qt::NoFocus);
}

void ModelPublisherMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame(0, 0, size_, size_);
    if (identity_ == ModelPublisherIdentity::unknown) {
        // The symbol is centred in the frame: a size of 20 gives a 12 by 12 square starting at (4,
        // 4).
        const double symbol = fallbackSymbolSize(size_);
        const QRectF square(frame.center().x() - symbol / 2, frame.center().y() - symbol / 2, symbol, symbol);
        CVSymbols::paint(painter, fallbackSystemName_.toStdString(), square, fallbackColor_.resolved(this));
        return;
    }
    // Our own tiles: a coloured square with the publisher's initial, no third-party artwork.
    static const QColor tileColors[] = {QColor(0x1F, 0x2A, 0x44), QColor(0x3B, 0x5B, 0xDB), QColor(0xD9, 0x3A, 0x5B),
                                        QColor(0x6B, 0x4F, 0xD8)};
    // With a size of 20 the inset is 1.4 on each edge, which leaves a tile of 17.2 and a letter 10
    // pixels high.
    const QRectF tile = frame.adjusted(tileInset(size_), tileInset(size_), -tileInset(size_), -tileInset(size_));
    painter.setPen(Qt::NoPen);
    // The colours stand in enum order: kimi, deepSeek, miniMax, qwen. `unknown` would index past
    // the end of the array and has already returned above, so a new publisher needs its colour at
    // the matching position.
    painter.setBrush(tileColors[static_cast<int>(identity_)]);
    painter.drawRoundedRect(tile, tile.width() * 0.22, tile.width() * 0.22);
    QFont font = painter.font();
    // Qt does not accept a pixel size of zero or less, so a tiny tile still asks for at least one
    // pixel.
    font.setPixelSize(std::max(1, static_cast<int>(tile.height() * 0.6)));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(tile, Qt::AlignCenter, ModelPublisherRecognition::tileLetter(identity_));
}

}  // namespace corvane
