// When the device and the computing thread were busy, for a run's read-under-compute shares: the
// read paths report each read's start and end (from any thread), the computing thread reports
// each wait for a read. From these it keeps three running times: with at least one read in flight
// (the device is busy), with a read in flight while the computing thread did not wait (reads ran
// under compute), and with the computing thread waiting; and the integral of the number of reads
// in flight over time, whose ratio to the busy time is the mean queue while busy. One meter is shared by every reader of
// a run; its shares are these times over the decode time.
#pragma once

#include <cstdint>
#include <mutex>

namespace corvane {

class ReadActivityMeter {
public:
    struct Totals {
        double readBusySeconds = 0;  // at least one read in flight
        double overlapSeconds = 0;   // reads in flight and the computing thread not waiting
        double waitSeconds = 0;      // the computing thread waiting for a read
        std::int64_t readCount = 0;  // reads ended
        Totals operator-(const Totals& before) const;
        bool operator==(const Totals&) const = default;
    };

    // Times come from the monotonic clock unless a test passes its own (nanoseconds).
    void readStarted(std::uint64_t nowNanoseconds = 0);
    void readEnded(std::uint64_t nowNanoseconds = 0);
    void waitStarted(std::uint64_t nowNanoseconds = 0);
    void waitEnded(std::uint64_t nowNanoseconds = 0);
    // The totals up to now (the open stretch included).
    Totals totals(std::uint64_t nowNanoseconds = 0) const;
    // Reads in flight integrated over time up to now, in read-seconds (the open stretch included).
    double inFlightSeconds(std::uint64_t nowNanoseconds = 0) const;
    std::int64_t readsInFlight() const;

    // Marks one read for its scope.
    class Read {
    public:
        explicit Read(ReadActivityMeter* meter) : meter_(meter) {
            if (meter_) meter_->readStarted();
        }
        ~Read() {
            if (meter_) meter_->readEnded();
        }
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;

    private:
        ReadActivityMeter* meter_;
    };
    // Marks one wait of the computing thread for its scope.
    class Wait {
    public:
        explicit Wait(ReadActivityMeter* meter) : meter_(meter) {
            if (meter_) meter_->waitStarted();
        }
        ~Wait() {
            if (meter_) meter_->waitEnded();
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        ReadActivityMeter* meter_;
    };

private:
    // Adds the stretch since the last change to the times its state counts for (lock held).
    void advance(std::uint64_t now) const;

    mutable std::mutex lock_;
    mutable std::uint64_t lastChange_ = 0;
    mutable std::uint64_t busyNanoseconds_ = 0;
    mutable std::uint64_t overlapNanoseconds_ = 0;
    mutable std::uint64_t waitNanoseconds_ = 0;
    mutable std::uint64_t inFlightNanoseconds_ = 0;  // read-nanoseconds
    std::int64_t inFlight_ = 0;
    std::int64_t waiting_ = 0;
    std::int64_t readCount_ = 0;
};

}  // namespace corvane
