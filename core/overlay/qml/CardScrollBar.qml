import QtQuick
import QtQuick.Templates as T

// A thin scroll indicator, shown whenever the text is longer than its area.
T.ScrollBar {
    id: bar

    required property CardColors colors

    implicitWidth: 6
    padding: 1
    policy: T.ScrollBar.AsNeeded
    minimumSize: 0.1

    contentItem: Rectangle {
        implicitWidth: 4
        radius: width / 2
        color: bar.colors.scrollBar
        opacity: bar.pressed ? 1 : 0.8
        visible: bar.size < 1
    }
}
