// The Qwen4 model's weight stream: the schedule in force, the cycle built for it and, when the
// schedule reads ahead, the reader thread over that cycle. A new schedule builds its cycle first
// (a refusal changes nothing), then stops the old reader for good and makes a new, unstarted one.
// Without a reader each item is read on the calling thread when it is taken. Destroying the stream
// stops and joins its reader.
//
// `qwen4ContainerStreamRead` is the read the model hands it: it keeps shared ownership of the
// container and the name lists, so a read under way never outlives what it uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/stream/Qwen4StreamCycle.hpp"
#include "qwen4/stream/Qwen4StreamReader.hpp"

namespace corvane {

class Qwen4WeightStream {
public:
    explicit Qwen4WeightStream(Qwen4StreamReader::Read read, Qwen4StreamReader::StartThread startThread = {},
                               ThreadRegistry* registry = nullptr);
    ~Qwen4WeightStream();
    Qwen4WeightStream(const Qwen4WeightStream&) = delete;
    Qwen4WeightStream& operator=(const Qwen4WeightStream&) = delete;

    // Sets the schedule (read-ahead bound in bytes, head-window width in tiles) over what
    // `sources` leaves unpinned. Throws Qwen4StreamCycle::build's errors before changing anything.
    void headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles,
                     const Qwen4StreamCycle::Sources& sources);
    // The bytes of the item at `position` of the cycle: the reader's take, or a read now without
    // one. Throws Qwen4Error (operatorInput) for a position outside the cycle, and the read's failure.
    std::unique_ptr<Qwen4ReadBytes> item(std::int64_t position);
    // Absent without a reader.
    std::optional<Qwen4StreamReadAhead> readAhead() const;
    // Stops the reader for good (as the destructor does); items are then read on the calling thread.
    void stop();

    const Qwen4StreamSchedule& schedule() const { return schedule_; }
    const Qwen4StreamCycle& cycle() const { return cycle_; }
    const std::vector<Qwen4StreamItem>& items() const { return cycle_.items; }
    std::int64_t firstHeadItem() const { return cycle_.firstHeadItem; }
    const Qwen4StreamReader* reader() const { return reader_.get(); }

private:
    Qwen4StreamReader::Read read_;
    Qwen4StreamReader::StartThread startThread_;
    ThreadRegistry* registry_;
    Qwen4StreamSchedule schedule_;  // read-ahead 0, one tile per window until set
    Qwen4StreamCycle cycle_;
    std::unique_ptr<Qwen4StreamReader> reader_;
};

// Reads one stream item from the container: a layer's tensors (layer i's names at place i) as a
// layer-dense read, the final mixer's as a final-mixer read, a head window's tiles. Throws
// Qwen4Error (operatorInput) for a layer index outside the lists, and the container's errors.
Qwen4StreamReader::Read qwen4ContainerStreamRead(
    std::shared_ptr<const Qwen4Container> container,
    std::shared_ptr<const std::vector<std::vector<std::string>>> layerTensorNames,
    std::shared_ptr<const std::vector<std::string>> finalMixerTensorNames);

}  // namespace corvane
