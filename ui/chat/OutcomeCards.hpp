// The cards that end the transcript when the last turn was refused before it ran or halted while it
// ran and no reply was stored: the refusal card offers the chat's settings, the fault card the one
// recovery of the fault's category and "Copy error".
#pragma once

#include <QPushButton>

#include "run-control/snapshot/RunSnapshot.hpp"
#include "ui/cards/NamedErrorCard.hpp"
#include "ui/chat/ChatScreenActions.hpp"

namespace corvane {

NamedErrorCard* makeRunRefusalCard(const RunError& error, const ChatScreenActions& actions, QWidget* parent);

// The fault card; `retry` receives the retry button when the category offers one (so its enabled
// state can follow whether the chat can send).
NamedErrorCard* makeFaultCard(const RunFault& fault, const ChatScreenActions& actions, QPushButton** retry,
                              QWidget* parent);

// Replaces the clipboard's content with the fault's exact error text.
void copyFaultError(const RunFault& fault);

}  // namespace corvane
