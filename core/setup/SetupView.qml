import QtQuick
import QtQuick.Controls

// The setup window: the two permission steps, the speech model's progress, and then the way out.
// Positioners rather than layouts: wrapped texts get their height from the width they are given.
Pane {
    id: root

    required property QtObject setupModel
    required property QtObject speechModel
    // The buttons' actions, and words() that puts each text in the running desktop's words.
    required property QtObject actions

    readonly property color secondaryColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                    palette.windowText.b, 0.62)
    readonly property color green: "#24a148"
    readonly property int calloutSize: 12
    readonly property int footnoteSize: 10

    width: 520
    padding: 24
    font.pixelSize: 13

    Column {
        id: content

        width: root.availableWidth
        spacing: 18

        Row {
            spacing: 12

            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: "icons/quorvel.svg"
                sourceSize: Qt.size(96, 96)
                width: 48
                height: 48
            }

            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: content.width - 48 - parent.spacing
                spacing: 2

                Label {
                    width: parent.width
                    text: "Transcripts for WhatsApp voice notes"
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    wrapMode: Text.WordWrap
                }

                Label {
                    width: parent.width
                    text: root.actions.words("Two permissions and you're done. Everything stays on this Mac.")
                    color: root.secondaryColor
                    font.pixelSize: root.calloutSize
                    wrapMode: Text.WordWrap
                }
            }
        }

        PermissionStep {
            objectName: "accessibilityStep"
            width: content.width
            title: "1. Accessibility (Device Control & Data Access)"
            description: root.actions.words("To see where voice notes sit in WhatsApp and place transcripts beside them. Click Open System Settings in the macOS prompt and switch Quorvel on.")
            granted: root.setupModel.accessibility
            primaryText: "Grant Accessibility"
            secondaryColor: root.secondaryColor
            calloutSize: root.calloutSize
            onPrimaryClicked: root.actions.grantAccessibility()
        }

        PermissionStep {
            objectName: "fullDiskAccessStep"
            width: content.width
            title: root.actions.words("2. Full Disk Access")
            description: root.setupModel.fullDiskAccessDescription
            granted: root.setupModel.databaseGranted
            // With no database yet there is nothing to grant.
            primaryText: root.setupModel.databaseMissing ? "" : root.actions.words("Open Full Disk Access")
            secondaryText: root.setupModel.databaseMissing ? "" : root.actions.words("Show in Finder")
            secondaryColor: root.secondaryColor
            calloutSize: root.calloutSize
            onPrimaryClicked: root.actions.openFullDiskAccess()
            onSecondaryClicked: root.actions.showInFinder()
        }

        Column {
            objectName: "downloadRow"
            visible: root.speechModel.state === "downloading"
            width: content.width
            spacing: 5

            Item {
                width: parent.width
                height: downloadLabel.height

                Label {
                    id: downloadLabel
                    text: "Downloading on-device speech model…"
                    color: root.secondaryColor
                    font.pixelSize: root.footnoteSize
                }

                Label {
                    objectName: "downloadPercent"
                    anchors.right: parent.right
                    text: root.speechModel.percentText
                    color: root.secondaryColor
                    font.pixelSize: root.footnoteSize
                }
            }

            ProgressBar {
                objectName: "downloadProgress"
                width: parent.width
                from: 0
                to: 1
                value: root.speechModel.fraction
            }
        }

        Row {
            objectName: "optimizingRow"
            visible: root.speechModel.state === "optimizing"
            spacing: 8

            // A small spinner of our own: the style's busy indicator is drawn for larger sizes.
            Image {
                id: spinner
                anchors.verticalCenter: parent.verticalCenter
                source: "icons/spinner.svg"
                sourceSize: Qt.size(32, 32)
                width: 16
                height: 16

                RotationAnimator on rotation {
                    from: 0
                    to: 360
                    duration: 1000
                    loops: Animation.Infinite
                    running: spinner.visible
                }
            }

            Label {
                anchors.verticalCenter: parent.verticalCenter
                width: content.width - 16 - parent.spacing
                text: root.actions.words("Optimizing speech model for this Mac in the background (one-time)…")
                color: root.secondaryColor
                font.pixelSize: root.footnoteSize
                wrapMode: Text.WordWrap
            }
        }

        Row {
            objectName: "readyRow"
            visible: root.speechModel.state === "ready"
            spacing: 6

            Image {
                anchors.verticalCenter: parent.verticalCenter
                source: "icons/checkmark-circle.svg"
                sourceSize: Qt.size(28, 28)
                width: 14
                height: 14
            }

            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: "On-device speech model ready"
                color: root.secondaryColor
                font.pixelSize: root.footnoteSize
            }
        }

        Column {
            objectName: "failedRow"
            visible: root.speechModel.state === "failed"
            width: parent.width
            spacing: 6

            Label {
                width: parent.width
                text: "Speech model failed: " + root.speechModel.failure
                color: root.secondaryColor
                font.pixelSize: root.footnoteSize
                wrapMode: Text.Wrap
            }

            Button {
                objectName: "retryModel"
                text: "Try Again"
                onClicked: root.speechModel.retry()
            }
        }

        Column {
            objectName: "finished"
            visible: root.setupModel.allGranted
            topPadding: 2
            spacing: 10

            Row {
                spacing: 6

                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "icons/checkmark-circle-fill.svg"
                    sourceSize: Qt.size(36, 36)
                    width: 18
                    height: 18
                }

                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.actions.words("All set! Quorvel is now running in your menu bar (↑).")
                    color: root.green
                    font.pixelSize: root.calloutSize
                    font.weight: Font.Medium
                }
            }

            Row {
                spacing: 10

                Button {
                    objectName: "openWhatsAppButton"
                    horizontalPadding: 12
                    text: "Open WhatsApp"
                    highlighted: true
                    onClicked: root.actions.openWhatsApp()

                    FocusRing {
                        shown: parent.visualFocus
                    }
                }

                Button {
                    objectName: "doneButton"
                    horizontalPadding: 12
                    text: "Done"
                    onClicked: root.actions.dismiss()

                    FocusRing {
                        shown: parent.visualFocus
                    }
                }
            }
        }

        Item {
            objectName: "footer"
            visible: !root.setupModel.allGranted
            width: content.width
            height: Math.max(footerText.height, supportLink.height)

            Label {
                id: footerText
                width: parent.width - supportLink.width - 12
                wrapMode: Text.WordWrap
                text: "This window updates automatically once each permission is on."
                color: root.secondaryColor
                font.pixelSize: root.footnoteSize
            }

            Label {
                id: supportLink
                objectName: "supportLink"
                anchors.right: parent.right
                text: "<a href=\"mailto:" + root.actions.supportAddress + "\">" + root.actions.supportAddress + "</a>"
                font.pixelSize: root.footnoteSize
                activeFocusOnTab: visible
                Accessible.role: Accessible.Link
                Accessible.name: root.actions.supportAddress
                onLinkActivated: root.actions.writeToSupport()
                Keys.onReturnPressed: root.actions.writeToSupport()
                Keys.onEnterPressed: root.actions.writeToSupport()
                Keys.onSpacePressed: root.actions.writeToSupport()

                FocusRing {
                    shown: parent.activeFocus
                }

                HoverHandler {
                    cursorShape: Qt.PointingHandCursor
                }
            }
        }
    }

    Shortcut {
        sequences: ["Ctrl+Q"]
        onActivated: root.actions.quit()
    }

    // Return opens WhatsApp, the finished state's default button.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: root.setupModel.allGranted
        onActivated: root.actions.openWhatsApp()
    }
}
