// quorvel-icon-render SVG FOLDER SIZE...: renders the SVG icon as FOLDER/<SIZE>x<SIZE>/apps/<name>.png
// for each size, the PNG sizes of the hicolor icon theme.
#include <QGuiApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <cstdio>

// Rasterizes one SVG afresh for each size given, and stops at the first failure, leaving the files
// already written in place.
int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: quorvel-icon-render SVG FOLDER SIZE...\n", stderr);
        return 2;
    }
    // Must precede the QGuiApplication, which picks its platform plugin when constructed;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString svg = QString::fromLocal8Bit(argv[1]);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const QString name = QFileInfo(svg).completeBaseName();
    for (int i = 3; i < argc; ++i) {
        const int size = QString::fromLocal8Bit(argv[i]).toInt();
        QImageReader reader(svg);
        // Set before read(), so that the decoder produces this size directly.
        reader.setScaledSize(QSize(size, size));
        const QImage image = reader.read();
        // The size fills both %2 places: folder "out" and size 48 give out/48x48/apps.
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(folder).arg(size);
        if (image.isNull() || !QDir().mkpath(dir) || !image.save(dir + "/" + name + ".png")) {
            std::fprintf(stderr, "cannot render %s at %d: %s\n", argv[1], size, qPrintable(reader.errorString()));
            return 1;
        }
    }
    return 0;
}
