/*
 * Maps attributes to string literals, so the returned views stay valid for the whole run.
 */
#include "platform/AccessibilityAPI.h"

namespace quorvel::platform {

std::string_view attributeName(AXAttribute attribute) {
    switch (attribute) {
        case AXAttribute::focusedApplication: return "AXFocusedApplication";
        case AXAttribute::windows: return "AXWindows";
        case AXAttribute::children: return "AXChildren";
        case AXAttribute::parent: return "AXParent";
        case AXAttribute::identifier: return "AXIdentifier";
        case AXAttribute::description: return "AXDescription";
        case AXAttribute::window: return "AXWindow";
        case AXAttribute::position: return "AXPosition";
        case AXAttribute::size: return "AXSize";
    }
    // Reached only by a value without a case above, so a new enumerator needs its own case or it
    // prints as an empty name.
    return "";
}

}  // namespace quorvel::platform
