/*
 * Builds one reading at the first call and returns that same object from then on; the language
 * makes a local static's initialisation thread-safe.
 */
#include "chat/DeepSeekRunReading.hpp"

#include <string>

namespace corvane {

const ChatRunReading& deepSeekChatRunReading() {
    static const ChatRunReading reading{
        {std::string(RunPhaseTermName::deterministicRead), std::string(RunPhaseTermName::expertIOWait),
         std::string(RunPhaseTermName::outputHeadRead), std::string(RunPhaseTermName::engramPageRead)},
        std::string(ChatPeakSource::sampled),
        readRunRecordPeak};
    return reading;
}

}  // namespace corvane
