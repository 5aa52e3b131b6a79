/*
 * Builds the D-Bus calls that query accessible objects, the bus daemon and the accessibility
 * switch, and decodes the replies. Builders only create a message, which is null when libdbus
 * cannot allocate it; sending and waiting are left to the caller, for instance through a
 * DBusRound. Readers take the reply as a borrowed pointer, accept null, and check each type before
 * reading a value, because libdbus does not convert between types. What they return is copied out,
 * so it outlives the reply.
 */
#include "platform/AtspiMessages.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

namespace quorvel::platform::atspi {

namespace {

constexpr const char* busService = "org.a11y.Bus";
constexpr const char* busPath = "/org/a11y/bus";
// libdbus takes the address of a string pointer when appending a string, so these names have to be
// objects rather than literals at the call.
const char* const statusInterface = "org.a11y.Status";
const char* const enabledProperty = "IsEnabled";

// The object's bus becomes the destination and its path the target. Both must be well-formed D-Bus
// names, since libdbus checks their syntax.
DBusMessagePtr methodCall(const AtspiObject& object, const char* interface, const char* method) {
    return DBusMessagePtr(dbus_message_new_method_call(object.bus.c_str(), object.path.c_str(), interface, method));
}

// The first argument of a reply, when it has the type.
std::optional<DBusMessageIter> firstArgument(DBusMessage* reply, int type) {
    DBusMessageIter iter;
    // Initialising the iterator fails for a reply without arguments, which is treated like a
    // missing reply.
    if (reply == nullptr || !dbus_message_iter_init(reply, &iter)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&iter) != type) return std::nullopt;
    // The iterator is a plain value that points into the message, so the reply must stay alive
    // while it is used.
    return iter;
}

// A property's value: the variant's content when it has the type.
std::optional<DBusMessageIter> propertyValue(DBusMessage* reply, int type) {
    auto variant = firstArgument(reply, DBUS_TYPE_VARIANT);
    if (!variant) return std::nullopt;
    DBusMessageIter value;
    // Recursing is valid only on a container, which the variant check above guarantees.
    dbus_message_iter_recurse(&*variant, &value);
    if (dbus_message_iter_get_arg_type(&value) != type) return std::nullopt;
    return value;
}

// The caller must have checked for a string or an object path. libdbus hands out a pointer into
// the message, hence the copy.
std::string readString(DBusMessageIter& iter) {
    const char* text = nullptr;
    dbus_message_iter_get_basic(&iter, &text);
    return text != nullptr ? text : "";
}

// A reference (so) under the iterator.
std::optional<AtspiObject> readReference(DBusMessageIter& iter) {
    if (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter field;
    dbus_message_iter_recurse(&iter, &field);
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) return std::nullopt;
    AtspiObject object;
    object.bus = readString(field);
    dbus_message_iter_next(&field);
    // Advancing past the last field leaves an invalid type, so a structure holding just the bus
    // name ends here as nullopt. Fields after the path are ignored.
    if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    object.path = readString(field);
    return object;
}

}  // namespace

DBusMessagePtr getProperty(const AtspiObject& object, const char* name) {
    auto request = methodCall(object, DBUS_INTERFACE_PROPERTIES, "Get");
    // This is the first argument of Get, naming the interface that owns the property; the message
    // itself is addressed to the Properties interface. Properties of other interfaces cannot be
    // read through this function.
    const char* interface = ATSPI_DBUS_INTERFACE_ACCESSIBLE;
    if (request) {
        // The type and address pairs are variadic, so the closing DBUS_TYPE_INVALID is what stops
        // libdbus from reading on.
        dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    }
    return request;
}

