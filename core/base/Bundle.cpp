/*
 * Finds the installed folder around an executable from the shape of its path and reads its
 * identity from Info.ini. The running program's own path comes from the /proc/self/exe link. That
 * lookup happens once, and a miss is remembered like a hit.
 */
#include "core/base/Bundle.h"

#include <QSettings>
#include <QString>

#include <system_error>

namespace quorvel {

namespace {

std::filesystem::path runningExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
}

}  // namespace

std::optional<Bundle> bundleContaining(const std::filesystem::path& executable) {
    const auto macosDir = executable.parent_path();
    const auto contentsDir = macosDir.parent_path();
    const auto bundleDir = contentsDir.parent_path();
    // /opt/A.app/Contents/MacOS/a passes; an empty path, as after a failed link read, stops here.
    if (macosDir.filename() != "MacOS" || contentsDir.filename() != "Contents" ||
        bundleDir.extension() != ".app") {
        return std::nullopt;
    }
    const auto infoPath = contentsDir / "Info.ini";
    std::error_code error;
    if (!std::filesystem::is_regular_file(infoPath, error)) return std::nullopt;

    QSettings info(QString::fromStdString(infoPath.string()), QSettings::IniFormat);
    if (info.status() != QSettings::NoError) return std::nullopt;
    // A missing key gives an empty string, not a missing bundle.
    return Bundle{bundleDir,
                  executable,
                  info.value("Bundle/Identifier").toString().toStdString(),
                  info.value("Bundle/ShortVersion").toString().toStdString(),
                  info.value("Bundle/Version").toString().toStdString()};
}

const std::optional<Bundle>& mainBundle() {
    static const std::optional<Bundle> bundle = bundleContaining(runningExecutable());
    return bundle;
}

}  // namespace quorvel
