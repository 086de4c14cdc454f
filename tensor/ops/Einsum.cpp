/*
 * Evaluates Einstein summation by reducing it to transposes, reshapes, products and sums on
 * arrays. The subscripts are parsed into one integer label per axis, and repeated labels within an
 * operand are removed first. Operands are then merged two at a time, cheapest pair first, with
 * labels nobody needs any more summed away before each merge. The single term left at the end is
 * transposed into the output order. Throughout, the labels of a term must stay in step with the
 * axes of its array.
 */
#include <algorithm>
#include <map>
#include <numeric>
#include <stdexcept>

#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Linalg.hpp"
#include "tensor/ops/Reductions.hpp"
#include "tensor/ops/ShapeOps.hpp"

namespace tensor {
namespace {

// Labels: letters are their character codes; ellipsis axes are 1000 + position
// counted in the right-aligned broadcast of all ellipses.
using Label = int;
// Lies above every letter code, the largest being 122 for 'z', so ellipsis labels never clash with
// letters and sort after them.
constexpr Label kEllipsisBase = 1000;

struct Term {
    array value;
    std::vector<Label> labels;  // one per axis
};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits a subscript into letters and an ellipsis marker (-1).
std::vector<int> parseSubscript(const std::string& text) {
    // For example, "a...b" becomes 97, -1, 98; -1 cannot be a letter code.
    std::vector<int> result;
    bool ellipsis = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            if (ellipsis || text.compare(i, 3, "...") != 0) {
                throw std::invalid_argument("[einsum] Subscripts may hold at most one ellipsis \"...\".");
            }
            ellipsis = true;
            result.push_back(-1);
            // Together with the loop's own increment this steps over all three dots.
            i += 2;
        } else if (isLetter(text[i])) {
            result.push_back(text[i]);
        } else {
            throw std::invalid_argument(std::string("[einsum] Invalid character '") + text[i] + "' in subscripts.");
        }
    }
    return result;
}

array sumAxes(const array& a, const std::vector<int>& axes, const Stream& s) {
    if (axes.empty()) return a;
    return sum(a, axes, false, s);
}

// Removes repeated labels of one operand by taking diagonals.
Term takeDiagonals(Term term, const Stream& s) {
    // Each pass removes one duplicate, so "iii" takes two passes, and the loop ends once all
    // labels differ.
    for (;;) {
        size_t first = 0, second = 0;
        bool found = false;
        for (size_t i = 0; i < term.labels.size() && !found; ++i) {
            for (size_t j = i + 1; j < term.labels.size(); ++j) {
                if (term.labels[i] == term.labels[j]) {
                    first = i;
                    second = j;
                    found = true;
                    break;
                }
            }
        }
        if (!found) return term;
        const int32_t n = term.value.shape()[first];
        if (term.value.shape()[second] != n) {
            throw std::invalid_argument("[einsum] Repeated subscript with different sizes.");
        }
        // The mask is an identity matrix over the two axes and has size 1 elsewhere, so it
        // broadcasts. Multiplying zeroes the off-diagonal entries and summing the second axis
        // leaves the diagonal: [[1, 2], [3, 4]] becomes [[1, 0], [0, 4]], then [1, 4].
        Shape maskShape(term.labels.size(), 1);
        maskShape[first] = n;
        maskShape[second] = n;
        const array mask = reshape(eye(n, term.value.dtype(), s), maskShape, s);
        term.value = sum(multiply(term.value, mask, s), static_cast<int>(second), false, s);
        // The summed axis is gone from the array, so its label must go as well.
        term.labels.erase(term.labels.begin() + static_cast<std::ptrdiff_t>(second));
    }
}

int32_t labelSize(const Term& t, Label l) {
    for (size_t i = 0; i < t.labels.size(); ++i) {
        if (t.labels[i] == l) return t.value.shape()[i];
    }
    // A label the term lacks counts as size 1, which leaves products and maxima unaffected.
    return 1;
}

bool has(const std::vector<Label>& labels, Label l) {
    return std::find(labels.begin(), labels.end(), l) != labels.end();
}

