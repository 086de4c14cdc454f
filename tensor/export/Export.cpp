/*
 * Turns a function into a file of traces, one trace per call. The constructor puts a header with a
 * trace count of zero in place and keeps the descriptor. A call then traces the function on the
 * shapes and dtypes of its arguments, encodes the tape in memory, appends the bytes and raises the
 * count. State carries the identifier counter and the constants already written from one call to
 * the next, so a later trace can refer to a constant by number alone. Encoding ends before the
 * file is touched.
 */
#include "tensor/export/Export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/files/AtomicWrite.hpp"
#include "platform/files/FileError.hpp"
#include "tensor/compile/Tape.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/export/ExportWriter.hpp"
#include "tensor/kernels/Elementwise.hpp"

namespace tensor {
namespace {

// The primitive names an export file may carry.
const std::set<std::string>& exportableNames() {
    // Matched exactly against Primitive::name(), so a primitive that is missing here, or renamed
    // on one side only, makes encodeTrace throw.
    static const std::set<std::string> names = {"Reduce",     "BitwiseBinary", "Sqrt",          "Log",
                                                "Equal",      "View",          "Scan",          "Abs",
                                                "Add",        "Subtract",      "Multiply",      "Divide",
                                                "Remainder",  "Maximum",       "Minimum",       "Power",
                                                "Negative",   "Sign",          "Square",        "Exp",
                                                "Expm1",      "Log1p",         "Sin",           "Cos",
                                                "Tan",        "Tanh",          "Sigmoid",       "Erf",
                                                "ErfInv",     "Floor",         "Ceil",          "Round",
                                                "Greater",    "GreaterEqual",  "Less",          "LessEqual",
                                                "NotEqual",   "LogicalNot",    "LogicalAnd",    "LogicalOr",
                                                "LogAddExp",  "Select",        "Matmul",        "LogSumExp",
                                                "Full",       "Copy",          "StopGradient",  "AsType",
                                                "Softmax",    "Broadcast",     "BroadcastAxes", "Reshape",
                                                "Flatten",    "Unflatten",     "ExpandDims",    "Squeeze",
                                                "Transpose",  "Slice",         "Split",         "Concatenate",
                                                "Gather",     "GatherAxis",    "Arange",        "NumberOfElements",
                                                "RandomBits", "Hadamard",      "Convolution",   "QuantizedMatmul",
                                                "GatherQMM",  "GatherMM",      "Quantize",      "RMSNorm",
                                                "RoPE"};
    return names;
}

// The default argument reads errno at the call, before the body builds its message and could
// disturb it. Callers holding an error number from elsewhere pass it explicitly.
[[noreturn]] void ioFailure(const std::string& what, const std::filesystem::path& path, int errorNumber = errno) {
    throw std::runtime_error("[export_function] " + what + " " + path.string() + ": " + std::strerror(errorNumber));
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped: if 60 of 100
// bytes are taken, the next call offers the last 40.
void writeAll(int fd, const uint8_t* data, size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before anything was written; nothing has advanced, so the same call
            // is repeated.
            if (errno == EINTR) continue;
            ioFailure("Cannot write", path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Like writeAll, but at an explicit offset and without moving the descriptor's own position. This
// lets the same descriptor append a trace and then patch the count near the start.
void writeAt(int fd, const void* data, size_t size, off_t offset, const std::filesystem::path& path) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ioFailure("Cannot write", path);
        }
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

// Row-major element bytes of an evaluated constant.
std::vector<uint8_t> constantBytes(const array& a) {
    // A captured constant may still be scheduled on its stream, so its data can be read only after
    // waiting.
    if (!a.is_available()) a.wait();
    std::vector<uint8_t> bytes(a.nbytes());
    if (!bytes.empty()) kernels::copy_into(a, bytes.data(), row_major_strides(a.shape()), a.dtype());
    return bytes;
}

// A constant first encoded in the current trace. It stays out of State until the trace is in the
// file, and value keeps the array behind desc alive until then.
struct NewConstant {
    const ArrayDesc* desc;
    array value;
    uint64_t id;
};

}  // namespace

bool is_exportable_primitive(const std::string& name) { return exportableNames().count(name) != 0; }

struct FunctionExporter::State {
    std::filesystem::path path;
    ExportableKwargsFunction fun;
    bool shapeless = false;
    // Traces counted in the file's header; raised only after the new count has been synced.
    int32_t traces = 0;
    size_t headerCountOffset = 0;
    // Grows across traces, so a number used by one written trace is not handed out again for a
    // different array in the next.
    uint64_t nextId = 1;
    // Constants already written, kept alive so their identities stay unique in the file.
    std::unordered_map<const ArrayDesc*, uint64_t> writtenConstants;
    // The map above is keyed by address. If a constant were freed, a new array could get the same
    // address and be mistaken for it.
    std::vector<array> keptConstants;
    int fd = -1;

    // Serialises one trace; throws before anything is written when a node cannot be.
    std::vector<uint8_t> encodeTrace(const std::vector<std::string>& keys, const Trace& trace,
                                     std::vector<NewConstant>& newConstants) {
        detail::ExportBytes out;
        out.u64(keys.size());
        for (const std::string& key : keys) out.text(key);
        std::unordered_map<const ArrayDesc*, uint64_t> ids;  // per output desc
        // Gives an array its identifier on first sight and the same one afterwards. Constants from
        // earlier traces come first: one written as 3 is still 3 here, while new arrays go on from
        // nextId.
        auto idOf = [&](const array& a) {
            const auto constant = writtenConstants.find(&a.desc());
            if (constant != writtenConstants.end()) return constant->second;
            const auto [it, inserted] = ids.emplace(&a.desc(), 0);
            if (inserted) it->second = nextId++;
            return it->second;
        };
        std::vector<uint64_t> inputIds;
        // Placeholders are numbered first. For a first trace of x + y they get 1 and 2, the sum
        // gets 3, and nextId ends at 4.
        for (const array& p : trace.placeholders) inputIds.push_back(idOf(p));
        out.ids(inputIds);
        out.u64(trace.placeholders.size());
        for (const array& p : trace.placeholders) {
            out.shape(p.shape());
            out.dtype(p.dtype());
        }
        const Tape& tape = trace.tape;
        auto refId = [&](const TapeRef& ref) { return idOf(tape.nodes[ref.node].outputs[ref.output]); };
        std::vector<uint64_t> outputIds;
        // Outputs are listed ahead of the nodes, so an identifier can appear before the node that
        // defines it. An output that is itself an input simply repeats the placeholder's number.
        for (const TapeRef& ref : tape.outputs) outputIds.push_back(refId(ref));
        out.ids(outputIds);
        out.u64(tape.nodes.size());
        for (const TapeNode& node : tape.nodes) {
            // One output stands for the whole node; its identifier opens the node's record.
            const array& reached = node.outputs[node.firstReached];
            out.u64(idOf(reached));
            // The first byte separates operations (1) from leaves (0). For a leaf, a second byte
            // tells an input (0) from a constant (1).
            if (node.kind != TapeNode::Kind::operation) {
                out.u8(0);
                if (node.kind == TapeNode::Kind::input) {
                    out.u8(0);
                    continue;
                }
                out.u8(1);
                // The data is already in the file from an earlier trace, so the identifier and the
                // two flag bytes are the whole record.
                if (writtenConstants.count(&reached.desc())) continue;
                out.shape(reached.shape());
                out.dtype(reached.dtype());
                const std::vector<uint8_t> bytes = constantBytes(reached);
                out.raw(bytes.data(), bytes.size());
                // Collected rather than put into writtenConstants at once, so that a node failing
                // later in this trace leaves no constant marked as written.
                newConstants.push_back({&reached.desc(), reached, idOf(reached)});
                continue;
            }
            const Primitive& primitive = reached.primitive();
            const std::string name = primitive.name();
            if (!is_exportable_primitive(name)) {
                throw std::invalid_argument("[export_function] Unable to serialize primitive " + name);
            }
            out.u8(1);
            std::vector<uint64_t> inputs;
            for (const TapeRef& in : node.inputs) inputs.push_back(refId(in));
            out.ids(inputs);
            const Stream stream = primitive.stream();
            out.i32(stream.index);
            out.i32(0);  // CPU
            out.i32(stream.device.index);
            out.text(name);
            const std::vector<uint8_t> parameters = primitive.parameter_bytes();
            out.raw(parameters.data(), parameters.size());
            // The number of siblings besides the reached output: 0 for a single-output node, 1 for
            // a node with two outputs.
            out.u64(node.outputs.size() - 1);
            if (node.outputs.size() == 1) {
                out.shape(reached.shape());
                out.dtype(reached.dtype());
            } else {
                std::vector<uint64_t> siblingIds;
                // The sibling list includes the reached output itself, so two outputs give two
                // identifiers. Shapes and dtypes then follow as two separate lists, unlike the
                // interleaved pairs used for placeholders.
                for (const array& o : node.outputs) siblingIds.push_back(idOf(o));
                out.ids(siblingIds);
                out.u64(node.outputs.size());
                for (const array& o : node.outputs) out.shape(o.shape());
                out.u64(node.outputs.size());
                for (const array& o : node.outputs) out.dtype(o.dtype());
            }
        }
        return std::move(out.bytes());
    }
};

FunctionExporter::FunctionExporter(std::filesystem::path path, ExportableKwargsFunction fun, bool shapeless)
    : state_(std::make_unique<State>()) {
    state_->path = std::move(path);
    state_->fun = std::move(fun);
    state_->shapeless = shapeless;
    detail::ExportBytes header;
    header.text(exportVersion);
    // The count comes right after the version text, whose encoded length decides the offset, so
    // this must be taken before the count is added.
    state_->headerCountOffset = header.bytes().size();
    header.i32(0);
    header.u8(shapeless ? 1 : 0);
    // The header appears under the final name only once complete.
    try {
        corvane::AtomicReplacement replacement(state_->path.string(), 0644);
        writeAll(replacement.descriptor(), header.bytes().data(), header.bytes().size(), replacement.temporaryPath());
        // The descriptor stays open for the exporter's lifetime; later calls append through it
        // instead of reopening the path.
        state_->fd = replacement.commitKeepingDescriptor();
    } catch (const corvane::FileError& error) {
        // Only errors of the replacement arrive here, with EIO standing in when they carry no
        // number. A failure in writeAll is a plain runtime_error and passes through unchanged.
        ioFailure("Cannot create", state_->path, error.errorNumber().value_or(EIO));
    }
}

// Adapts a positional function by dropping the keyword arguments. Any given to a call are still
// traced as inputs and recorded by key, but fun does not see them.
FunctionExporter::FunctionExporter(std::filesystem::path path, ExportableFunction fun, bool shapeless)
    : FunctionExporter(std::move(path),
                       ExportableKwargsFunction(
                           [fun = std::move(fun)](const std::vector<array>& args, const Kwargs&) { return fun(args); }),
                       shapeless) {}

// There is nothing to flush, since each successful call has already synced its trace. An empty
// state_ or a negative fd means there is no descriptor to close.
FunctionExporter::~FunctionExporter() {
    if (state_ && state_->fd >= 0) ::close(state_->fd);
}

// Only shapes and dtypes are taken from the arguments, not their values. State has no lock, so
// calls on one exporter must not overlap.
void FunctionExporter::operator()(const std::vector<array>& args, const Kwargs& kwargs) {
    State& state = *state_;
    std::vector<std::string> keys;
    std::vector<InputDescriptor> descriptors;
    for (const array& a : args) descriptors.push_back({a.shape(), a.dtype()});
    for (const auto& [key, value] : kwargs) {
        keys.push_back(key);  // std::map keeps keys sorted
        descriptors.push_back({value.shape(), value.dtype()});
    }
    const size_t positional = args.size();
    // Tracing works on one flat list, positional inputs first and then keyword inputs in key
    // order. With two positional arguments and keys "a" and "b", inputs[2] becomes "a" and
    // inputs[3] becomes "b".
    const TracedFunction traced = [&](const std::vector<array>& inputs) {
        const std::vector<array> positionalInputs(inputs.begin(),
                                                  inputs.begin() + static_cast<std::ptrdiff_t>(positional));
        Kwargs named;
        for (size_t i = 0; i < keys.size(); ++i) named.emplace(keys[i], inputs[positional + i]);
        return state.fun(positionalInputs, named);
    };
    const Trace trace = traceFunction(traced, descriptors);
    std::vector<NewConstant> newConstants;
    // Nothing has reached the file if encoding throws, so the numbers it took are given back and
    // the exporter can be called again.
    const uint64_t idsBefore = state.nextId;
    std::vector<uint8_t> bytes;
    try {
        bytes = state.encodeTrace(keys, trace, newConstants);
    } catch (...) {
        state.nextId = idsBefore;
        throw;
    }
    // Append the trace, make it durable, then count it in the header.
    const off_t end = ::lseek(state.fd, 0, SEEK_END);
    if (end < 0) ioFailure("Cannot seek", state.path);
    writeAt(state.fd, bytes.data(), bytes.size(), end, state.path);
    // The trace must be on disk before the count includes it. If the process dies between the two
    // syncs, the header does not promise a trace whose bytes were lost.
    if (::fsync(state.fd) != 0) ioFailure("Cannot sync", state.path);
    const int32_t count = state.traces + 1;
    // Overwrites just the four count bytes in place, leaving the version text before them and the
    // shapeless flag after them.
    writeAt(state.fd, &count, sizeof count, static_cast<off_t>(state.headerCountOffset), state.path);
    if (::fsync(state.fd) != 0) ioFailure("Cannot sync", state.path);
    state.traces = count;
    // Constants keep the identifiers they were first written with.
    for (const NewConstant& constant : newConstants) {
        // Done last, because a later trace writes only the number of a constant listed here and so
        // relies on its data being in the file.
        state.writtenConstants.emplace(constant.desc, constant.id);
        state.keptConstants.push_back(constant.value);
    }
}

void export_function(const std::filesystem::path& path, const ExportableFunction& fun, const std::vector<array>& args,
                     bool shapeless) {
    // The constructor has already put the header in place, so if tracing or encoding throws, the
    // path holds a file that counts zero traces.
    FunctionExporter exporter(path, fun, shapeless);
    exporter(args);
}

void export_function(const std::filesystem::path& path, const ExportableKwargsFunction& fun,
                     const std::vector<array>& args, const Kwargs& kwargs, bool shapeless) {
    FunctionExporter exporter(path, fun, shapeless);
    exporter(args, kwargs);
}

}  // namespace tensor
