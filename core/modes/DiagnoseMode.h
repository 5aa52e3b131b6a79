#pragma once

#include "core/base/Clock.h"
#include "core/chat/WADatabase.h"
#include "core/chatwindow/WhatsAppAX.h"

#include <QRectF>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>

namespace quorvel {

// The "--diagnose" mode: reads WhatsApp's open chat once, as the overlay would, and prints every row
// description, how each voice row was parsed and which note of the database it matches. Returns the
// process's exit status: 1 when no chat can be read.
int runDiagnose(int argc, char** argv);

struct DiagnoseSetup {
    std::function<std::shared_ptr<WADatabase>()> openDatabase;
    std::shared_ptr<const Clock> clock = Clock::system();
    std::chrono::milliseconds retryDelay{600};
};

// The report itself, with a reader in diagnostic mode; one line per write to `out`.
QCoro::Task<int> diagnose(WhatsAppAX& reader, DiagnoseSetup setup, std::ostream& out);

// A rectangle as the report writes it: "(x, y, width, height)" in shortest decimals.
std::string rectangleText(const QRectF& rect);

}  // namespace quorvel
