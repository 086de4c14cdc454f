/*
 * Maps a model to stack destinations and back: the raw identifier travels as the destination's
 * value, and the page builders turn it into a ModelID again. The option callbacks act on the stack
 * that owns the page.
 */
#include "ui/model-page/ModelPageDestinations.hpp"

namespace corvane {

NavigationDestination ModelPageDestinations::model(const ModelID& model) { return {modelKind, model.rawValue}; }

NavigationDestination ModelPageDestinations::transferDetails(const ModelID& model) {
    return {transferDetailsKind, model.rawValue};
}

ModelDetailView::Options ModelPageDestinations::pageOptions(const ModelID& model, const ModelPageViews& views,
                                                            NavigationStack& stack) {
    ModelDetailView::Options options;
    // Captures the stack by reference, so the stack must outlive these options; registerPages
    // passes the owning stack, which is also the page's parent.
    options.dismiss = [&stack] { stack.back(); };
    options.showTransferDetails = [&stack, model] { stack.push(transferDetails(model)); };
    options.destinationSheet = views.destinationSheet;
    options.memorySection = views.memorySection;
    return options;
}

void ModelPageDestinations::registerPages(NavigationStack& stack, std::shared_ptr<ModelPageSource> source,
                                          ModelPageViews views) {
    // The builder keeps its own copies of the source pointer and the views, so both remain
    // available for pages the stack builds later.
    stack.registerPage(modelKind,
                       [source, views](const NavigationDestination& destination, NavigationStack& owner) -> QWidget* {
                           const ModelID model{destination.value};
                           return new ModelDetailView(source, model, pageOptions(model, views, owner), &owner);
                       });
    if (!views.transferDetails) return;
    stack.registerPage(transferDetailsKind,
                       [views](const NavigationDestination& destination, NavigationStack& owner) -> QWidget* {
                           return views.transferDetails(
                               ModelID{destination.value}, [&owner] { owner.back(); }, &owner);
                       });
}

}  // namespace corvane
