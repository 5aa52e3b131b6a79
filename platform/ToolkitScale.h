#pragma once

#include <QRectF>

#include <optional>
#include <vector>

namespace quorvel::platform {

// How many device pixels one unit of an application's accessibility extents covers. GTK reports
// its windows in its own scaled units (GDK_SCALE, the desktop's window scaling) and says nothing
// of the scale; the X server has the same windows in device pixels. A window of the application
// that sits at the same place and size in both, once scaled, tells the scale. Nothing when no
// window pairs up.
std::optional<double> toolkitScale(const std::vector<QRectF>& accessibleWindows, const std::vector<QRectF>& deviceFrames);

}  // namespace quorvel::platform
