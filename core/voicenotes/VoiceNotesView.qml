import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
// The setup window's focus ring.
import "qrc:/Quorvel/Setup"

// The voice-notes window: a search field and two filters above the notes, newest first, and the
// actions on the current note below. Keyboard: Tab walks the controls, Down leaves the search field
// for the list, Enter opens the note's chat, Space selects, Ctrl+C copies, Escape closes.
Pane {
    id: root

    // The controller: notes, chats, periods and the actions.
    required property QtObject actions

    readonly property QtObject notes: actions.notes
    readonly property color secondaryColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                    palette.windowText.b, 0.62)
    readonly property color ringColor: palette.highlight
    property int anchorRow: -1

    padding: 14
    font.pixelSize: 13

    Component.onCompleted: searchField.forceActiveFocus()

    Shortcut {
        sequence: StandardKey.Cancel
        onActivated: root.actions.close()
    }

    Shortcut {
        sequence: StandardKey.Find
        onActivated: searchField.forceActiveFocus()
    }

    Connections {
        target: root.actions
        // New chats come before or after the chosen one: it stays chosen.
        function onChatsChanged() {
            Qt.callLater(() => chatFilter.currentIndex = root.actions.chatChoice())
        }
        function onCurrentRowMoved(row) {
            list.currentIndex = row
            if (row >= 0) list.positionViewAtIndex(row, ListView.Contain)
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            TextField {
                id: searchField

                objectName: "searchField"
                Layout.fillWidth: true
                focus: true
                placeholderText: "Search what was said"
                selectByMouse: true
                onTextEdited: root.actions.search(text)
                Keys.onDownPressed: list.forceActiveFocus()
                Keys.onReturnPressed: list.forceActiveFocus()
                Keys.onEnterPressed: list.forceActiveFocus()
                Accessible.name: "Search transcripts"
            }

            ComboBox {
                id: chatFilter

                objectName: "chatFilter"
                Layout.preferredWidth: 180
                model: ["All chats"].concat(root.actions.chats)
                onActivated: index => root.actions.setChat(index)
                Accessible.name: "Chat"

                FocusRing {
                    shown: chatFilter.visualFocus
                }
            }

            ComboBox {
                id: periodFilter

                objectName: "periodFilter"
                Layout.preferredWidth: 140
                model: root.actions.periods
                onActivated: index => root.actions.setPeriod(index)
                Accessible.name: "Time"

                FocusRing {
                    shown: periodFilter.visualFocus
                }
            }
        }

        Label {
            objectName: "resultLine"
            color: root.secondaryColor
            text: {
                const count = root.notes.count
                const selected = root.notes.selectionCount
                let line = count === 1 ? "1 voice note" : count.toLocaleString(Qt.locale(), "f", 0) + " voice notes"
                if (count === 0 && searchField.text.length > 0) line = "No voice note says \u201C" + searchField.text + "\u201D"
                return selected > 0 ? line + " \u00B7 " + selected + " selected" : line
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: palette.base
            border.width: list.activeFocus ? 2 : 1
            border.color: list.activeFocus ? root.ringColor : Qt.rgba(0, 0, 0, 0.18)
            radius: 3

            ListView {
                id: list

                objectName: "noteList"
                anchors.fill: parent
                anchors.margins: 2
                clip: true
                activeFocusOnTab: true
                model: root.notes
                currentIndex: -1
                keyNavigationEnabled: true
                boundsBehavior: Flickable.StopAtBounds
                highlightMoveDuration: 0
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: "Voice notes"

                onCurrentIndexChanged: root.actions.setCurrentRow(currentIndex)
                onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0

                Keys.onReturnPressed: root.actions.openChat(currentIndex)
                Keys.onEnterPressed: root.actions.openChat(currentIndex)
                Keys.onSpacePressed: {
                    root.notes.toggleSelected(currentIndex)
                    root.anchorRow = currentIndex
                }
                Keys.onPressed: event => {
                    if (event.matches(StandardKey.Copy)) {
                        root.actions.copy(currentIndex)
                        event.accepted = true
                    } else if (event.matches(StandardKey.SelectAll)) {
                        root.notes.selectRange(0, count - 1)
                        event.accepted = true
                    } else if ((event.key === Qt.Key_Up || event.key === Qt.Key_Down)
                               && (event.modifiers & Qt.ShiftModifier)) {
                        if (root.anchorRow < 0) root.anchorRow = currentIndex
                        currentIndex = Math.max(0, Math.min(count - 1, currentIndex + (event.key === Qt.Key_Up ? -1 : 1)))
                        root.notes.selectRange(root.anchorRow, currentIndex)
                        event.accepted = true
                    }
                }

                delegate: Rectangle {
                    id: row

                    required property int index
                    required property string chat
                    required property string side
                    required property string date
                    required property string length
                    required property string state
                    required property string stateKind
                    required property string transcript
                    required property bool selected

                    readonly property bool current: ListView.isCurrentItem

                    width: ListView.view.width
                    height: body.implicitHeight + 16
                    color: selected ? Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.22)
                                    : (index % 2 ? palette.alternateBase : palette.base)

                    Rectangle {
                        anchors.left: parent.left
                        width: 4
                        height: parent.height
                        color: root.ringColor
                        visible: row.current
                    }

                    ColumnLayout {
                        id: body

                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        anchors.leftMargin: 14
                        anchors.rightMargin: 12
                        spacing: 3

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 8

                            Label {
                                text: row.chat
                                font.weight: Font.DemiBold
                                elide: Text.ElideRight
                                Layout.maximumWidth: body.width * 0.45
                            }

                            Label {
                                text: row.side
                                color: root.secondaryColor
                                font.pixelSize: 11
                            }

                            Item {
                                Layout.fillWidth: true
                            }

                            Label {
                                visible: row.stateKind !== "done"
                                text: row.state
                                color: row.stateKind === "failed" ? "#c62828" : root.secondaryColor
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                            }

                            Label {
                                text: row.length.length > 0 ? row.date + "  \u00B7  " + row.length : row.date
                                color: root.secondaryColor
                                font.pixelSize: 11
                            }
                        }

                        Text {
                            Layout.fillWidth: true
                            text: row.transcript
                            textFormat: Text.RichText
                            wrapMode: Text.Wrap
                            color: row.stateKind === "done" ? palette.text : root.secondaryColor
                            font.pixelSize: 13
                            font.italic: row.stateKind !== "done"
                        }
                    }

                    MouseArea {
                        anchors.fill: parent
                        onClicked: mouse => {
                            if (mouse.modifiers & Qt.ShiftModifier) {
                                root.notes.selectRange(root.anchorRow < 0 ? list.currentIndex : root.anchorRow, row.index)
                            } else if (mouse.modifiers & Qt.ControlModifier) {
                                root.notes.toggleSelected(row.index)
                                root.anchorRow = row.index
                            } else {
                                root.notes.clearSelection()
                                root.anchorRow = row.index
                            }
                            list.currentIndex = row.index
                            list.forceActiveFocus()
                        }
                        onDoubleClicked: root.actions.openChat(row.index)
                    }
                }
            }

            Label {
                anchors.centerIn: parent
                visible: list.count === 0 && searchField.text.length === 0
                text: "No voice notes yet"
                color: root.secondaryColor
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8

            Button {
                id: copyButton

                objectName: "copyButton"
                text: root.notes.selectionCount > 1 ? "Copy " + root.notes.selectionCount + " Transcripts" : "Copy Transcript"
                enabled: list.currentIndex >= 0 || root.notes.selectionCount > 0
                onClicked: root.actions.copy(list.currentIndex)

                FocusRing {
                    shown: copyButton.visualFocus
                }
            }

            Button {
                id: retranscribeButton

                objectName: "retranscribeButton"
                text: "Transcribe Again"
                enabled: root.actions.canRetranscribe && list.currentIndex >= 0
                onClicked: root.actions.retranscribe(list.currentIndex)

                FocusRing {
                    shown: retranscribeButton.visualFocus
                }
            }

            Item {
                Layout.fillWidth: true
            }

            Button {
                id: openButton

                objectName: "openChatButton"
                text: "Open in WhatsApp"
                enabled: list.currentIndex >= 0
                onClicked: root.actions.openChat(list.currentIndex)

                FocusRing {
                    shown: openButton.visualFocus
                }
            }
        }
    }
}
