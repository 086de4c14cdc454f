// The hub's JSON answers: a tree page alone, and the tree client over a transport that answers
// every request from the input (the revision record first, then tree pages with their "link"
// headers), so revision checks, page parsing and paging run as they do against the hub. Each
// response is a head block ("<status>\n<name>: <value>\n...") and a body, parts ending at a line
// "##file##".
#include "fuzz/support/FuzzSupport.hpp"
#include "fuzz/support/ScriptedHub.hpp"
#include "hub/tree/HuggingFaceTreeClient.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] { (void)parseTreePage(text); });
    const auto responses = fuzz::scriptedResponses(text);
    const auto endpoint = URL::parse("https://hub.example");
    const std::string revision = "0123456789abcdef0123456789abcdef01234567";
    // One session as the catalog makes it: the revision record, then the tree's pages.
    const HuggingFaceTreeClient client(std::make_shared<fuzz::ScriptedTransport>(responses), *endpoint);
    fuzz::refusalsAllowed([&] { (void)client.fetchRepositoryInfo("owner/name", revision); });
    fuzz::refusalsAllowed([&] { (void)client.fetchTree("owner/name", revision); });
    return 0;
}
