import QtQuick

// A transcript card: the compact badge where there is no room beside the bubble, else the full card,
// collapsed or expanded.
Item {
    id: root

    required property QtObject card

    CardColors {
        id: cardColors

        translucent: root.card.translucent
    }

    Loader {
        anchors.fill: parent
        sourceComponent: root.card.compact && !root.card.expanded ? badge : full
    }

    Component {
        id: badge

        CardBadge {
            card: root.card
            colors: cardColors
        }
    }

    Component {
        id: full

        CardFull {
            card: root.card
            colors: cardColors
        }
    }
}
