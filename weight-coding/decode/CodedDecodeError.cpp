#include "weight-coding/decode/CodedDecodeError.hpp"

namespace corvane {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

CodedDecodeError::CodedDecodeError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string CodedDecodeError::describe(const Case& errorCase) {
  using std::to_string;
  return std::visit(
      Overloaded{
          [](const Frame& c) {
            return "'" + c.path + "' group " + to_string(c.group) + " chunk " + to_string(c.chunk) + ": " + c.reason;
          },
          [](const GroupDigestMismatch& c) {
            return "'" + c.path + "' group " + to_string(c.group) + " decodes to SHA-256 " + c.computedHex +
                   ", the table records " + c.recordedHex;
          },
          [](const RangeOutsideFile& c) {
            return "'" + c.path + "': decoded bytes " + to_string(c.offset) + "+" + to_string(c.length) +
                   " are outside the " + to_string(c.decodedBytes) + "-byte decoded file";
          },
          [](const Configuration& c) { return "coded read configuration: " + c.text; },
          [](const DecoderUnavailable& c) { return "zstd decoder unavailable: " + c.text; },
      },
      errorCase);
}

}  // namespace corvane
