#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel {

// A modal alert; the first button is the default one.
struct Alert {
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;
};

// What the setup operations ask of the desktop. Tests record the calls instead of opening dialogs,
// browsers or processes.
class Desktop {
public:
    virtual ~Desktop() = default;

    // Brings the application to the front, shows the alert and waits for the user; the index of the
    // button clicked.
    virtual std::size_t runAlert(const Alert& alert) = 0;

    virtual bool openUrl(const QUrl& url) = 0;

    // The file manager's window of this file's properties, its permissions among them; false when
    // no file manager answers.
    virtual bool showItemProperties(const QUrl& item) = 0;
    // The file manager's window of the folder holding this file, the file selected; false when no
    // file manager answers.
    virtual bool showItem(const QUrl& item) = 0;

    // Starts a program with these arguments, no shell in between, outliving this process.
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;

    // Whether one of the application's windows has the focus.
    virtual bool applicationActive() const = 0;

    // Ends the application once control is back in its event loop.
    virtual void terminate() = 0;
};

}  // namespace quorvel
