#pragma once

#include "platform/AccessibilityAPI.h"

#include <QRectF>

#include <map>
#include <optional>

namespace quorvel::platform {

// An accessibility tree that tests build and change between reads (move frames, insert rows,
// change descriptions, revoke the permission, hang an element), counting every call.
class InMemoryAccessibility final : public AccessibilityAPI {
public:
    struct Node {
        std::string identifier{};  // empty: the element has none
        std::optional<std::string> description{};
        std::optional<QRectF> frame{};
        bool isWindow = false;
        bool unresponsive = false;  // every call on it times out
        std::int32_t pid = 0;
        std::weak_ptr<Node> parent{};
        std::vector<std::shared_ptr<Node>> children{};
        int serial = 0;
    };
    using NodePtr = std::shared_ptr<Node>;

    // A new application root for the process.
    NodePtr addApplication(std::int32_t pid);
    // A new child of `parent`, appended, or inserted before index `at`.
    NodePtr add(const NodePtr& parent, Node fields, std::optional<size_t> at = std::nullopt);
    void remove(const NodePtr& node);
    // Moves `node` with its subtree under `parent`, which may belong to another application.
    void reparent(const NodePtr& node, const NodePtr& parent);
    void removeApplication(std::int32_t pid);
    // Every frame under `node` (itself included) moved by (dx, dy).
    static void move(const NodePtr& node, double dx, double dy);

    AXElement element(const NodePtr& node) const;

    // The calls made so far, by label: an attribute's name for a single read, "multi:" and the
    // names joined with "+" for a multiple read.
    std::map<std::string, int> calls;
    int totalCalls() const;
    int callsOf(const std::string& label) const;
    // Every call that read a description, alone or among others.
    int descriptionReads() const;

    bool trusted = true;
    // As AT-SPI does once its switch is turned off: the bus goes on answering.
    bool answersWhileUntrusted = false;
    bool trustRequested = false;
    std::optional<std::int32_t> focusedPid;
    std::map<std::int32_t, float> timeouts;  // messaging timeout per process, as last set

    AXElement systemWide() override;
    AXElement application(std::int32_t pid) override;
    void setMessagingTimeout(const AXElement& element, float seconds) override;
    AXValue attribute(const AXElement& element, AXAttribute attribute) override;
    std::vector<AXValue> attributes(const AXElement& element, std::span<const AXAttribute> attributes) override;
    std::int32_t processId(const AXElement& element) override;
    bool isProcessTrusted() override { return trusted; }
    void requestTrust() override { trustRequested = true; }

private:
    AXValue read(const AXElement& element, AXAttribute attribute) const;
    const Node* nodeOf(const AXElement& element) const;
    AXValue focusedApplication() const;

    std::map<std::int32_t, NodePtr> applications_;
    NodePtr systemWide_ = std::make_shared<Node>();
    int nextSerial_ = 1;
};

}  // namespace quorvel::platform
