import QtQuick 2.15

// A push button of the pages: sized by its label between two limits, activated by click, Return,
// Enter or Space.
Rectangle {
    id: button

    signal activated()

    property string text: ""
    property int minimumWidth: 70
    property int maximumWidth: 180
    property color accentColor: "#e5c738"
    property color textColor: "#e0e0e0"
    property color backgroundColor: "#1a1a1a"
    property color hoverBackgroundColor: "#252525"
    property color borderColor: "#2a2a2a"
    property color focusBorderColor: "#e5c738"

    readonly property bool highlighted: pointer.containsMouse || activeFocus

    width: Math.max(minimumWidth, Math.min(maximumWidth, label.implicitWidth + 22))
    height: 26
    radius: 4
    color: highlighted ? hoverBackgroundColor : backgroundColor
    border.width: 1
    border.color: activeFocus ? focusBorderColor : (pointer.containsMouse ? "#3a3a3a" : borderColor)
    opacity: enabled ? 1.0 : 0.45
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.activated()

    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 6
        anchors.rightMargin: 6
        text: button.text
        color: button.highlighted ? button.accentColor : button.textColor
        font.pixelSize: 12
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.activated()
    }

    Keys.onPressed: function(event) {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            button.activated()
        }
    }
}
