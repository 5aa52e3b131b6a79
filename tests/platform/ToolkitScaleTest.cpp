/*
 * Checks, case by case, that toolkitScale finds the factor between window extents reported through
 * accessibility and frames on the X server, or nothing when no pair fits.
 */
#include "platform/ToolkitScale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {
namespace {

TEST(ToolkitScaleTest, PairsAWindowsExtentsWithItsFrameOnTheXServer) {
    const QRectF frame(200, 100, 1000, 700);
    const QRectF otherProgramsSize(0, 0, 300, 200);
    // Position must agree as well as size: 100,50 doubled is 200,100, but 600,400 doubled is not.
    // A tenfold match is rejected.
    const struct {
        std::string name;
        std::vector<QRectF> accessible;
        std::vector<QRectF> frames;
        std::optional<double> scale;
    } cases[] = {
        {"unscaled", {frame}, {frame}, 1.0},
        {"GDK_SCALE=2", {QRectF(100, 50, 500, 350)}, {frame}, 2.0},
        {"odd frame at 2, rounded down by the toolkit", {QRectF(100, 50, 412, 350)}, {QRectF(200, 100, 825, 701)}, 2.0},
        {"1.5", {QRectF(100, 50, 400, 300)}, {QRectF(150, 75, 600, 450)}, 1.5},
        {"1.25 off by a rounding", {QRectF(160, 80, 800, 560)}, {QRectF(201, 99, 1001, 701)}, 1.25},
        {"the paired window among others", {otherProgramsSize, QRectF(100, 50, 500, 350)}, {QRectF(5, 5, 40, 40), frame}, 2.0},
        {"same size elsewhere is another window", {QRectF(600, 400, 500, 350)}, {frame}, std::nullopt},
        {"an empty extent", {QRectF(100, 50, 0, 0)}, {frame}, std::nullopt},
        {"no frames", {frame}, {}, std::nullopt},
        {"beyond any scale", {QRectF(20, 10, 100, 70)}, {frame}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The comparison is exact, so rounding must not leak out: 1001 / 800 is 1.25125, yet 1.25
        // is expected.
        EXPECT_EQ(toolkitScale(c.accessible, c.frames), c.scale);
    }
}

}  // namespace
}  // namespace quorvel::platform
