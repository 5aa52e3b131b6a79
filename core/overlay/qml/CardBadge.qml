import QtQuick

// The compact badge: a circle with the state's icon, or a spinner while the note waits.
Item {
    id: badge

    required property QtObject card
    required property CardColors colors

    objectName: "badge"

    // The badge shows no hover; a flag left from the full card it replaced would tint that card
    // when it comes back.
    Component.onCompleted: badge.card.hovered = false

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: badge.colors.material
        border.width: 0.5
        border.color: badge.colors.badgeBorder
    }

    CardSpinner {
        anchors.centerIn: parent
        visible: badge.card.busy
        color: badge.colors.secondary
    }

    CardIcon {
        objectName: "badgeIcon"
        anchors.centerIn: parent
        visible: !badge.card.busy
        role: {
            switch (badge.card.kind) {
            case "done": return "transcript";
            case "failed": return "warning";
            case "notDownloaded": return "download";
            default: return "waveform";
            }
        }
        tint: badge.card.kind === "done" ? badge.colors.accent : badge.colors.secondary
    }

    MouseArea {
        anchors.fill: parent
        onClicked: badge.card.toggle()
    }
}
