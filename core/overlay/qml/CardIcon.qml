import QtQuick

// One of the cards' icons (CardIconProvider), painted in one colour.
Image {
    property string role
    property color tint
    property real size: 12

    width: size
    height: size
    sourceSize: Qt.size(size, size)
    source: "image://cardicon/" + role + "/" + tint.toString().substring(1)
}
