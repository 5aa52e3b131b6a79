/*
 * Caches the results of three probes and turns them into the setup window's properties. The
 * constructor takes the first measurement without signals; refresh() repeats it and signals what
 * differs. allGranted() and the description are computed from the cached values on demand, so
 * refresh() has to compare them before and after.
 */
#include "core/setup/SetupModel.h"

#include "core/base/PlatformWords.h"

namespace quorvel {

// The first probe keeps a reference, so `permissions` must outlive the returned probes and the
// model that holds them.
PermissionProbes PermissionProbes::real(const Permissions& permissions) {
    return {[&permissions] { return permissions.accessibilityTrusted(); },
            [] { return Permissions::probeDatabaseAccess(); },
            [] { return Permissions::whatsAppInstalled(); }};
}

SetupModel::SetupModel(PermissionProbes probes, QObject* parent)
    : QObject(parent),
      probes_(std::move(probes)),
      accessibility_(probes_.accessibility()),
      databaseAccess_(probes_.databaseAccess()),
      whatsAppInstalled_(probes_.whatsAppInstalled()) {}

void SetupModel::refresh() {
    // Taken before the fields change, because the derived values have no stored copy to compare
    // with later.
    const bool wasAllGranted = allGranted();
    const auto description = fullDiskAccessDescription();

    if (const bool value = probes_.accessibility(); value != accessibility_) {
        accessibility_ = value;
        emit accessibilityChanged();
    }
    if (const auto value = probes_.databaseAccess(); value != databaseAccess_) {
        databaseAccess_ = value;
        emit databaseAccessChanged();
    }
    if (const bool value = probes_.whatsAppInstalled(); value != whatsAppInstalled_) {
        whatsAppInstalled_ = value;
        emit whatsAppInstalledChanged();
    }

    if (allGranted() != wasAllGranted) emit allGrantedChanged();
    if (fullDiskAccessDescription() != description) emit fullDiskAccessDescriptionChanged();
}

std::string SetupModel::fullDiskAccessDescription() const {
    // The WhatsApp probe matters only while the database is missing; with any other result the
    // last text is returned.
    if (databaseMissing() && !whatsAppInstalled_) {
        return onRunningDesktop("WhatsApp for Mac wasn't found. Install and open WhatsApp, then grant Full Disk Access.");
    }
    if (databaseMissing()) {
        return onRunningDesktop(
            "Open WhatsApp and sign in once so its local database is created, then grant Full Disk Access.");
    }
    return onRunningDesktop("To read WhatsApp's local voice notes. In Settings, click \"+\" at the bottom, pick "
                            "Quorvel from Applications, switch it on, and click Quit & Reopen.");
}

}  // namespace quorvel
