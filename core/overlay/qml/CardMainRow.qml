import QtQuick
import QtQuick.Templates as T

// The card's icon column beside its text: at most three lines while collapsed, all of it in a
// scrolling area while expanded.
Item {
    id: row

    required property QtObject card
    required property CardColors colors

    readonly property bool hasIcon: card.kind !== "done"
    readonly property color textColour: card.kind === "done" ? colors.primary : colors.secondary
    readonly property real textWidth: width - (hasIcon ? 20 : 0)

    // As tall as the first line, so the icon lines up with it.
    Item {
        width: 14
        height: row.card.lineHeight
        visible: row.hasIcon

        CardSpinner {
            anchors.centerIn: parent
            visible: row.card.busy
            color: row.colors.secondary
        }

        CardIcon {
            objectName: "rowIcon"
            anchors.centerIn: parent
            visible: !row.card.busy
            role: row.card.kind === "failed" ? "warning" : row.card.kind === "notDownloaded" ? "download" : "waveform"
            tint: row.colors.secondary
        }
    }

    // The text sizes itself: resized by the loader after it was laid out, it kept its first wrap.
    Loader {
        x: row.hasIcon ? 20 : 0
        sourceComponent: row.card.expanded ? scrolling : lines
    }

    Component {
        id: lines

        CardBodyText {
            width: row.textWidth
            height: row.height
            card: row.card
            color: row.textColour
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }

    Component {
        id: scrolling

        Flickable {
            id: flick

            objectName: "scroll"
            // Reaches into the card's right padding, where the scroll bar goes, so the bar never
            // covers the text.
            width: row.textWidth + 8
            height: row.height
            clip: true
            contentWidth: width
            contentHeight: body.height
            boundsBehavior: Flickable.StopAtBounds

            T.ScrollBar.vertical: CardScrollBar {
                colors: row.colors
            }

            CardBodyText {
                id: body

                width: row.textWidth
                card: row.card
                color: row.textColour
            }

            // Flicking takes the press, so clicks on the text toggle the card from in here.
            MouseArea {
                width: flick.width
                height: Math.max(body.height, flick.height)
                onClicked: row.card.toggle()
            }
        }
    }
}
