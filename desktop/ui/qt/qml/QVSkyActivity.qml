import QtQuick 2.15

// Blocks: the block history as a table of rows; a row opens its details, which can be copied.
Rectangle {
    id: page

    signal copyDetailsRequested(string details)

    property string historyTitle: ""
    property string historyEmptyText: ""
    property var historyColumnTitles: []
    property var historyColumnWidths: []
    property var historyRows: []
    property string detailsTitle: ""
    property string detailsCopyText: ""
    property string detailsCopiedText: ""
    property string detailsCloseText: ""

    property string selectedDetailsText: ""
    property bool detailsVisible: false

    readonly property var fallbackColumnTitles: ["Time", "", "Target", "Reason", "Direction"]
    readonly property int rowCount: historyRows ? historyRows.length : 0

    function columnTitle(column) {
        var titles = historyColumnTitles
        return titles && column < titles.length ? String(titles[column]) : fallbackColumnTitles[column]
    }

    // A missing or non-positive width counts as 0.
    function columnWidth(column) {
        var widths = historyColumnWidths
        var width = widths && column < widths.length ? Number(widths[column]) : 0
        return width > 0 ? width : 0
    }

    // The reason column takes what the others leave of a row's inner width, at least 100.
    function reasonWidth(innerWidth) {
        return Math.max(100, innerWidth - columnWidth(0) - columnWidth(1) - columnWidth(2) - columnWidth(4) - 40)
    }

    function showDetails(text) {
        selectedDetailsText = text ? String(text) : ""
        if (selectedDetailsText !== "")
            detailsVisible = true
    }

    color: "#0a0a0a"
    clip: true

    Accessible.role: Accessible.Pane
    Accessible.name: historyTitle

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
            y: 14
            width: 620
            height: 292
            radius: 8
            color: "#141414"
            border.color: "#2a2a2a"
            border.width: canvas.hairline

            Text {
                x: 16
                y: 9
                width: parent.width - 32
                text: page.historyTitle
                color: "#ffffff"
                font.pixelSize: 14
                font.bold: true
                elide: Text.ElideRight
            }

            Rectangle {
                id: header
                x: 10
                y: 32
                width: panel.width - 20
                height: 24
                color: "#252525"

                Row {
                    x: 10
                    width: parent.width - 20
                    height: parent.height
                    spacing: 10

                    Repeater {
                        model: 5

                        Text {
                            width: index === 3 ? page.reasonWidth(header.width - 20) : page.columnWidth(index)
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: page.columnTitle(index)
                            color: "#808080"
                            font.pixelSize: 12
                            font.bold: true
                            elide: Text.ElideRight
                        }
                    }
                }
            }

            ListView {
                id: list
                x: 10
                y: 56
                width: panel.width - 20
                height: panel.height - y - 10
                clip: true
                visible: page.rowCount > 0
                model: page.historyRows
                boundsBehavior: Flickable.StopAtBounds
                activeFocusOnTab: true

                delegate: Rectangle {
                    id: row

                    readonly property var record: modelData
                    readonly property string timeText: record.timeText || ""
                    readonly property string targetText: record.targetText || ""
                    readonly property string reasonText: record.reason || ""
                    readonly property string directionText: record.directionText || ""
                    readonly property string flagSource: record.flagResourcePath || ""

                    width: list.width
                    height: 24
                    color: index % 2 === 0 ? "#0a0a0a" : "#101010"
                    activeFocusOnTab: true

                    Accessible.role: Accessible.ListItem
                    Accessible.name: [timeText, targetText, reasonText, directionText].filter(function(part) {
                        return part !== ""
                    }).join(", ")
                    Accessible.onPressAction: page.showDetails(record.detailsText)

                    Rectangle {
                        anchors.fill: parent
                        color: "transparent"
                        border.color: "#e5c738"
                        visible: row.activeFocus
                    }

                    Rectangle {
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: "#1a1a1a"
                    }

                    Row {
                        x: 10
                        width: parent.width - 20
                        height: parent.height
                        spacing: 10

                        Text {
                            width: page.columnWidth(0)
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: row.timeText
                            color: "#e0e0e0"
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        Item {
                            width: page.columnWidth(1)
                            height: parent.height

                            Image {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 12
                                source: row.flagSource
                                visible: row.flagSource !== ""
                                smooth: true

                                Accessible.role: Accessible.Graphic
                                Accessible.name: row.record.countryTooltip || ""
                                Accessible.description: row.record.countryCode || ""
                            }
                        }
                        Text {
                            width: page.columnWidth(2)
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: row.targetText
                            color: "#e0e0e0"
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        Text {
                            width: page.reasonWidth(row.width - 20)
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: row.reasonText
                            color: "#e0e0e0"
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                        Text {
                            width: page.columnWidth(4)
                            height: parent.height
                            verticalAlignment: Text.AlignVCenter
                            text: row.directionText
                            color: "#e0e0e0"
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }
                    }

                    MouseArea {
                        anchors.fill: parent
                        onClicked: page.showDetails(row.record.detailsText)
                    }

                    Keys.onPressed: function(event) {
                        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                            event.accepted = true
                            page.showDetails(row.record.detailsText)
                        }
                    }
                }
            }

            // Beside the list, not in it: a list's own children scroll with its content.
            Item {
                x: list.x + list.width - width
                y: list.y
                width: 4
                height: list.height
                visible: list.visible && list.contentHeight > list.height

                Rectangle {
                    width: parent.width
                    radius: 2
                    color: "#3a3a3a"
                    // From the list's own extents: reading its visible-area group while it lays
                    // out its rows changes that group under the reading binding.
                    readonly property real scrollRange: list.contentHeight - list.height
                    height: Math.max(24, list.contentHeight > 0 ? list.height * Math.min(1, list.height / list.contentHeight)
                                                                : list.height)
                    y: scrollRange > 0 ? Math.max(0, Math.min(1, (list.contentY - list.originY) / scrollRange))
                                         * (list.height - height) : 0
                }
            }

            QVSkyEmptyState {
                x: 10
                y: 56
                width: panel.width - 20
                height: panel.height - y - 10
                text: page.historyEmptyText
                visible: page.rowCount === 0
            }
        }

        Rectangle {
            id: overlay
            anchors.fill: parent
            color: "#b3000000"
            visible: page.detailsVisible

            // Swallows clicks so that nothing behind the details reacts.
            MouseArea {
                anchors.fill: parent
            }

            Rectangle {
                width: 500
                height: 220
                anchors.centerIn: parent
                radius: 8
                color: "#141414"
                border.color: "#2a2a2a"
                border.width: canvas.hairline

                Text {
                    x: 16
                    y: 14
                    width: parent.width - 32
                    text: page.detailsTitle
                    color: "#ffffff"
                    font.pixelSize: 16
                    font.bold: true
                    elide: Text.ElideRight
                }

                Flickable {
                    id: detailsView
                    x: 16
                    y: 44
                    width: parent.width - 32
                    height: 120
                    clip: true
                    contentHeight: detailsText.paintedHeight
                    boundsBehavior: Flickable.StopAtBounds

                    TextEdit {
                        id: detailsText
                        width: detailsView.width
                        text: page.selectedDetailsText
                        textFormat: TextEdit.PlainText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        color: "#e0e0e0"
                        selectionColor: "#e5c738"
                        selectedTextColor: "#0a0a0a"
                        font.pixelSize: 13
                    }
                }

                Row {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    anchors.rightMargin: 16
                    anchors.bottomMargin: 14
                    spacing: 8

                    QVSkyActionButton {
                        id: copyButton

                        property bool copied: false

                        minimumWidth: 112
                        maximumWidth: 150
                        text: copied ? page.detailsCopiedText : page.detailsCopyText
                        onActivated: {
                            page.copyDetailsRequested(page.selectedDetailsText)
                            copied = true
                            copiedTimer.restart()
                        }

                        Timer {
                            id: copiedTimer
                            interval: 1500
                            onTriggered: copyButton.copied = false
                        }
                    }

                    QVSkyActionButton {
                        minimumWidth: 80
                        maximumWidth: 100
                        text: page.detailsCloseText
                        onActivated: page.detailsVisible = false
                    }
                }
            }
        }
    }
}
