#pragma once

#include <QQuickItem>
#include <QString>

namespace quorvel::test {

// The visible item of that object name in `root`'s item tree, or null; a hidden item hides its
// children too.
inline QQuickItem* visibleItem(QQuickItem* root, const QString& name) {
    if (!root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    for (auto* child : root->childItems()) {
        if (auto* found = visibleItem(child, name)) return found;
    }
    return nullptr;
}

}  // namespace quorvel::test
