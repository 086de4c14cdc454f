// The weight stream's set-up, item takes and the container read it is given.
#include "qwen4/stream/Qwen4WeightStream.hpp"

#include <utility>

#include "model-config/qwen4/Qwen4Error.hpp"

namespace corvane {

namespace {

Qwen4Error operatorInputWeightStream(const std::string& message) {
    return Qwen4Error(Qwen4Error::OperatorInput{message});
}

}  // namespace

Qwen4WeightStream::Qwen4WeightStream(Qwen4StreamReader::Read read, Qwen4StreamReader::StartThread startThread,
                                     ThreadRegistry* registry)
    : read_(std::move(read)), startThread_(std::move(startThread)), registry_(registry) {
    if (!read_) throw operatorInputWeightStream("a weight stream needs a read operation");
}

Qwen4WeightStream::~Qwen4WeightStream() { stop(); }

void Qwen4WeightStream::stop() {
    if (reader_) reader_->stop();
    reader_.reset();
}

void Qwen4WeightStream::headWindows(std::uint64_t readAheadBytes, std::int64_t headWindowTiles,
                                    const Qwen4StreamCycle::Sources& sources) {
    Qwen4StreamCycle cycle = Qwen4StreamCycle::build(sources, headWindowTiles);
    std::unique_ptr<Qwen4StreamReader> reader;
    if (readAheadBytes != 0 && !cycle.items.empty()) {
        reader = std::make_unique<Qwen4StreamReader>(cycle.items, cycle.itemBytes, readAheadBytes, read_, startThread_,
                                                     registry_);
    }
    stop();
    reader_ = std::move(reader);
    cycle_ = std::move(cycle);
    schedule_ = Qwen4StreamSchedule{readAheadBytes, headWindowTiles};
}

std::unique_ptr<Qwen4ReadBytes> Qwen4WeightStream::item(std::int64_t position) {
    const auto count = static_cast<std::int64_t>(cycle_.items.size());
    if (position < 0 || position >= count) {
        throw operatorInputWeightStream("stream position " + std::to_string(position) + " is outside the cycle of " +
                                        std::to_string(count) + " items");
    }
    if (reader_) return reader_->take(position);
    return read_(cycle_.items[static_cast<std::size_t>(position)]);
}

std::optional<Qwen4StreamReadAhead> Qwen4WeightStream::readAhead() const {
    if (!reader_) return std::nullopt;
    return reader_->readAhead();
}

Qwen4StreamReader::Read qwen4ContainerStreamRead(
    std::shared_ptr<const Qwen4Container> container,
    std::shared_ptr<const std::vector<std::vector<std::string>>> layerTensorNames,
    std::shared_ptr<const std::vector<std::string>> finalMixerTensorNames) {
    if (!container || !layerTensorNames || !finalMixerTensorNames) {
        throw operatorInputWeightStream("a container stream read needs the container and both name lists");
    }
    return [container = std::move(container), layers = std::move(layerTensorNames),
            finalMixer = std::move(finalMixerTensorNames)](const Qwen4StreamItem& item) {
        if (const auto* layer = std::get_if<Qwen4StreamItems::Layer>(&item)) {
            if (layer->index < 0 || layer->index >= static_cast<std::int64_t>(layers->size())) {
                throw operatorInputWeightStream("stream layer " + std::to_string(layer->index) + " is outside the " +
                                                std::to_string(layers->size()) + " layers");
            }
            return container->readDeterministic((*layers)[static_cast<std::size_t>(layer->index)],
                                                Qwen4ReadCounter::Category::layerDense);
        }
        if (const auto* window = std::get_if<Qwen4StreamItems::HeadWindow>(&item)) {
            return container->readGlobals(window->first, window->count);
        }
        return container->readDeterministic(*finalMixer, Qwen4ReadCounter::Category::finalMixer);
    };
}

}  // namespace corvane
