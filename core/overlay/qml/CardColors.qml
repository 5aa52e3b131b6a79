import QtQuick

// The cards' colours, light appearance. Without a compositing manager the material is opaque: a
// translucent window would show black beneath it.
QtObject {
    property bool translucent

    readonly property color accent: Qt.rgba(0.11, 0.67, 0.38, 1)
    readonly property color primary: Qt.rgba(0, 0, 0, 0.85)
    readonly property color secondary: Qt.rgba(0, 0, 0, 0.55)
    readonly property color material: Qt.rgba(0.965, 0.965, 0.965, translucent ? 0.92 : 1)
    readonly property color hoverTint: Qt.rgba(0, 0, 0, 0.04)
    readonly property color cardBorder: Qt.rgba(0, 0, 0, 0.07)
    readonly property color badgeBorder: Qt.rgba(0, 0, 0, 0.08)
    readonly property color pill: Qt.rgba(0, 0, 0, 0.08)
    readonly property color scrollBar: Qt.rgba(0, 0, 0, 0.3)
}
