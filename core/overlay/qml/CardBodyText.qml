import QtQuick

// The card's body text, laid out as cardTextHeight measures it.
Text {
    required property QtObject card

    objectName: "body"
    text: card.text
    font: card.font(12.5, Font.Normal)
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
    renderType: Text.NativeRendering
}
