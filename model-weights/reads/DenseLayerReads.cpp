/*
 * Turns a layer's tensors into a small set of joined file reads, submits them together on
 * construction, and cuts tensors out of the landed buffers on request. The plan, the requests and
 * the tickets share one index order, so a band's read number finds both its ticket and the file
 * offset its buffer starts at. Taking a tensor waits only for the reads under its own bands.
 * Tickets stay here after a take, since several tensors can share one read.
 */
#include "model-weights/reads/DenseLayerReads.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/pipeline/ReadRefusal.hpp"

namespace corvane {

DenseLayerReads::Plan DenseLayerReads::plan(const std::vector<Tensor>& tensors, const Options& options) {
    std::vector<ByteSpan> ranges;
    for (const Tensor& tensor : tensors) {
        for (const Band& band : tensor.bands) {
            // Taking the larger length keeps the payload covered even where storedBytes was left
            // at 0.
            ranges.push_back({band.offset, options.readStoredExtents ? std::max(band.payloadBytes, band.storedBytes)
                                                                     : band.payloadBytes});
        }
    }
    JoinedRanges joined = joinRanges(ranges, options.joinGapBytes, options.largestReadBytes);
    Plan p;
    p.reads = std::move(joined.reads);
    std::size_t range = 0;
    p.bandReads.resize(tensors.size());
    for (std::size_t t = 0; t < tensors.size(); ++t) {
        // Places come back in the order the ranges went in, so this walk must match the loop
        // above. With two bands in the first tensor and one in the second, ranges 0 and 1 belong
        // to the first and range 2 to the second.
        for (std::size_t b = 0; b < tensors[t].bands.size(); ++b) p.bandReads[t].push_back(joined.places[range++].read);
    }
    return p;
}

DenseLayerReads::DenseLayerReads(std::shared_ptr<ReadPipeline> pipeline, ReadFileId file, std::vector<Tensor> tensors,
                                 Options options)
    : pipeline_(std::move(pipeline)), tensors_(std::move(tensors)) {
    for (std::size_t t = 0; t < tensors_.size(); ++t) {
        const Tensor& tensor = tensors_[t];
        std::uint64_t payload = 0;
        for (const Band& band : tensor.bands) payload += band.payloadBytes;
        const auto elements = checkedMultiply(checkedMultiply(tensor.rows, tensor.cols),
                                              static_cast<std::int64_t>(tensor::size_of(tensor.dtype)));
        // An empty band list is refused even for a tensor without elements, because take() reads
        // the first band unconditionally.
        if (!elements || static_cast<std::uint64_t>(*elements) != payload || tensor.bands.empty()) {
            throw std::invalid_argument("the bands of '" + tensor.name + "' hold " + std::to_string(payload) +
                                        " bytes, not its " + std::to_string(tensor.rows) + " x " +
                                        std::to_string(tensor.cols) + " elements");
        }
        // A repeated name keeps its first index, though the later tensor is still planned, read
        // and counted.
        index_.emplace(tensor.name, t);
        tensorBytes_ += payload;
    }
    // The parameter was moved from in the initialiser list, so the plan must use the member.
    plan_ = plan(tensors_, options);
    copyBelowBytes_ = options.copyBelowBytes;
    std::vector<ReadRequest> requests;
    requests.reserve(plan_.reads.size());
    for (const Plan::Read& read : plan_.reads) {
        requests.push_back({file, read.offset, read.length, options.priority, ReadKind::dense, options.ahead});
        readBytes_ += read.length;
    }
    tickets_ = pipeline_->submit(requests);
    throwFileRefusal(tickets_);
}

DenseLayerReads::~DenseLayerReads() {
    // None of the reads stays at the device: their buffers are back (or borrowed) when this returns.
    try {
        pipeline_->cancel(tickets_, "the layer's reads were dropped");
    } catch (...) {
        // Cancelling takes no new room and refuses nothing; a failure here loses nothing.
    }
}

std::vector<std::string> DenseLayerReads::names() const {
    std::vector<std::string> names;
    names.reserve(tensors_.size());
    for (const Tensor& tensor : tensors_) names.push_back(tensor.name);
    return names;
}

std::span<std::byte> DenseLayerReads::landed(std::size_t read) { return tickets_.at(read).wait(); }

RawTensor DenseLayerReads::take(const std::string& name, bool copy) {
    const std::size_t t = index_.at(name);
    const Tensor& tensor = tensors_[t];
    const std::vector<std::size_t>& reads = plan_.bandReads[t];
    bool backToBack = true;
    // Compares payload ends, not stored ends. A band at 1000 with 500 payload bytes must be
    // followed by one at 1500 in the same read; stored padding between them forces a copy. A
    // single band always qualifies.
    for (std::size_t b = 1; b < tensor.bands.size(); ++b) {
        backToBack = backToBack && reads[b] == reads[0] &&
                     tensor.bands[b].offset == tensor.bands[b - 1].offset + tensor.bands[b - 1].payloadBytes;
    }
    std::uint64_t payload = 0;
    for (const Band& band : tensor.bands) payload += band.payloadBytes;
    // The threshold itself is borrowed: at the default, 65536 bytes stay in place and 65535 are
    // copied.
    if (backToBack && !copy && payload >= copyBelowBytes_) {
        const std::span<std::byte> bytes = landed(reads[0]);
        // The buffer starts at the read's file offset, so a band at 10240 in a read from 4096
        // begins 6144 bytes in.
        auto* start =
            reinterpret_cast<unsigned char*>(bytes.data() + (tensor.bands[0].offset - plan_.reads[reads[0]].offset));
        // The callback does nothing when run. The ticket copied into it is what holds the read's
        // buffer, for as long as the callback object exists.
        return RawTensor::borrow(tensor.name, tensor.rows, tensor.cols, tensor.dtype, start,
                                 [held = tickets_[reads[0]]] { (void)held; });
    }
    RawTensor block = RawTensor::allocate(tensor.name, tensor.rows, tensor.cols, tensor.dtype);
    std::uint64_t at = 0;
    // Bands may lie in different reads, so each is waited for in turn. Only payloads are copied,
    // which closes the gaps; a failed read throws and the partly filled block is freed.
    for (std::size_t b = 0; b < tensor.bands.size(); ++b) {
        const std::span<std::byte> bytes = landed(reads[b]);
        const Band& band = tensor.bands[b];
        std::memcpy(block.data() + at, bytes.data() + (band.offset - plan_.reads[reads[b]].offset),
                    static_cast<std::size_t>(band.payloadBytes));
        at += band.payloadBytes;
    }
    return block;
}

void DenseLayerReads::waitAll() {
    // Drained only to wait and to surface failures; the results are dropped because take() goes
    // back to the tickets.
    ReadCompletions completions(tickets_);
    while (!completions.done()) (void)completions.next();
}

bool DenseLayerReads::allLanded() const {
    for (const ReadTicket& ticket : tickets_) {
        if (!ticket.landed()) return false;
    }
    return true;
}

void DenseLayerReads::cancel(const std::string& reason) { pipeline_->cancel(tickets_, reason); }

// Measures the span, so overlapping reads are not added up: 2.0 to 2.5 s and 2.2 to 3.0 s give
// 1.0. Times are in nanoseconds, and an end of 0 marks a read still out.
double DenseLayerReads::readSeconds() const {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    for (const ReadTicket& ticket : tickets_) {
        const ReadTicket::Times times = ticket.times();
        if (times.ended == 0) return 0;
        first = first == 0 ? times.started : std::min(first, times.started);
        last = std::max(last, times.ended);
    }
    // The comparison also keeps the unsigned subtraction from wrapping, and gives 0 when there are
    // no reads.
    return last > first ? static_cast<double>(last - first) / 1e9 : 0;
}

}  // namespace corvane