// Sums axes whose label is needed neither by the output nor by another term.
void sumUnneeded(std::vector<Term>& terms, size_t index, const std::vector<Label>& output, const Stream& s) {
    Term& t = terms[index];
    std::vector<int> axes;
    std::vector<Label> kept;
    for (size_t i = 0; i < t.labels.size(); ++i) {
        bool needed = has(output, t.labels[i]);
        // The term itself is skipped, otherwise its own label would always count as needed. In
        // "ij,kl->il", j and k are summed before the product, which keeps it smaller.
        for (size_t k = 0; k < terms.size() && !needed; ++k) needed = k != index && has(terms[k].labels, t.labels[i]);
        if (needed) {
            kept.push_back(t.labels[i]);
        } else {
            axes.push_back(static_cast<int>(i));
        }
    }
    t.value = sumAxes(t.value, axes, s);
    t.labels = kept;
}

// Transposes (always recorded) and broadcasts a term into `order`, inserting
// size-1 axes for labels it lacks.
array arrange(const Term& t, const std::vector<Label>& order, const std::map<Label, int32_t>& sizes, const Stream& s,
              bool broadcastSizes) {
    // Lists the term's axes in the sequence in which `order` names them. Every label of the term
    // must occur in `order`, and none twice, so that this is a full permutation.
    std::vector<int> axes;
    for (Label l : order) {
        for (size_t i = 0; i < t.labels.size(); ++i) {
            if (t.labels[i] == l) axes.push_back(static_cast<int>(i));
        }
    }
    array x = transpose(t.value, axes, s);
    Shape expanded;
    for (Label l : order) expanded.push_back(has(t.labels, l) ? labelSize(t, l) : 1);
    x = reshape(x, expanded, s);
    // The matmul path needs this, since its later reshape to a flat matrix requires every axis at
    // full size. The multiply path leaves size-1 axes for multiply to broadcast.
    if (broadcastSizes) {
        Shape target;
        for (Label l : order) target.push_back(sizes.at(l));
        x = broadcast_to(x, target, s);
    }
    return x;
}

// Combines two terms into one, whose labels are the shared kept ones, then those only in a, then
// those only in b. A label found in just one term is never summed here, so the caller runs
// sumUnneeded first.
Term contract(const Term& a, const Term& b, const std::vector<Label>& keep, const Stream& s) {
    std::vector<Label> batch, left, right, contracted;
    std::map<Label, int32_t> sizes;
    // A new map entry starts at 0, so the maximum picks up the real size; where one term has 1 and
    // the other 5, the label gets 5.
    for (Label l : a.labels) sizes[l] = std::max(sizes[l], labelSize(a, l));
    for (Label l : b.labels) sizes[l] = std::max(sizes[l], labelSize(b, l));
    // A shared label is a batch axis if `keep` still asks for it and is summed otherwise. In
    // "bij,bjk->bik", b is batch, j is contracted, i is left and k is right.
    for (Label l : a.labels) {
        if (has(b.labels, l)) {
            (has(keep, l) ? batch : contracted).push_back(l);
        } else {
            left.push_back(l);
        }
    }
    for (Label l : b.labels) {
        if (!has(a.labels, l)) right.push_back(l);
    }
    const Dtype dtype = promote_types(a.value.dtype(), b.value.dtype());
    std::vector<Label> resultLabels = batch;
    resultLabels.insert(resultLabels.end(), left.begin(), left.end());
    resultLabels.insert(resultLabels.end(), right.begin(), right.end());

    // With nothing to sum there is no matrix product to form, and non-floating types also take
    // this path rather than matmul.
    if (contracted.empty() || !is_floating_point(dtype)) {
        // Multiply in a common layout, then sum the contracted labels.
        std::vector<Label> order = resultLabels;
        order.insert(order.end(), contracted.begin(), contracted.end());
        const array x = arrange(a, order, sizes, s, false);
        const array y = arrange(b, order, sizes, s, false);
        std::vector<int> axes(contracted.size());
        // The contracted labels were placed last, so their axes start right after the result
        // labels: with two result labels and one contracted label, axis 2 is summed.
        std::iota(axes.begin(), axes.end(), static_cast<int>(resultLabels.size()));
        return Term{sumAxes(multiply(x, y, s), axes, s), resultLabels};
    }

    // An empty group gives 1, so a vector operand becomes a matrix with a single row or column.
    auto product = [&](const std::vector<Label>& labels) {
        int64_t total = 1;
        for (Label l : labels) total *= sizes[l];
        return static_cast<int32_t>(total);
    };
    Shape batchShape;
    for (Label l : batch) batchShape.push_back(sizes[l]);
    const int32_t batchSize = product(batch);
    // Each group is flattened to one axis. For "ij,jk->ik" with 2x3 and 3x4 operands, M = 2, K = 3
    // and N = 4, and the product is 2x4.
    const int32_t M = product(left), N = product(right), K = product(contracted);

    // The contracted labels come last in a and right after the batch in b, as matmul expects, and
    // in the same sequence in both, so that a flat index along K means the same element on each
    // side.
    std::vector<Label> aOrder = batch;
    aOrder.insert(aOrder.end(), left.begin(), left.end());
    aOrder.insert(aOrder.end(), contracted.begin(), contracted.end());
    std::vector<Label> bOrder = batch;
    bOrder.insert(bOrder.end(), contracted.begin(), contracted.end());
    bOrder.insert(bOrder.end(), right.begin(), right.end());
    array x = arrange(a, aOrder, sizes, s, true);
    array y = arrange(b, bOrder, sizes, s, true);
    if (batch.empty()) {
        x = reshape(x, {M, K}, s);
        y = reshape(y, {K, N}, s);
    } else {
        x = reshape(x, {batchSize, M, K}, s);
        y = reshape(y, {batchSize, K, N}, s);
    }
    array result = matmul(x, y, s);
    // Splits the flat M and N axes back into one axis per label, in the same sequence as
    // resultLabels.
    Shape resultShape = batchShape;
    for (Label l : left) resultShape.push_back(sizes[l]);
    for (Label l : right) resultShape.push_back(sizes[l]);
    return Term{reshape(result, resultShape, s), resultLabels};
}

}  // namespace

