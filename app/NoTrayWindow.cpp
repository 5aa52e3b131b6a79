/*
 * Offers the tray menu and a quit button in an ordinary window, with a text fitted to the desktop.
 * The constructor wires both buttons and Ctrl+Q to the menu and callback it is given, and
 * closeEvent() keeps the window available when the user closes it.
 */
#include "app/NoTrayWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace quorvel {

QString NoTrayWindow::explanation(DesktopKind desktop) {
    QString text = QStringLiteral(
        "<p><b>Quorvel is running, but this desktop shows no system tray for its icon.</b></p>"
        "<p>Its menu is here instead: <b>Open Menu</b> shows it, <b>Quit Quorvel</b> (Ctrl+Q) ends Quorvel. "
        "Closing this window only minimises it.</p>");
    const QString gnome = QStringLiteral(
        "<p>GNOME has a tray with the extension \u201CAppIndicator and KStatusNotifierItem Support\u201D (Debian "
        "package <tt>gnome-shell-extension-appindicator</tt>): install it, switch it on in Extensions, log out and "
        "in again, and Quorvel\u2019s icon appears in the top bar.</p>");
    if (desktop == DesktopKind::gnome) return text + gnome;
    // Other desktops get their own advice first and the GNOME text after it. mid(3) cuts the three
    // characters of the opening "<p>", so that text continues the paragraph already begun.
    return text +
           QStringLiteral("<p>Start the desktop\u2019s system tray (a panel\u2019s notification area or status "
                          "notifier) and start Quorvel again. On GNOME: ") +
           gnome.mid(3);
}

// The menu is borrowed, not owned, and must outlive the window, because the button's handler keeps
// the bare pointer.
NoTrayWindow::NoTrayWindow(QMenu* menu, std::function<void()> quit, DesktopKind desktop) {
    setWindowTitle(QStringLiteral("Quorvel"));
    setWindowIcon(QIcon(QStringLiteral(":/Quorvel/Setup/icons/quorvel.svg")));
    setObjectName(QStringLiteral("noTrayWindow"));

    auto* text = new QLabel(explanation(desktop));
    text->setWordWrap(true);
    // Selectable so that the package name can be copied.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setMinimumWidth(440);

    menuButton_ = new QPushButton(QStringLiteral("Open Menu"));
    quitButton_ = new QPushButton(QStringLiteral("Quit Quorvel"));
    menuButton_->setDefault(true);
    connect(menuButton_, &QPushButton::clicked, this, [this, menu] {
        // Opens the menu at the button's lower left corner: for a button 30 pixels high, the local
        // point (0, 30) is mapped to the screen.
        menu->popup(menuButton_->mapToGlobal(QPoint(0, menuButton_->height())));
    });
    connect(quitButton_, &QPushButton::clicked, this, [quit] { quit(); });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this, [quit] { quit(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(menuButton_);
    buttons->addWidget(quitButton_);
    // The labels and buttons were made without a parent; adding them to the layout installed on
    // this window gives them one, and the window then deletes them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->addWidget(text);
    layout->addLayout(buttons);
}

// Only the user's close is turned into minimising: quitting closes every window first, and a
// window that refused would cancel the quit.
void NoTrayWindow::closeEvent(QCloseEvent* event) {
    // A close from the program is not spontaneous; returning leaves the event accepted and the
    // window closes.
    if (!event->spontaneous()) return;
    event->ignore();
    showMinimized();
}

}  // namespace quorvel
