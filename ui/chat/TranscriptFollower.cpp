/*
 * Tracks whether the view follows new content, from the positions and ranges reported to it.
 */
#include "ui/chat/TranscriptFollower.hpp"

namespace corvane {

void TranscriptFollower::userMoved(int position, int maximum) {
    if (!isAtBottom(position, maximum)) following_ = false;
}

void TranscriptFollower::positionChanged(int position, int maximum) {
    const bool atBottom = isAtBottom(position, maximum);
    // Resumes on entering the zone, not while staying in it: with a maximum of 1000, a move from
    // 900 to 976 does so.
    if (atBottom && !atBottom_) following_ = true;
    atBottom_ = atBottom;
}

}  // namespace corvane
