#pragma once

#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::platform {

// The attributes the program reads from another application's accessibility tree.
enum class AXAttribute { focusedApplication, windows, children, parent, identifier, description, window, position, size };

// The attribute's name as the statistics and logs print it ("AXChildren", …).
std::string_view attributeName(AXAttribute attribute);

// One element of another application's tree. Copies name the same element; two elements are equal
// when the platform says they are the same object, whatever handle each copy holds.
class AXElement {
public:
    AXElement() = default;
    AXElement(std::shared_ptr<const void> handle, std::string identity)
        : handle_(std::move(handle)), identity_(std::move(identity)) {}

    explicit operator bool() const { return handle_ != nullptr; }
    const std::string& identity() const { return identity_; }

    // The implementation's own data; only the implementation that made the element reads it.
    template <class T>
    const T* handle() const {
        return static_cast<const T*>(handle_.get());
    }

    friend bool operator==(const AXElement& a, const AXElement& b) { return a.identity_ == b.identity_; }

private:
    std::shared_ptr<const void> handle_;
    std::string identity_;
};

struct AXElementHash {
    size_t operator()(const AXElement& element) const { return std::hash<std::string>{}(element.identity()); }
};

// An attribute's value; std::monostate when it cannot be read (error, timeout, no such attribute).
// Positions and sizes are in screen points, origin at the top left, y growing downwards.
using AXValue = std::variant<std::monostate, std::string, AXElement, std::vector<AXElement>, QPointF, QSizeF>;

// Reads other applications' accessibility trees. An instance is used by one thread at a time.
// Every call may block until the messaging timeout of the element's application.
class AccessibilityAPI {
public:
    virtual ~AccessibilityAPI() = default;

    // The element that answers for the whole desktop (its focused application).
    virtual AXElement systemWide() = 0;

    // The root element of the application of this process; a null element when it has none.
    virtual AXElement application(std::int32_t pid) = 0;

    // The longest a call on this element's application may block.
    virtual void setMessagingTimeout(const AXElement& element, float seconds) = 0;

    virtual AXValue attribute(const AXElement& element, AXAttribute attribute) = 0;

    // Several attributes in one round: the requests are sent together. One value per attribute, in
    // order; an unreadable one is std::monostate in its slot. Empty when the call failed as a whole.
    virtual std::vector<AXValue> attributes(const AXElement& element, std::span<const AXAttribute> attributes) = 0;

    // The process that owns the element; 0 when unknown.
    virtual std::int32_t processId(const AXElement& element) = 0;

    // Whether this program may read other applications' trees at all.
    virtual bool isProcessTrusted() = 0;

    // Asks for that permission (on this desktop: switches the accessibility bus on).
    virtual void requestTrust() = 0;
};

}  // namespace quorvel::platform
