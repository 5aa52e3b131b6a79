#pragma once

#include "core/chatwindow/ChatSnapshot.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel {

// Why WhatsApp's chat cannot be read, as far as the reader can tell.
enum class ChatReaderHealth { ok, permissionLost, layoutChanged };

// What the overlay sees of WhatsApp's window.
class ChatAccessibilitySource {
public:
    virtual ~ChatAccessibilitySource() = default;

    virtual std::int32_t pid() const = 0;
    virtual ChatReaderHealth health() const = 0;
    virtual const std::string& failure() const = 0;
    virtual bool isWhatsAppFrontmost() = 0;
    virtual std::optional<ChatSnapshot> snapshot() = 0;
    virtual std::optional<ChatSnapshot> trackSnapshot() = 0;
    // The same read into `snapshot`, whose storage a reader may reuse; false when there is none.
    virtual bool trackSnapshotInto(ChatSnapshot& snapshot) {
        auto read = trackSnapshot();
        if (read) snapshot = std::move(*read);
        return read.has_value();
    }
    virtual void resetSearch() = 0;
    virtual void invalidateDescriptions() = 0;
};

}  // namespace quorvel
