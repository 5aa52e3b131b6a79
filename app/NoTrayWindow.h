#pragma once

#include "core/base/PlatformWords.h"

#include <QWidget>

#include <functional>

class QMenu;
class QPushButton;

namespace quorvel {

// Where the desktop shows no system tray, the tray icon's stand-in: says why there is no icon, how
// to get a tray, and opens the same menu. The user's close only minimises it, so the menu stays
// reachable; Quit ends the program.
class NoTrayWindow final : public QWidget {
public:
    NoTrayWindow(QMenu* menu, std::function<void()> quit, DesktopKind desktop = runningDesktop());

    // What the window says, for the desktop it runs on.
    static QString explanation(DesktopKind desktop);

    QPushButton* menuButton() const { return menuButton_; }
    QPushButton* quitButton() const { return quitButton_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QPushButton* menuButton_;
    QPushButton* quitButton_;
};

}  // namespace quorvel
