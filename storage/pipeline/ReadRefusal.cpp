#include "storage/pipeline/ReadRefusal.hpp"

namespace corvane {

void throwFileRefusal(const std::vector<ReadTicket>& tickets) {
    for (const ReadTicket& ticket : tickets) {
        // A refused read ends at its submission, without bytes: its wait returns at once.
        if (!ticket.valid() || !ticket.ready() || ticket.landed()) continue;
        try {
            (void)ticket.wait();
        } catch (const ReadPipelineError& error) {
            if (error.is<ReadPipelineError::FileRefused>()) throw;
        }
    }
}

}  // namespace corvane
