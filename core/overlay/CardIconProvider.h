#pragma once

#include <QImage>
#include <QQuickImageProvider>
#include <QSize>
#include <QString>

namespace quorvel {

// The cards' icons for QML as "image://cardicon/<role>/<colour>", the colour as hex digits without
// '#' (RRGGBB or AARRGGBB). Each role is the desktop icon theme's symbolic icon where the theme has
// one, else a drawing of our own, painted in the one colour. Roles: waveform, transcript, download,
// warning, retranscribe, copy, copied, collapse.
class CardIconProvider final : public QQuickImageProvider {
public:
    static constexpr const char* name = "cardicon";

    CardIconProvider();

    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace quorvel
