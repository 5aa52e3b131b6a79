import QtQuick

// The ring around the control that has the keyboard's focus; the style draws none of its own.
Rectangle {
    property bool shown

    anchors.fill: parent
    anchors.margins: -3
    radius: 4
    color: "transparent"
    border.width: 2
    border.color: palette.highlight
    visible: shown
}
