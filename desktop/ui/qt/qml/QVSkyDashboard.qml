import QtQuick 2.15

// Home: protection state with its pause and resume, the statistics, and the maker's links.
Rectangle {
    id: page

    signal protectionPauseRequested(int seconds)

    property string protectionTitle: ""
    property string statusTitle: ""
    property string statusDetail: ""
    property bool protectionEnabled: false
    property bool protectionPaused: false
    property bool protectionPauseAllowed: true
    property int protectionPauseMaxSeconds: 604800
    property bool protectionPauseIndefiniteAllowed: true
    property string pauseProtectionText: ""
    property string resumeProtectionText: ""
    property string pause15MinutesText: ""
    property string pause1HourText: ""
    property string pause1DayText: ""
    property string pause1WeekText: ""
    property string pauseIndefinitelyText: ""
    property string statisticsTitle: ""
    property string statisticsText: ""
    property var aboutLinkTitles: []
    property var aboutLinkUrls: []
    property var aboutLinkIcons: []
    property string iconFontFamily: "Font Awesome 7 Free Solid"
    property color toneColor: "#d1d5db"

    readonly property int aboutLinkCount: Math.min(listLength(aboutLinkTitles), listLength(aboutLinkUrls),
                                                   listLength(aboutLinkIcons))
    property bool pauseChoicesVisible: false

    readonly property color accentColor: "#e5c738"
    readonly property color bodyText: "#e0e0e0"

    function listLength(list) {
        return list ? list.length : 0
    }

    // Whether a pause of `seconds` may be offered (0 resumes; a negative value pauses until resumed).
    function pauseChoiceAllowed(seconds) {
        if (seconds === 0)
            return true
        if (!protectionPauseAllowed)
            return false
        if (seconds < 0)
            return protectionPauseIndefiniteAllowed
        return protectionPauseMaxSeconds > 0 && seconds <= protectionPauseMaxSeconds
    }

    function choosePause(seconds) {
        pauseChoicesVisible = false
        protectionPauseRequested(seconds)
    }

    onProtectionEnabledChanged: if (!protectionEnabled) pauseChoicesVisible = false
    onProtectionPausedChanged: if (protectionPaused) pauseChoicesVisible = false
    onProtectionPauseAllowedChanged: if (!protectionPauseAllowed) pauseChoicesVisible = false
    onVisibleChanged: if (!visible) pauseChoicesVisible = false

    color: "#0a0a0a"
    clip: true

    Accessible.role: Accessible.Pane
    Accessible.name: protectionTitle

    Item {
        id: canvas
        width: 680
        height: 330
        anchors.centerIn: parent
        scale: Math.min(page.width / width, page.height / height, 1.0)

        // One pixel of the screen in the canvas's units. Scaled down, a border of one unit is thinner than
        // a pixel and vanishes where it falls between two rows of pixels; the cards' borders take this.
        readonly property real hairline: scale > 0 ? 1 / scale : 1

        Rectangle {
            id: protectionPanel
            x: 30
            y: 14
            width: 300
            height: 122
            radius: 8
            color: "#141414"
            border.color: "#2a2a2a"
            border.width: canvas.hairline

            Text {
                x: 16
                y: 14
                width: parent.width - 32
                text: page.protectionTitle
                color: "#ffffff"
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }

            Text {
                x: 16
                y: 42
                width: parent.width - 32
                text: page.statusTitle
                color: page.toneColor
                font.pixelSize: 15
                font.bold: true
                elide: Text.ElideRight
            }

            QVSkyActionButton {
                id: pauseButton
                x: 16
                y: 75
                minimumWidth: 70
                maximumWidth: 70
                text: page.protectionPaused ? page.resumeProtectionText : page.pauseProtectionText
                visible: page.protectionPaused || page.protectionEnabled
                enabled: page.protectionPaused || (page.protectionEnabled && page.protectionPauseAllowed)
                onActivated: {
                    if (page.protectionPaused)
                        page.protectionPauseRequested(0)
                    else if (page.protectionEnabled && page.protectionPauseAllowed)
                        page.pauseChoicesVisible = !page.pauseChoicesVisible
                }
            }

            Text {
                x: pauseButton.visible ? pauseButton.x + pauseButton.width + 10 : 16
                y: 74
                width: parent.width - x - 16
                text: page.statusDetail
                color: page.bodyText
                font.pixelSize: 12
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                visible: !(page.pauseChoicesVisible && page.protectionPauseAllowed)
            }

            Column {
                x: pauseButton.x + pauseButton.width + 8
                y: 63
                spacing: 4
                visible: page.pauseChoicesVisible && page.protectionPauseAllowed

                Row {
                    spacing: 5

                    QVSkyActionButton {
                        text: page.pause15MinutesText
                        minimumWidth: 54
                        maximumWidth: 54
                        visible: page.pauseChoiceAllowed(900)
                        onActivated: page.choosePause(900)
                    }
                    QVSkyActionButton {
                        text: page.pause1HourText
                        minimumWidth: 62
                        maximumWidth: 62
                        visible: page.pauseChoiceAllowed(3600)
                        onActivated: page.choosePause(3600)
                    }
                    QVSkyActionButton {
                        text: page.pause1DayText
                        minimumWidth: 54
                        maximumWidth: 54
                        visible: page.pauseChoiceAllowed(86400)
                        onActivated: page.choosePause(86400)
                    }
                }

                Row {
                    spacing: 5

                    QVSkyActionButton {
                        text: page.pause1WeekText
                        minimumWidth: 62
                        maximumWidth: 62
                        visible: page.pauseChoiceAllowed(604800)
                        onActivated: page.choosePause(604800)
                    }
                    QVSkyActionButton {
                        text: page.pauseIndefinitelyText
                        minimumWidth: 100
                        maximumWidth: 100
                        visible: page.pauseChoiceAllowed(-1)
                        onActivated: page.choosePause(-1)
                    }
                }
            }
        }

        Rectangle {
            x: 350
            y: 14
            width: 300
            height: 122
            radius: 8
            color: "#141414"
            border.color: "#2a2a2a"
            border.width: canvas.hairline

            Text {
                x: 16
                y: 14
                width: parent.width - 32
                text: page.statisticsTitle
                color: "#ffffff"
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }

            Text {
                x: 16
                y: 42
                width: parent.width - 32
                height: 64
                text: page.statisticsText
                textFormat: Text.PlainText
                color: page.bodyText
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
            }
        }

        Row {
            x: 30
            y: 306
            width: 620
            height: 24

            Repeater {
                model: page.aboutLinkCount

                Item {
                    id: link

                    readonly property string title: page.aboutLinkTitles[index] || ""
                    readonly property string url: page.aboutLinkUrls[index] || ""
                    readonly property bool highlighted: linkPointer.containsMouse || activeFocus

                    function open() {
                        Qt.openUrlExternally(url)
                    }

                    width: 620 / page.aboutLinkCount
                    height: 24
                    activeFocusOnTab: true

                    Accessible.role: Accessible.Link
                    Accessible.name: title
                    Accessible.onPressAction: link.open()

                    Rectangle {
                        anchors.fill: parent
                        color: "transparent"
                        radius: 4
                        border.color: page.accentColor
                        visible: link.activeFocus
                    }

                    Row {
                        anchors.centerIn: parent
                        spacing: 6

                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.aboutLinkIcons[index] || ""
                            font.family: page.iconFontFamily
                            font.pixelSize: 12
                            font.weight: Font.Black
                            color: link.highlighted ? "#fbbf24" : page.accentColor
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: link.title
                            font.pixelSize: 12
                            color: link.highlighted ? "#fbbf24" : page.accentColor
                        }
                    }

                    MouseArea {
                        id: linkPointer
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: link.open()
                    }

                    Keys.onPressed: function(event) {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                            event.accepted = true
                            link.open()
                        }
                    }
                }
            }
        }
    }
}
