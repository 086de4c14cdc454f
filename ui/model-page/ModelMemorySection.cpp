/*
 * Turns a model's budget plan into a dial widget and routes a chosen budget back through the event
 * loop: the budget is stored, a new plan is computed and the same dial shows it.
 */
#include "ui/model-page/ModelMemorySection.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "ui/budget/MemoryDialView.hpp"

namespace corvane {

ModelDetailPage::MemorySectionFactory ModelMemorySection::factory(std::shared_ptr<AppModel> model) {
    return [model](const ModelPageInputs& inputs, QWidget* parent) -> QWidget* {
        if (!inputs.entry) return nullptr;
        const auto plan = model->makeBudgetPlan(inputs.modelID);
        if (!plan) return nullptr;
        const ModelID id = inputs.modelID;
        // The callback is handed to the constructor before the view exists, so it shares this
        // holder, which is filled in after construction; the guarded pointer turns null once the
        // dial is destroyed.
        auto dial = std::make_shared<QPointer<MemoryDialView>>();
        auto* view = new MemoryDialView(
            *plan, *inputs.entry, MemoryDialRole::defaultForNewChats, MemoryDialPresentation::detailed, false,
            std::nullopt,
            [model, id, dial](std::uint64_t budget) {
                // The work holds the state and a guarded pointer, never the view itself.
                QTimer::singleShot(0, QCoreApplication::instance(), [model, id, dial, budget] {
                    model->setDefaultBudget(budget, id);
                    if (*dial)
                        if (const auto next = model->makeBudgetPlan(id)) (*dial)->setPlan(*next);
                });
            },
            parent);
        *dial = view;
        return view;
    };
}

}  // namespace corvane
