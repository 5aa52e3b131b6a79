import QtQuick

// The full card: the main row, below a header row with the actions while expanded.
Item {
    id: full

    required property QtObject card
    required property CardColors colors

    readonly property real cornerRadius: 13

    objectName: "full"

    HoverHandler {
        id: hover

        onHoveredChanged: full.card.hovered = hover.hovered
    }

    Rectangle {
        anchors.fill: parent
        radius: full.cornerRadius
        color: full.colors.material
    }

    Rectangle {
        objectName: "hoverTint"
        anchors.fill: parent
        radius: full.cornerRadius
        color: full.colors.hoverTint
        visible: full.card.hovered && !full.card.expanded
    }

    Rectangle {
        anchors.fill: parent
        radius: full.cornerRadius
        color: "transparent"
        border.width: 0.5
        border.color: full.colors.cardBorder
    }

    // A click that no button takes toggles the card.
    MouseArea {
        anchors.fill: parent
        onClicked: full.card.toggle()
    }

    CardHeader {
        id: header

        x: 11
        y: 8
        width: full.width - 22
        height: 14
        visible: full.card.expanded
        card: full.card
        colors: full.colors
    }

    CardMainRow {
        x: 11
        y: full.card.expanded ? header.y + header.height + 6 : 8
        width: full.width - 22
        height: full.height - y - 8
        card: full.card
        colors: full.colors
    }
}
