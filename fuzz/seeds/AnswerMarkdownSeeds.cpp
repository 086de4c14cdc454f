// Replies in light markdown: every block kind, inline styles, links and an unclosed fence.
#include "fuzz/seeds/SeedCorpus.hpp"

namespace corvane::fuzzseeds {

void writeAnswerMarkdownSeeds(const SeedCorpus& corpus) {
    corpus.add("answer-markdown", "blocks",
               "# Title\n\nSome *emphasis*, **strong**, ~~gone~~ and `code`.\n\n1. one\n  - two\n"
               "> quoted [link](http://x.test \"t\") <https://y.test>\n```py\nprint()\n```\n");
    corpus.add("answer-markdown", "streaming", "intro\n```json\n{\"a\": [1, 2");
    corpus.add("answer-markdown", "nesting", "[[[*a _b ***c*** d_ e*](u)](v)] &amp; &#x41; \\* x");
}

}  // namespace corvane::fuzzseeds