array einsum(const std::string& subscripts, const std::vector<array>& operands, StreamOrDevice sd) {
    const Stream s = to_stream(sd);
    std::string text;
    for (char c : subscripts) {
        if (c != ' ') text += c;
    }
    // Without an arrow the position is npos, and the substr below then takes the whole text as
    // inputs.
    const size_t arrow = text.find("->");
    const std::string inputsText = text.substr(0, arrow);
    std::vector<std::string> inputs;
    size_t start = 0;
    for (;;) {
        const size_t comma = inputsText.find(',', start);
        // After the last comma the length is a huge number, which substr cuts to the end of the
        // text.
        inputs.push_back(inputsText.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // The split yields at least one entry even for empty text, so a call with no operands fails
    // here and terms[0] exists later.
    if (inputs.size() != operands.size()) {
        throw std::invalid_argument("[einsum] Number of subscripts " + std::to_string(inputs.size()) +
                                    " does not match the number of operands " + std::to_string(operands.size()) + ".");
    }
    // Resolve ellipses right-aligned across operands.
    std::vector<std::vector<int>> parsed;
    int ellipsisDims = 0;
    for (size_t k = 0; k < inputs.size(); ++k) {
        parsed.push_back(parseSubscript(inputs[k]));
        const bool ellipsis = has(parsed.back(), -1);
        const int letters = static_cast<int>(parsed.back().size()) - (ellipsis ? 1 : 0);
        const int ndim = operands[k].ndim();
        // An ellipsis may cover zero axes, so only more letters than axes is an error with one;
        // without it the counts must match exactly.
        if ((!ellipsis && letters != ndim) || (ellipsis && letters > ndim)) {
            throw std::invalid_argument("[einsum] Invalid number of subscripts " + std::to_string(letters) +
                                        " for input " + std::to_string(k) + " with " + std::to_string(ndim) +
                                        " dimensions.");
        }
        if (ellipsis) ellipsisDims = std::max(ellipsisDims, ndim - letters);
    }
    std::vector<Term> terms;
    std::map<Label, int> counts;
    for (size_t k = 0; k < parsed.size(); ++k) {
        Term term{operands[k], {}};
        const int letters = static_cast<int>(parsed[k].size()) - (has(parsed[k], -1) ? 1 : 0);
        for (int symbol : parsed[k]) {
            if (symbol == -1) {
                const int covered = operands[k].ndim() - letters;
                // Aligns to the right: when the longest ellipsis spans 3 axes and this one 2, its
                // axes get 1001 and 1002 and so line up with the last two.
                for (int j = 0; j < covered; ++j) term.labels.push_back(kEllipsisBase + ellipsisDims - covered + j);
            } else {
                term.labels.push_back(symbol);
            }
        }
        // Counts occurrences rather than operands, so "ii" counts i twice and, without an arrow,
        // sums the diagonal into a trace.
        for (Label l : term.labels) counts[l] += 1;
        terms.push_back(std::move(term));
    }
    std::vector<Label> output;
    if (arrow != std::string::npos) {
        for (int symbol : parseSubscript(text.substr(arrow + 2))) {
            if (symbol == -1) {
                // An explicit output without an ellipsis leaves these labels out, and the ellipsis
                // axes are then summed like any unlisted letter.
                for (int j = 0; j < ellipsisDims; ++j) output.push_back(kEllipsisBase + j);
                continue;
            }
            if (has(output, symbol)) throw std::invalid_argument("[einsum] Repeat indices not allowed in output.");
            if (counts.find(symbol) == counts.end()) {
                throw std::invalid_argument(std::string("[einsum] Output subscript '") + static_cast<char>(symbol) +
                                            "' does not appear in the inputs.");
            }
            output.push_back(symbol);
        }
    } else {
        for (int j = 0; j < ellipsisDims; ++j) output.push_back(kEllipsisBase + j);
        // The map runs in order of character code, so the implicit output is sorted with capitals
        // first: "ba" yields the order ab, a transpose.
        for (const auto& [label, count] : counts) {
            if (label < kEllipsisBase && count == 1) output.push_back(label);
        }
    }

    // Must come before any merging, as the later steps assume that a label occurs at most once in
    // a term.
    for (size_t k = 0; k < terms.size(); ++k) terms[k] = takeDiagonals(std::move(terms[k]), s);
    while (terms.size() > 1) {
        for (size_t k = 0; k < terms.size(); ++k) sumUnneeded(terms, k, output, s);
        // Greedy: the pair whose result is smallest.
        size_t bestI = 0, bestJ = 1;
        double bestCost = -1;
        for (size_t i = 0; i < terms.size(); ++i) {
            for (size_t j = i + 1; j < terms.size(); ++j) {
                // The cost is the product of the sizes of all distinct labels in the pair,
                // including those about to be summed: 2x3 "ij" with 3x4 "jk" costs 2 * 3 * 4 = 24.
                double cost = 1;
                std::vector<Label> seen;
                for (const Term* t : {&terms[i], &terms[j]}) {
                    for (size_t d = 0; d < t->labels.size(); ++d) {
                        if (!has(seen, t->labels[d])) {
                            seen.push_back(t->labels[d]);
                            cost *= std::max(labelSize(terms[i], t->labels[d]), labelSize(terms[j], t->labels[d]));
                        }
                    }
                }
                // The negative start value marks that no pair has been seen yet; on a tie the
                // earlier pair stays.
                if (bestCost < 0 || cost < bestCost) {
                    bestCost = cost;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        // Labels still wanted by the output or by a term outside the pair must survive the merge;
        // contract sums the other shared ones.
        std::vector<Label> keep = output;
        for (size_t k = 0; k < terms.size(); ++k) {
            if (k != bestI && k != bestJ) keep.insert(keep.end(), terms[k].labels.begin(), terms[k].labels.end());
        }
        Term merged = contract(terms[bestI], terms[bestJ], keep, s);
        // bestI is smaller than bestJ, so erasing the later term does not shift the slot that
        // receives the merged one.
        terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(bestJ));
        terms[bestI] = std::move(merged);
    }
    // For a single operand the loop above never ran, so this is where its unlisted labels are
    // summed.
    sumUnneeded(terms, 0, output, s);
    const Term& last = terms[0];
    std::vector<int> order;
    // Only output labels remain in the last term, so this gives a permutation of its axes: labels
    // k, i with output i, k give the order 1, 0.
    for (Label l : output) {
        for (size_t i = 0; i < last.labels.size(); ++i) {
            if (last.labels[i] == l) order.push_back(static_cast<int>(i));
        }
    }
    return transpose(last.value, order, s);
}

}  // namespace tensor
