#pragma once

#include "core/setup/Desktop.h"

namespace quorvel {

// The desktop through Qt: message boxes, the desktop's URL handlers, its file manager and detached
// processes.
class QtDesktop final : public Desktop {
public:
    std::size_t runAlert(const Alert& alert) override;
    bool openUrl(const QUrl& url) override;
    // Through the file manager's org.freedesktop.FileManager1 interface on the session bus.
    bool showItemProperties(const QUrl& item) override;
    bool showItem(const QUrl& item) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    bool applicationActive() const override;
    void terminate() override;
};

}  // namespace quorvel
