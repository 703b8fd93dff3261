import QtQuick 2.15

// About: the product, its version and update state, the support-information copy and attributions.
Rectangle {
    id: page

    signal supportInformationRequested()

    property string aboutTitle: ""
    property string logoSource: ""
    property string agentLabel: ""
    property string versionLabel: ""
    property string automaticUpdatesText: ""
    property string supportInformationText: ""
    property string supportFeedbackText: ""
    property int supportFeedbackSerial: 0
    property string attributionHtml: ""

    property bool supportFeedbackVisible: false

    readonly property color accentColor: "#e5c738"

    // Each copy shows its feedback anew, also when the text is the same as before.
    onSupportFeedbackSerialChanged: {
        supportFeedbackVisible = supportFeedbackText !== ""
        feedbackTimer.restart()
    }

    color: "#0a0a0a"
    clip: true

    Accessible.role: Accessible.Pane
    Accessible.name: aboutTitle

    Timer {
        id: feedbackTimer
        interval: 1800
        onTriggered: page.supportFeedbackVisible = false
    }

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
            height: 280
            radius: 8
            color: "#141414"
            border.color: "#2a2a2a"
            border.width: canvas.hairline

            Text {
                y: 18
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.aboutTitle
                color: "#ffffff"
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }

            Image {
                x: 230
                y: 48
                width: 160
                height: 56
                source: page.logoSource
                fillMode: Image.PreserveAspectFit
                smooth: true
                visible: status === Image.Ready
            }

            Text {
                y: 114
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.agentLabel
                color: "#e0e0e0"
                font.pixelSize: 17
                font.bold: true
                elide: Text.ElideRight
            }

            Text {
                y: 146
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.versionLabel
                color: "#e0e0e0"
                font.pixelSize: 13
                elide: Text.ElideRight
            }

            Text {
                y: 170
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.automaticUpdatesText
                color: "#b0b0b0"
                font.pixelSize: 12
                elide: Text.ElideRight
            }

            QVSkyActionButton {
                y: 194
                anchors.horizontalCenter: parent.horizontalCenter
                minimumWidth: 210
                maximumWidth: 210
                text: page.supportInformationText
                onActivated: page.supportInformationRequested()
            }

            Text {
                y: 231
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.supportFeedbackText
                color: page.accentColor
                font.pixelSize: 12
                elide: Text.ElideRight
                visible: page.supportFeedbackVisible
            }

            Text {
                y: 246
                width: parent.width - 40
                anchors.horizontalCenter: parent.horizontalCenter
                horizontalAlignment: Text.AlignHCenter
                text: page.attributionHtml
                textFormat: Text.RichText
                color: "#b0b0b0"
                linkColor: page.accentColor
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                onLinkActivated: function(link) {
                    Qt.openUrlExternally(link)
                }

                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
        }
    }
}
