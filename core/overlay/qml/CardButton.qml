import QtQuick

// A borderless icon button with a tooltip; the whole 20-point square takes the click.
Item {
    id: button

    required property QtObject card
    property string role
    property color tint
    property real iconSize: 13
    property string toolTip

    signal clicked

    implicitWidth: 20
    implicitHeight: 20

    CardIcon {
        objectName: button.objectName + "Icon"
        anchors.centerIn: parent
        role: button.role
        tint: button.tint
        size: button.iconSize
        opacity: area.pressed ? 0.5 : 1
    }

    MouseArea {
        id: area

        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
        onPressed: button.card.hideToolTip()
        onContainsMouseChanged: {
            if (!containsMouse)
                button.card.hideToolTip();
        }
    }

    Timer {
        interval: 700
        running: area.containsMouse && !area.pressed
        onTriggered: button.card.showToolTip(button.toolTip, button.mapToGlobal(button.width / 2, button.height / 2))
    }
}
