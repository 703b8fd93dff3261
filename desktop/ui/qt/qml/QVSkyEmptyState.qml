import QtQuick 2.15

// The text a list shows in its place while it has no rows.
Text {
    property color mutedText: "#808080"

    color: mutedText
    font.pixelSize: 12
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    wrapMode: Text.WordWrap
    elide: Text.ElideRight
}
