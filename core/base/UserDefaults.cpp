/*
 * Reads and writes single preferences, opening the same per-user QSettings store for each call, so
 * no settings object is kept between calls.
 */
#include "core/base/UserDefaults.h"

#include <QSettings>

namespace quorvel::UserDefaults {

namespace {

// Named explicitly so that modes without a configured application object share the same file.
QSettings open() { return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Quorvel", "Quorvel"); }

}  // namespace

std::optional<std::string> string(const std::string& key) {
    const auto value = open().value(QString::fromStdString(key));
    // An invalid value means the key is missing; a stored empty string is valid and comes back as
    // "".
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

void setString(const std::string& key, const std::string& value) {
    auto settings = open();
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    // Writes the change out now instead of leaving it to QSettings' own schedule.
    settings.sync();
}

std::optional<bool> boolean(const std::string& key) {
    const auto value = open().value(QString::fromStdString(key));
    // Keeps "never set" apart from a stored false, so callers can apply their own default.
    if (!value.isValid()) return std::nullopt;
    return value.toBool();
}

void setBoolean(const std::string& key, bool value) {
    auto settings = open();
    settings.setValue(QString::fromStdString(key), value);
    settings.sync();
}

void remove(const std::string& key) {
    auto settings = open();
    // QSettings also removes the keys nested under this one, and an empty key would clear them
    // all.
    settings.remove(QString::fromStdString(key));
    settings.sync();
}

}  // namespace quorvel::UserDefaults
