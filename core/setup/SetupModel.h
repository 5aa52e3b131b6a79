#pragma once

#include "core/setup/Permissions.h"

#include <QObject>
#include <QString>

#include <functional>
#include <string>

namespace quorvel {

// How the setup window measures the permissions; tests give their own.
struct PermissionProbes {
    std::function<bool()> accessibility;
    std::function<Permissions::DatabaseAccess()> databaseAccess;
    std::function<bool()> whatsAppInstalled;

    static PermissionProbes real(const Permissions& permissions);
};

// The permission state that the setup window shows. Each property notifies only when it changed.
class SetupModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool accessibility READ accessibility NOTIFY accessibilityChanged)
    Q_PROPERTY(bool databaseGranted READ databaseGranted NOTIFY databaseAccessChanged)
    Q_PROPERTY(bool databaseMissing READ databaseMissing NOTIFY databaseAccessChanged)
    Q_PROPERTY(bool whatsAppInstalled READ whatsAppInstalled NOTIFY whatsAppInstalledChanged)
    Q_PROPERTY(bool allGranted READ allGranted NOTIFY allGrantedChanged)
    Q_PROPERTY(QString fullDiskAccessDescription READ fullDiskAccessDescriptionText NOTIFY fullDiskAccessDescriptionChanged)

public:
    // Measures at once.
    explicit SetupModel(PermissionProbes probes, QObject* parent = nullptr);

    // Measures again, in the order accessibility, database, WhatsApp.
    void refresh();

    bool accessibility() const { return accessibility_; }
    Permissions::DatabaseAccess databaseAccess() const { return databaseAccess_; }
    bool databaseGranted() const { return databaseAccess_ == Permissions::DatabaseAccess::granted; }
    bool databaseMissing() const { return databaseAccess_ == Permissions::DatabaseAccess::missing; }
    bool whatsAppInstalled() const { return whatsAppInstalled_; }
    bool allGranted() const { return accessibility_ && databaseGranted(); }

    // What the second step tells the user to do, by what the database probe found.
    std::string fullDiskAccessDescription() const;
    QString fullDiskAccessDescriptionText() const { return QString::fromStdString(fullDiskAccessDescription()); }

signals:
    void accessibilityChanged();
    void databaseAccessChanged();
    void whatsAppInstalledChanged();
    void allGrantedChanged();
    void fullDiskAccessDescriptionChanged();

private:
    PermissionProbes probes_;
    bool accessibility_ = false;
    Permissions::DatabaseAccess databaseAccess_ = Permissions::DatabaseAccess::missing;
    bool whatsAppInstalled_ = false;
};

}  // namespace quorvel
