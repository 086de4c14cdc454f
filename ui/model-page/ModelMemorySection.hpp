// The memory section of the model page over the application state: the memory dial for the budget
// new chats of the model start with; a chosen budget is stored as the model's default and the dial
// is given the new plan in place.
#pragma once

#include <memory>

#include "app/state/AppModel.hpp"
#include "ui/model-page/ModelDetailPage.hpp"

namespace corvane {

struct ModelMemorySection {
    // Builds the dial when the state makes a plan for the model; an empty section otherwise.
    static ModelDetailPage::MemorySectionFactory factory(std::shared_ptr<AppModel> model);
};

}  // namespace corvane
