#include "ui/budget/DialTrackDamage.hpp"

#include <algorithm>
#include <cmath>

#include "ui/budget/DialMath.hpp"

namespace corvane {

namespace {

// Sub-pixel changes below this are the same pixels.
constexpr double dialDamageEpsilon = 1e-9;
// Antialiased edges and the thumb's shadow reach a pixel beyond the drawn geometry.
constexpr double dialDamagePad = 1;

bool dialDamageMoved(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) return true;
    return std::abs(a - b) > dialDamageEpsilon;
}

bool dialDamageSameTiers(const std::vector<TierItem>& a, const std::vector<TierItem>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].color != b[i].color) return false;
    return true;
}

// Whether the two layouts differ in more than positions and widths.
bool dialDamageRestyled(const TierBarLayout& a, const TierBarLayout& b) {
    return dialDamageMoved(a.width, b.width) || a.runnable != b.runnable || a.showsThreshold != b.showsThreshold ||
           !dialDamageSameTiers(a.tiers, b.tiers) || a.segments.size() != b.segments.size() ||
           dialDamageMoved(a.thresholdHatchOpacity, b.thresholdHatchOpacity) ||
           dialDamageMoved(a.minimumMarkOpacity, b.minimumMarkOpacity);
}

class DialDamageSpans {
public:
    explicit DialDamageSpans(double width) : width_(width) {}

    void add(double from, double to) {
        if (from > to) std::swap(from, to);
        ranges_.emplace_back(from - dialDamagePad, to + dialDamagePad);
    }
    // An edge that moved from `a` to `b` changes the pixels between them.
    void edge(double a, double b) {
        if (dialDamageMoved(a, b)) add(a, b);
    }
    // A thing `size` wide drawn at `a` and now at `b`: both places.
    void moved(double a, double b, double size) {
        if (!dialDamageMoved(a, b)) return;
        add(a, a + size);
        add(b, b + size);
    }
    void whole() { ranges_.assign(1, {0, width_}); }

    std::vector<DialTrackSpan> spans() const {
        std::vector<DialTrackSpan> out;
        auto sorted = ranges_;
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [from, to] : sorted) {
            if (!std::isfinite(from) || !std::isfinite(to)) return {{0, static_cast<int>(width_)}};
            const int begin = static_cast<int>(std::clamp(std::floor(from), 0.0, width_));
            const int end = static_cast<int>(std::clamp(std::ceil(to), 0.0, width_));
            if (end <= begin) continue;
            if (!out.empty() && begin <= out.back().end) {
                out.back().end = std::max(out.back().end, end);
                continue;
            }
            out.push_back({begin, end});
        }
        return out;
    }

private:
    double width_;
    std::vector<std::pair<double, double>> ranges_;
};

}  // namespace

std::vector<DialTrackSpan> dialTrackDamage(const DialTrackFrame& before, const DialTrackFrame& after, int width) {
    DialDamageSpans damage(std::max(width, 0));
    const TierBarLayout& a = before.layout;
    const TierBarLayout& b = after.layout;
    if (dialDamageRestyled(a, b)) {
        damage.whole();
        return damage.spans();
    }
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        damage.edge(a.segments[i].x, b.segments[i].x);
        damage.edge(a.segments[i].x + a.segments[i].width, b.segments[i].x + b.segments[i].width);
    }
    // Hatches anchored at the bar's start change only where their end moved.
    damage.edge(a.refusalHatchWidth, b.refusalHatchWidth);
    damage.edge(a.thresholdHatchWidth, b.thresholdHatchWidth);
    // The beyond-budget hatch's lines start at its own left edge: they all shift when it moves.
    if (dialDamageMoved(a.beyondBudgetX, b.beyondBudgetX))
        damage.add(std::min(a.beyondBudgetX, b.beyondBudgetX), static_cast<double>(width));
    else
        damage.edge(a.beyondBudgetX + a.beyondBudgetWidth, b.beyondBudgetX + b.beyondBudgetWidth);
    damage.moved(a.minimumMarkX, b.minimumMarkX, TierBarLayout::markWidth);
    damage.moved(a.budgetMarkX, b.budgetMarkX, TierBarLayout::markWidth);
    // The thumb with its shadow, half a pixel beyond it all round.
    damage.moved(before.thumbOffset - 0.5, after.thumbOffset - 0.5, DialMath::thumbWidth + 1);
    return damage.spans();
}

}  // namespace corvane
