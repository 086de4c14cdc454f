// Conversation documents and the new-chat defaults as the stores read them: the strict reading of
// any bytes, and for every document that reads, its written form reads back to the same value.
#include <cstdlib>

#include "conversations/documents/ConversationJSON.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    fuzz::refusalsAllowed([&] {
        const Conversation read = conversationFromDocumentText(text);
        std::string written;
        fuzz::refusalsAllowed([&] { written = conversationDocumentText(read); });
        // A document that was written must read back as the value it came from.
        if (!written.empty() && !(conversationFromDocumentText(written) == read)) std::abort();
    });
    fuzz::refusalsAllowed([&] {
        const NewChatDefaults read = newChatDefaultsFromText(text);
        if (!(newChatDefaultsFromText(newChatDefaultsText(read)) == read)) std::abort();
    });
    return 0;
}
