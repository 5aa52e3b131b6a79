#pragma once

#include "platform/AtspiObject.h"
#include "platform/DBusRound.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform::atspi {

// Requests. Properties are read one at a time with Properties.Get: GetAll crashes some toolkits.
DBusMessagePtr getProperty(const AtspiObject& object, const char* name);
DBusMessagePtr getChildren(const AtspiObject& object);
DBusMessagePtr getRole(const AtspiObject& object);
DBusMessagePtr getState(const AtspiObject& object);
DBusMessagePtr getScreenExtents(const AtspiObject& object);
DBusMessagePtr getConnectionPid(const std::string& bus);
// The session bus's switch for the accessibility bus (org.a11y.Status.IsEnabled).
DBusMessagePtr getAccessibilityEnabled();
DBusMessagePtr setAccessibilityEnabled(bool enabled);

// Replies; std::nullopt when the reply is missing or not of the expected type.
std::optional<std::string> readStringProperty(DBusMessage* reply);
std::optional<bool> readBoolProperty(DBusMessage* reply);
std::optional<AtspiObject> readObjectProperty(DBusMessage* reply);
std::optional<std::vector<AtspiObject>> readObjects(DBusMessage* reply);
std::optional<std::uint32_t> readUint32(DBusMessage* reply);
std::optional<std::uint64_t> readStates(DBusMessage* reply);
std::optional<std::array<std::int32_t, 4>> readExtents(DBusMessage* reply);

}  // namespace quorvel::platform::atspi
