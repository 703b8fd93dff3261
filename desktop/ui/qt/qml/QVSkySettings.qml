import QtQuick 2.15

// Settings: the block-notification switch. The page reports a wish; the switch follows the window.
Rectangle {
    id: page

    signal notificationsRequested(bool enabled)

    property string settingsTitle: ""
    property string notificationsText: ""
    property string notificationsDescription: ""
    property bool notificationsEnabled: true

    function requestToggle() {
        notificationsRequested(!notificationsEnabled)
    }

    color: "#0a0a0a"
    clip: true

    Accessible.role: Accessible.Pane
    Accessible.name: settingsTitle

    Item {
        id: canvas
        width: 680
        height: 320
        anchors.centerIn: parent
        scale: Math.min(page.width / width, page.height / height, 1.0)

        // One pixel of the screen in the canvas's units. Scaled down, a border of one unit is thinner than
        // a pixel and vanishes where it falls between two rows of pixels; the cards' borders take this.
        readonly property real hairline: scale > 0 ? 1 / scale : 1

        Rectangle {
            id: panel
            x: 30
            y: 20
            width: 620
            height: 124
            radius: 8
            color: "#141414"
            border.color: "#2a2a2a"
            border.width: canvas.hairline

            Text {
                x: 20
                y: 14
                width: parent.width - 40
                text: page.settingsTitle
                color: "#ffffff"
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }

            Item {
                id: toggleRow
                x: 20
                y: 54
                width: panel.width - 40
                height: page.notificationsDescription !== "" ? 50 : 36

                HoverHandler {
                    id: rowHover
                }

                MouseArea {
                    anchors.left: parent.left
                    anchors.right: notificationsSwitch.left
                    anchors.rightMargin: 12
                    height: parent.height
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.requestToggle()

                    Column {
                        width: parent.width
                        spacing: 4

                        Text {
                            width: parent.width
                            text: page.notificationsText
                            color: rowHover.hovered || notificationsSwitch.hovered ? "#e5c738" : "#e0e0e0"
                            font.pixelSize: 14
                            font.weight: Font.Medium
                            elide: Text.ElideRight
                        }
                        Text {
                            width: parent.width
                            text: page.notificationsDescription
                            color: "#808080"
                            font.pixelSize: 12
                            elide: Text.ElideRight
                            visible: text !== ""
                        }
                    }
                }

                QVSkySwitch {
                    id: notificationsSwitch
                    anchors.right: parent.right
                    y: 10
                    checked: page.notificationsEnabled
                    accessibleName: page.notificationsText
                    onActivated: page.requestToggle()
                }
            }
        }
    }
}
