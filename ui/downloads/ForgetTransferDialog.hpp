// The confirmation every download view asks before forgetting a transfer: "Forget this transfer?"
// with a destructive "Forget" and a "Cancel" that is both the default and the escape button, so
// Return never forgets. Window-modal, opened with open(); it deletes itself when closed.
#pragma once

#include <QMessageBox>
#include <functional>
#include <string>

namespace corvane {

// `finished` runs once when the dialog closes, told whether "Forget" was pressed.
QMessageBox* openForgetTransferDialog(QWidget* parent, const std::string& message,
                                      std::function<void(bool forget)> finished);

}  // namespace corvane
