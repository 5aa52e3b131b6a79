// libFuzzer target for the voice-bubble parser: any row description, with any row and table frames,
// gives no bubble or one whose time and numbers are what the text can hold. Built and run by
// scripts/fuzz.sh.
#include "core/chatwindow/VoiceBubble.h"
#include "core/base/Logger.h"
#include "platform/FakeWorkspace.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

using namespace quorvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No WhatsApp installed: the phrases are the built-in ones, the same on every machine.
    platform::Workspace::install(std::make_unique<platform::FakeWorkspace>());
    Logger::shared().setSink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto edge = [&] { return input.ConsumeFloatingPoint<double>(); };
    const QRectF row(edge(), edge(), edge(), edge());
    const QRectF table(edge(), edge(), edge(), edge());
    const auto description = input.ConsumeRemainingBytesAsString();

    const auto bubble = parseBubble(description, row, table);
    if (!bubble) return 0;
    if (bubble->hour < 0 || bubble->hour > 99 || bubble->minute < 0 || bubble->minute > 99) std::abort();
    if (bubble->numbers.empty()) std::abort();
    for (const auto number : bubble->numbers) {
        if (number < 0) std::abort();
    }
    if (bubble->restBeforeTime.size() > 4 * description.size()) std::abort();
    return 0;
}
