/*
 * Keeps a tree of shared nodes per process, rooted in applications_, and answers accessibility
 * reads from it. Parents own their children while children point back weakly, so a node cut from
 * the tree lives on only while someone holds it. Single and multiple reads both count themselves
 * in `calls` and then share read(), which checks the permission, lets nodeOf() decide whether the
 * element still answers, and picks the value. Whatever cannot be answered comes back as an empty
 * value, and the call is counted all the same.
 */
#include "platform/InMemoryAccessibility.h"

#include <algorithm>

namespace quorvel::platform {

// A second call with the same pid replaces the root. Elements of the old tree then stop answering,
// because nodeOf() compares the root itself and not just its pid.
auto InMemoryAccessibility::addApplication(std::int32_t pid) -> NodePtr {
    auto root = std::make_shared<Node>();
    root->pid = pid;
    root->serial = nextSerial_++;
    applications_[pid] = root;
    return root;
}

// The pid, parent and serial in `fields` are overwritten, so callers need not fill them in.
auto InMemoryAccessibility::add(const NodePtr& parent, Node fields, std::optional<size_t> at) -> NodePtr {
    auto node = std::make_shared<Node>(std::move(fields));
    node->pid = parent->pid;
    node->parent = parent;
    node->serial = nextSerial_++;
    // An index past the end is clamped: `at` 10 among 3 children inserts at 3, which appends.
    const auto position = at ? parent->children.begin() + static_cast<std::ptrdiff_t>(std::min(*at, parent->children.size()))
                             : parent->children.end();
    parent->children.insert(position, node);
    return node;
}

// Clearing the parent is what silences elements already handed out: nodeOf() can no longer climb
// from them to a root. An application's root has no parent and stays registered, so that takes
// removeApplication().
void InMemoryAccessibility::remove(const NodePtr& node) {
    if (const auto parent = node->parent.lock()) std::erase(parent->children, node);
    node->parent.reset();
}

void InMemoryAccessibility::reparent(const NodePtr& node, const NodePtr& parent) {
    // Detaching comes first so that the node is never listed under two parents.
    remove(node);
    node->parent = parent;
    parent->children.push_back(node);
    // The whole subtree takes the new pid, since processId() and setMessagingTimeout() use the pid
    // stored in the node itself.
    const auto adopt = [pid = parent->pid](const auto& self, const NodePtr& at) -> void {
        at->pid = pid;
        for (const auto& child : at->children) self(self, child);
    };
    adopt(adopt, node);
}

void InMemoryAccessibility::removeApplication(std::int32_t pid) {
    applications_.erase(pid);
    // Without this, a later application added with the same pid would come up focused.
    if (focusedPid == pid) focusedPid.reset();
}

void InMemoryAccessibility::move(const NodePtr& node, double dx, double dy) {
    // A node without a frame is passed over, but its children still move.
    if (node->frame) node->frame->translate(dx, dy);
    for (const auto& child : node->children) move(child, dx, dy);
}

AXElement InMemoryAccessibility::element(const NodePtr& node) const {
    // The serial stays with the node for life, so each element made for it carries the same text,
    // even after the node is moved or reparented.
    return AXElement(node, "node:" + std::to_string(node->serial));
}

int InMemoryAccessibility::totalCalls() const {
    int total = 0;
    for (const auto& [label, count] : calls) total += count;
    return total;
}

int InMemoryAccessibility::callsOf(const std::string& label) const {
    const auto found = calls.find(label);
    // Looks the label up without inserting it, so asking about a call that was never made leaves
    // `calls` unchanged.
    return found == calls.end() ? 0 : found->second;
}

int InMemoryAccessibility::descriptionReads() const {
    int total = 0;
    for (const auto& [label, count] : calls) {
        // Searching inside the label also finds multiple reads; each of those counts once, however
        // many attributes it asked for.
        if (label.find(attributeName(AXAttribute::description)) != std::string::npos) total += count;
    }
    return total;
}

AXElement InMemoryAccessibility::systemWide() { return AXElement(systemWide_, "system-wide"); }

AXElement InMemoryAccessibility::application(std::int32_t pid) {
    const auto found = applications_.find(pid);
    if (found == applications_.end()) return {};
    return element(found->second);
}

void InMemoryAccessibility::setMessagingTimeout(const AXElement& element, float seconds) {
    // Bypasses nodeOf(), so a timeout is recorded for a hung or detached node too. The system-wide
    // element has pid 0 and is recorded there.
    if (const auto node = element.handle<Node>()) timeouts[node->pid] = seconds;
}

AXValue InMemoryAccessibility::attribute(const AXElement& element, AXAttribute attribute) {
    ++calls[std::string(attributeName(attribute))];
    return read(element, attribute);
}

std::vector<AXValue> InMemoryAccessibility::attributes(const AXElement& element, std::span<const AXAttribute> attributes) {
    // The batch counts as one call under one label, and read() is used directly so that the
    // single-read counts stay untouched. Names keep the order asked for, so the same attributes in
    // another order give another label. Values line up with `attributes` by position.
    std::string label = "multi:";
    std::vector<AXValue> values;
    for (const auto attribute : attributes) {
        if (values.size() > 0) label += "+";
        label += attributeName(attribute);
        values.push_back(read(element, attribute));
    }
    ++calls[label];
    return values;
}

std::int32_t InMemoryAccessibility::processId(const AXElement& element) {
    const auto node = nodeOf(element);
    return node ? node->pid : 0;
}

// A node answers while it hangs in a live application's tree and does not hang itself.
auto InMemoryAccessibility::nodeOf(const AXElement& element) const -> const Node* {
    const auto* node = element.handle<Node>();
    if (!node || node == systemWide_.get()) return nullptr;
    for (const Node* cursor = node;;) {
        // Checked at each step up, so a hung window silences all its descendants and a hung root
        // the whole application.
        if (cursor->unresponsive) return nullptr;
        const auto app = applications_.find(cursor->pid);
        if (app != applications_.end() && app->second.get() == cursor) return node;
        const auto parent = cursor->parent.lock();
        if (!parent) return nullptr;
        cursor = parent.get();
    }
}

AXValue InMemoryAccessibility::focusedApplication() const {
    if (!focusedPid) return {};
    const auto app = applications_.find(*focusedPid);
    // focusedPid is set freely by tests and may name a process that has no tree.
    if (app == applications_.end()) return {};
    return element(app->second);
}

AXValue InMemoryAccessibility::read(const AXElement& element, AXAttribute attribute) const {
    // Comes before everything else, so a revoked permission silences the system-wide element as
    // well.
    if (!trusted && !answersWhileUntrusted) return {};
    if (element.handle<Node>() == systemWide_.get()) {
        return attribute == AXAttribute::focusedApplication ? focusedApplication() : AXValue{};
    }
    const auto* node = nodeOf(element);
    if (!node) return {};
    const auto elements = [this](const std::vector<NodePtr>& nodes, bool windowsOnly) {
        std::vector<AXElement> list;
        for (const auto& child : nodes) {
            if (!windowsOnly || child->isWindow) list.push_back(this->element(child));
        }
        return list;
    };
    switch (attribute) {
        case AXAttribute::focusedApplication: return {};
        case AXAttribute::windows: return elements(node->children, true);
        case AXAttribute::children: return elements(node->children, false);
        case AXAttribute::parent: {
            const auto parent = node->parent.lock();
            return parent ? AXValue{this->element(parent)} : AXValue{};
        }
        // An empty identifier counts as absent, whereas an empty description is still returned as
        // a value.
        case AXAttribute::identifier: return node->identifier.empty() ? AXValue{} : AXValue{node->identifier};
        case AXAttribute::description: return node->description ? AXValue{*node->description} : AXValue{};
        case AXAttribute::window: {
            // The search starts at the parent, so a window does not report itself.
            for (auto cursor = node->parent.lock(); cursor; cursor = cursor->parent.lock()) {
                if (cursor->isWindow) return this->element(cursor);
            }
            return {};
        }
        case AXAttribute::position: return node->frame ? AXValue{node->frame->topLeft()} : AXValue{};
        case AXAttribute::size: return node->frame ? AXValue{node->frame->size()} : AXValue{};
    }
    return {};
}

}  // namespace quorvel::platform
