#pragma once

namespace quorvel {

// WhatsApp's bundle identifier; on this desktop also its desktop-entry id.
inline constexpr const char* whatsAppBundleIdentifier = "net.whatsapp.WhatsApp";

}  // namespace quorvel
