#include "core/overlay/CardIconProvider.h"
#include "tests/support/TempDir.h"

#include <QColor>
#include <QIcon>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

// How much of the image is painted: 0 for nothing, 1 for all of it, opaque.
double coverage(const QImage& image) {
    double alpha = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) alpha += qAlpha(image.pixel(x, y)) / 255.0;
    }
    return alpha / (image.width() * image.height());
}

// Every role is drawn, at the asked size, in the asked colour and nothing else.
TEST(CardIconProviderTest, DrawsEachRoleInItsColour) {
    CardIconProvider provider;
    const QColor accent = QColor::fromRgbF(0.11f, 0.67f, 0.38f);
    for (const char* role : {"waveform", "transcript", "download", "warning", "retranscribe", "copy", "copied", "collapse"}) {
        SCOPED_TRACE(role);
        QSize size;
        const QImage image = provider.requestImage(QString::fromLatin1(role) + "/1cab61", &size, QSize(13, 13));
        ASSERT_EQ(image.size(), QSize(13, 13));
        EXPECT_EQ(size, QSize(13, 13));
        const double painted = coverage(image);
        EXPECT_GT(painted, 0.1);
        EXPECT_LT(painted, 0.8);
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = QColor::fromRgba(image.pixel(x, y));
                if (pixel.alpha() == 255) {
                    ASSERT_EQ(pixel.rgb(), accent.rgb()) << x << "," << y;
                }
            }
        }
    }
    // A translucent colour keeps its alpha.
    const QImage faint = provider.requestImage("copy/80000000", nullptr, QSize(16, 16));
    int strongest = 0;
    for (int y = 0; y < faint.height(); ++y) {
        for (int x = 0; x < faint.width(); ++x) strongest = std::max(strongest, qAlpha(faint.pixel(x, y)));
    }
    EXPECT_EQ(strongest, 0x80);
}

// A desktop theme's symbolic icon replaces our drawing where the icon naming has one; roles that
// have none keep ours.
TEST(CardIconProviderTest, PrefersTheDesktopThemesSymbolicIcon) {
    test::TempDir themes;
    test::writeFile(themes / "fixture/index.theme",
                    "[Icon Theme]\nName=Fixture\nDirectories=scalable/actions\n\n"
                    "[scalable/actions]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    // A full square: unlike any of our drawings.
    const std::string square =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect width=\"16\" height=\"16\"/></svg>";
    test::writeFile(themes / "fixture/scalable/actions/edit-copy-symbolic.svg", square);
    test::writeFile(themes / "fixture/scalable/actions/audio-waveform-symbolic.svg", square);

    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString(themes.path().string())});
    QIcon::setThemeName("fixture");

    CardIconProvider provider;
    EXPECT_EQ(coverage(provider.requestImage("copy/000000", nullptr, QSize(12, 12))), 1.0);
    EXPECT_LT(coverage(provider.requestImage("waveform/000000", nullptr, QSize(12, 12))), 0.8);
    EXPECT_LT(coverage(provider.requestImage("retranscribe/000000", nullptr, QSize(12, 12))), 0.8);

    QIcon::setThemeName(themeName);
    QIcon::setThemeSearchPaths(searchPaths);
}

}  // namespace
}  // namespace quorvel
