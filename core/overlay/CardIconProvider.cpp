#include "core/overlay/CardIconProvider.h"

#include <QColor>
#include <QIcon>
#include <QPainter>

#include <array>

namespace quorvel {

namespace {

struct IconRole {
    const char* role;
    // The icon-naming name of a theme's symbolic icon; none where the naming has no such icon.
    const char* themeName;
    const char* file;
};

constexpr std::array roles{
    IconRole{"waveform", nullptr, "waveform.svg"},
    IconRole{"transcript", nullptr, "transcript.svg"},
    IconRole{"download", nullptr, "download.svg"},
    IconRole{"warning", "dialog-warning-symbolic", "warning.svg"},
    IconRole{"retranscribe", "view-refresh-symbolic", "retranscribe.svg"},
    IconRole{"copy", "edit-copy-symbolic", "copy.svg"},
    IconRole{"copied", "object-select-symbolic", "copied.svg"},
    IconRole{"collapse", "window-close-symbolic", "collapse.svg"},
};

constexpr int defaultSize = 16;

// The theme is asked first, and only for roles that have a theme name. An unknown role returns an
// empty icon, whose pixmap is null.
QIcon iconFor(const QString& role) {
    for (const auto& entry : roles) {
        if (role != QLatin1String(entry.role)) continue;
        if (entry.themeName && QIcon::hasThemeIcon(QLatin1String(entry.themeName))) {
            return QIcon::fromTheme(QLatin1String(entry.themeName));
        }
        return QIcon(QStringLiteral(":/Quorvel/Overlay/qml/icons/") + QLatin1String(entry.file));
    }
    return {};
}

// Symbolic icons are drawn in one colour; keep their shape and coverage, take the wanted colour.
QImage tinted(const QImage& shape, const QColor& colour) {
    QImage image = shape.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    painter.end();
    // An image that was painted on keeps its paint engine as long as it lives; Qt Quick's image
    // cache keeps the icons for the program's lifetime, so it gets a copy without one.
    return image.copy();
}

}  // namespace

CardIconProvider::CardIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage CardIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const auto slash = id.indexOf(QLatin1Char('/'));
    // Without a slash the index is -1 and left() returns the whole id as the role; the colour is
    // then black.
    const QString role = id.left(slash);
    const QColor colour(QLatin1Char('#') + id.mid(slash + 1));
    // A width or height that is zero or negative falls back to 16 pixels, each on its own.
    const QSize pixels(requestedSize.width() > 0 ? requestedSize.width() : defaultSize,
                       requestedSize.height() > 0 ? requestedSize.height() : defaultSize);
    QImage shape = iconFor(role).pixmap(pixels, 1.0).toImage();
    if (shape.isNull()) {
        shape = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
    }
    // Scaling keeps the proportions, so the result can be smaller than requested on one side;
    // `size` reports what is really returned.
    if (shape.size() != pixels) shape = shape.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (size) *size = shape.size();
    return tinted(shape, slash < 0 ? QColor(Qt::black) : colour);
}

}  // namespace quorvel