DBusMessagePtr getChildren(const AtspiObject& object) {
    return methodCall(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren");
}

// The role is a bare UINT32 rather than a property variant, so readUint32 decodes it.
DBusMessagePtr getRole(const AtspiObject& object) {
    return methodCall(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole");
}

DBusMessagePtr getState(const AtspiObject& object) {
    return methodCall(object, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState");
}

DBusMessagePtr getScreenExtents(const AtspiObject& object) {
    auto request = methodCall(object, ATSPI_DBUS_INTERFACE_COMPONENT, "GetExtents");
    // Asks for positions relative to the screen instead of the window. The variable has libdbus's
    // 32-bit type because the value is read through its address.
    const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
    if (request) dbus_message_append_args(request.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
    return request;
}

// The bus daemon answers this, not the connection being asked about, so a hung application does
// not delay it. A timeout would likewise count against the daemon's name.
DBusMessagePtr getConnectionPid(const std::string& bus) {
    DBusMessagePtr request(
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetConnectionUnixProcessID"));
    const char* name = bus.c_str();
    if (request) dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    return request;
}

DBusMessagePtr getAccessibilityEnabled() {
    DBusMessagePtr request(dbus_message_new_method_call(busService, busPath, DBUS_INTERFACE_PROPERTIES, "Get"));
    if (request) {
        dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &statusInterface, DBUS_TYPE_STRING, &enabledProperty,
                                 DBUS_TYPE_INVALID);
    }
    return request;
}

DBusMessagePtr setAccessibilityEnabled(bool enabled) {
    DBusMessagePtr request(dbus_message_new_method_call(busService, busPath, DBUS_INTERFACE_PROPERTIES, "Set"));
    if (!request) return request;
    DBusMessageIter arguments;
    DBusMessageIter variant;
    // dbus_bool_t is four bytes wide; passing the address of a one-byte bool would make libdbus
    // read past it.
    const dbus_bool_t value = enabled ? TRUE : FALSE;
    dbus_message_iter_init_append(request.get(), &arguments);
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &statusInterface);
    dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &enabledProperty);
    dbus_message_iter_open_container(&arguments, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
    // The variant has to be closed before the message is used, as its content is not complete
    // until then.
    dbus_message_iter_close_container(&arguments, &variant);
    return request;
}

std::optional<bool> readBoolProperty(DBusMessage* reply) {
    auto value = propertyValue(reply, DBUS_TYPE_BOOLEAN);
    if (!value) return std::nullopt;
    dbus_bool_t flag = FALSE;
    dbus_message_iter_get_basic(&*value, &flag);
    return flag != FALSE;
}

std::optional<std::string> readStringProperty(DBusMessage* reply) {
    auto value = propertyValue(reply, DBUS_TYPE_STRING);
    if (!value) return std::nullopt;
    return readString(*value);
}

std::optional<AtspiObject> readObjectProperty(DBusMessage* reply) {
    auto value = propertyValue(reply, DBUS_TYPE_STRUCT);
    if (!value) return std::nullopt;
    return readReference(*value);
}

std::optional<std::vector<AtspiObject>> readObjects(DBusMessage* reply) {
    auto array = firstArgument(reply, DBUS_TYPE_ARRAY);
    if (!array) return std::nullopt;
    std::vector<AtspiObject> objects;
    DBusMessageIter item;
    // An empty array ends the loop at once and gives an empty vector, which differs from the
    // nullopt of an unusable reply. One malformed item discards the whole list, so callers never
    // see a partial one.
    for (dbus_message_iter_recurse(&*array, &item); dbus_message_iter_get_arg_type(&item) != DBUS_TYPE_INVALID;
         dbus_message_iter_next(&item)) {
        auto object = readReference(item);
        if (!object) return std::nullopt;
        objects.push_back(std::move(*object));
    }
    return objects;
}

std::optional<std::uint32_t> readUint32(DBusMessage* reply) {
    auto argument = firstArgument(reply, DBUS_TYPE_UINT32);
    if (!argument) return std::nullopt;
    dbus_uint32_t value = 0;
    dbus_message_iter_get_basic(&*argument, &value);
    return value;
}

std::optional<std::uint64_t> readStates(DBusMessage* reply) {
    auto array = firstArgument(reply, DBUS_TYPE_ARRAY);
    // The element type comes from the signature, so an empty UINT32 array passes and yields 0.
    if (!array || dbus_message_iter_get_element_type(&*array) != DBUS_TYPE_UINT32) return std::nullopt;
    std::uint64_t states = 0;
    int word = 0;
    DBusMessageIter item;
    // The first word fills bits 0 to 31 and the second bits 32 to 63: the words 2 and 1 give
    // 0x100000002. A missing second word leaves the upper half zero, and words after the second
    // are ignored.
    for (dbus_message_iter_recurse(&*array, &item); word < 2 && dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_UINT32;
         dbus_message_iter_next(&item), ++word) {
        dbus_uint32_t bits = 0;
        dbus_message_iter_get_basic(&item, &bits);
        // Widening comes before the shift, since shifting a 32-bit value by 32 is undefined.
        states |= std::uint64_t{bits} << (32 * word);
    }
    return states;
}

std::optional<std::array<std::int32_t, 4>> readExtents(DBusMessage* reply) {
    auto rectangle = firstArgument(reply, DBUS_TYPE_STRUCT);
    if (!rectangle) return std::nullopt;
    std::array<std::int32_t, 4> extents{};
    DBusMessageIter field;
    dbus_message_iter_recurse(&*rectangle, &field);
    // Values keep the order of the reply. With fewer than four fields the iterator turns invalid
    // and the result is nullopt, never a half-filled rectangle.
    for (auto& value : extents) {
        if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_int32_t number = 0;
        dbus_message_iter_get_basic(&field, &number);
        value = number;
        dbus_message_iter_next(&field);
    }
    return extents;
}

}  // namespace quorvel::platform::atspi
