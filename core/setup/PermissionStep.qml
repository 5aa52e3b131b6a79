import QtQuick
import QtQuick.Controls

// One permission: whether it is there, what it is for and, until it is, the way to it.
Row {
    id: step

    property string title
    property string description
    property bool granted
    // Empty: no primary button.
    property string primaryText
    // Empty: no secondary button.
    property string secondaryText
    property color secondaryColor
    property int calloutSize

    signal primaryClicked()
    signal secondaryClicked()

    spacing: 12

    Image {
        objectName: step.objectName + "Symbol"
        source: step.granted ? "icons/checkmark-circle-fill.svg" : "icons/circle.svg"
        sourceSize: Qt.size(44, 44)
        width: 22
        height: 22
    }

    Column {
        width: step.width - 22 - step.spacing
        spacing: 6

        Label {
            width: parent.width
            text: step.title
            font.weight: Font.DemiBold
            wrapMode: Text.WordWrap
        }

        Label {
            objectName: step.objectName + "Description"
            width: parent.width
            text: step.description
            color: step.secondaryColor
            font.pixelSize: step.calloutSize
            wrapMode: Text.WordWrap
        }

        Row {
            visible: !step.granted
            spacing: 8

            Button {
                objectName: step.objectName + "Primary"
                visible: step.primaryText !== ""
                horizontalPadding: 12
                text: step.primaryText
                highlighted: true
                onClicked: step.primaryClicked()

                FocusRing {
                    shown: parent.visualFocus
                }
            }

            Label {
                objectName: step.objectName + "Secondary"
                anchors.verticalCenter: parent.verticalCenter
                visible: step.secondaryText !== ""
                text: "<a href=\"#\">" + step.secondaryText + "</a>"
                font.pixelSize: step.calloutSize
                activeFocusOnTab: visible
                Accessible.role: Accessible.Link
                Accessible.name: step.secondaryText
                onLinkActivated: step.secondaryClicked()
                Keys.onReturnPressed: step.secondaryClicked()
                Keys.onEnterPressed: step.secondaryClicked()
                Keys.onSpacePressed: step.secondaryClicked()

                FocusRing {
                    shown: parent.activeFocus
                }

                HoverHandler {
                    cursorShape: Qt.PointingHandCursor
                }
            }
        }
    }
}
