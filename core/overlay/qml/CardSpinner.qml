import QtQuick

// A small indeterminate progress spinner: eight spokes, the brightest turning clockwise.
Item {
    id: spinner

    property color color
    property real size: 11
    property int step: 0

    objectName: "spinner"
    width: size
    height: size
    rotation: step * 45

    Repeater {
        model: 8

        Item {
            required property int index

            width: spinner.size
            height: spinner.size
            rotation: index * 45

            Rectangle {
                x: (parent.width - width) / 2
                width: spinner.size * 0.15
                height: spinner.size * 0.32
                radius: width / 2
                color: spinner.color
                // The spoke at the top leads; those behind it fade.
                opacity: 1 - ((8 - parent.index) % 8) * 0.1
            }
        }
    }

    NumberAnimation on step {
        from: 0
        to: 8
        duration: 800
        loops: Animation.Infinite
        running: spinner.visible
    }
}
