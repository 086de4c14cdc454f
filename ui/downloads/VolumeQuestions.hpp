// Asks the storage service about volumes without waiting on a volume that does not answer (a dead
// network or FUSE mount blocks statvfs for minutes): each question runs on its own thread, an
// answer later than the deadline counts as none, and a volume still silent is not asked again
// until its earlier question returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace corvane {

class VolumeQuestions : public std::enable_shared_from_this<VolumeQuestions> {
public:
    static constexpr std::chrono::milliseconds standardDeadline{2000};

    static std::shared_ptr<VolumeQuestions> make(std::chrono::milliseconds deadline = standardDeadline);

    // "<mount> did not answer within 2 seconds."
    static std::string silenceReason(const std::string& mount);

    // Runs `question` for `mount`; nothing when it did not answer in time or an earlier question
    // to the same mount is still waiting.
    template <class T>
    std::optional<T> ask(const std::string& mount, std::function<T()> question) {
        auto answer = std::make_shared<Answer<T>>();
        if (!askRaw(mount, [answer, question = std::move(question)] { answer->value = question(); }))
            return std::nullopt;
        return answer->value;
    }

    bool isWaitingOn(const std::string& mount) const;

private:
    template <class T>
    struct Answer {
        std::optional<T> value;
    };
    explicit VolumeQuestions(std::chrono::milliseconds deadline) : deadline_(deadline) {}
    // True when `work` finished within the deadline.
    bool askRaw(const std::string& mount, std::function<void()> work);

    const std::chrono::milliseconds deadline_;
    mutable std::mutex lock_;
    std::set<std::string> waiting_;
};

}  // namespace corvane
