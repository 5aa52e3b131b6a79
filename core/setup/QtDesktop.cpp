#include "core/setup/QtDesktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProcess>
#include <QPushButton>

namespace quorvel {

std::size_t QtDesktop::runAlert(const Alert& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Quorvel"));
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QPushButton*> buttons;
    for (const auto& title : alert.buttons) {
        const auto role = buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box.addButton(QString::fromStdString(title), role));
    }
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    for (std::size_t index = 0; index < buttons.size(); ++index) {
        if (box.clickedButton() == buttons[index]) return index;
    }
    // Closed without a click: the window manager's close acts as the last button.
    return buttons.empty() ? 0 : buttons.size() - 1;
}

bool QtDesktop::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

namespace {

bool callFileManager(const QString& method, const QUrl& item) {
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"), method);
    call << QStringList{item.toString()} << QString();
    // A short wait: the file manager may have to start, but a missing one must not hold the window.
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool QtDesktop::showItemProperties(const QUrl& item) { return callFileManager(QStringLiteral("ShowItemProperties"), item); }

bool QtDesktop::showItem(const QUrl& item) { return callFileManager(QStringLiteral("ShowItems"), item); }

bool QtDesktop::startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

bool QtDesktop::applicationActive() const { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

// Queued, because at launch the event loop is not running yet and a direct quit would be lost.
void QtDesktop::terminate() {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace quorvel
