import QtQuick
import QtQuick.Layouts

// The expanded card's header: what the card shows, the transcript's language and the actions.
RowLayout {
    id: header

    required property QtObject card
    required property CardColors colors

    spacing: 6

    Item {
        Layout.preferredWidth: 14
        Layout.preferredHeight: 14

        CardIcon {
            anchors.centerIn: parent
            role: "waveform"
            tint: header.colors.accent
            size: 13
        }
    }

    Text {
        objectName: "title"
        Layout.minimumWidth: 0
        Layout.preferredWidth: implicitWidth
        text: header.card.title
        font: header.card.font(10.5, Font.DemiBold)
        color: header.colors.secondary
        elide: Text.ElideRight
        textFormat: Text.PlainText
        renderType: Text.NativeRendering
    }

    Rectangle {
        objectName: "language"
        Layout.preferredWidth: language.implicitWidth + 10
        Layout.preferredHeight: language.implicitHeight + 3
        visible: header.card.language !== ""
        radius: height / 2
        color: header.colors.pill

        Text {
            id: language

            objectName: "languageText"
            anchors.centerIn: parent
            text: header.card.language
            font: header.card.font(9, Font.Bold)
            color: header.colors.secondary
            textFormat: Text.PlainText
            renderType: Text.NativeRendering
        }
    }

    Item {
        Layout.fillWidth: true
    }

    CardButton {
        objectName: "retranscribe"
        visible: header.card.canRetranscribe
        card: header.card
        role: "retranscribe"
        tint: header.colors.secondary
        toolTip: "Re-transcribe"
        onClicked: header.card.retranscribe()
    }

    CardButton {
        objectName: "copy"
        visible: header.card.canCopy
        card: header.card
        role: header.card.copied ? "copied" : "copy"
        tint: header.card.copied ? header.colors.accent : header.colors.secondary
        toolTip: "Copy transcript"
        onClicked: header.card.copy()
    }

    CardButton {
        objectName: "collapse"
        card: header.card
        role: "collapse"
        iconSize: 11
        tint: header.colors.secondary
        toolTip: "Collapse"
        onClicked: header.card.toggle()
    }
}
