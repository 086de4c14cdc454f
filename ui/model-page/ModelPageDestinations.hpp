// The model page and a model's transfer details page as destinations of a navigation stack, built
// with the views the application supplies: the destination sheet, the details page, the memory dial.
#pragma once

#include <functional>
#include <memory>

#include "ui/model-page/ModelDetailView.hpp"
#include "ui/navigation/NavigationStack.hpp"

namespace corvane {

// What a model page presents beyond its own content; an empty member leaves that part out.
struct ModelPageViews {
    ModelDetailView::DestinationSheetFactory destinationSheet;
    // Builds the transfer details page of a model; `dismiss` leaves it.
    std::function<QWidget*(const ModelID& model, std::function<void()> dismiss, QWidget* parent)> transferDetails;
    ModelDetailPage::MemorySectionFactory memorySection;
};

struct ModelPageDestinations {
    static constexpr const char* modelKind = "model";
    static constexpr const char* transferDetailsKind = "download-detail";

    static NavigationDestination model(const ModelID& model);
    static NavigationDestination transferDetails(const ModelID& model);

    // The options of a model page shown in `stack`: back pops the stack's top page, and its
    // "Transfer details" link pushes the details page onto the same stack.
    static ModelDetailView::Options pageOptions(const ModelID& model, const ModelPageViews& views,
                                                NavigationStack& stack);
    // Registers both destinations; the details page only when the views can build it.
    static void registerPages(NavigationStack& stack, std::shared_ptr<ModelPageSource> source, ModelPageViews views);
};

}  // namespace corvane
