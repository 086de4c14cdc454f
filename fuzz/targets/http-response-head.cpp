// The rules read from a response head: served byte range, linked size and entity tag, commit,
// next page of a listing. The input is header lines "<name>: <value>".
#include "fuzz/support/FuzzSupport.hpp"
#include "hub/http/HTTPResponse.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    auto head = fuzz::asText(data, size);
    HTTPHeaders headers;
    while (!head.empty()) {
        const auto end = head.find('\n');
        const auto line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto& value = headers[std::string(line.substr(0, colon))];
        if (!value.empty()) value += ", ";  // repeated fields joined as the transport joins them
        value += trimmingSpacesAndTabs(line.substr(colon + 1));
    }
    fuzz::refusalsAllowed([&] {
        const HTTPResponse response(206, headers);
        (void)response.contentRange();
        (void)response.linkedSize();
        (void)response.repoCommit();
        (void)response.linkedETag();
        (void)response.nextPage();
        (void)response.nextPageURL();
        for (const auto& [name, value] : response.headers) {
            (void)parseDecimalUInt64(value);
            (void)normalisedEntityTag(value);
            (void)URL::parse(value);
        }
    });
    return 0;
}
