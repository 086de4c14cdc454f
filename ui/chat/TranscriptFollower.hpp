// Whether the transcript keeps the newest content in view. A scroll the user makes (wheel, keys,
// scroll bar) or a drag that ends above the bottom zone stops following; reaching the bottom zone
// again, by any means, resumes it. Growth of the content alone changes nothing.
#pragma once

namespace corvane {

class TranscriptFollower {
public:
    // Points from the end that still count as the bottom.
    static constexpr int bottomZone = 24;

    bool following() const { return following_; }
    static bool isAtBottom(int position, int maximum) { return position >= maximum - bottomZone; }

    // The user moved the view (wheel, keys, scroll bar, the end of a drag) to `position`.
    void userMoved(int position, int maximum);
    // The position or the range changed, for any reason.
    void positionChanged(int position, int maximum);

private:
    bool following_ = true;
    bool atBottom_ = true;
};

}  // namespace corvane
