import QtQuick 2.15

// An on/off switch that shows `checked` and only reports activation: its owner decides the state.
Rectangle {
    id: toggle

    signal activated()

    property bool checked: false
    property string accessibleName: ""
    property color accentColor: "#e5c738"
    property color shellBackground: "#0a0a0a"
    property int sliderMargin: 3
    // Hover stops at the switch: the item around it reads this to light up with it.
    readonly property alias hovered: hover.hovered

    width: 50
    height: 26
    radius: height / 2
    color: checked ? accentColor : shellBackground
    border.width: 1
    border.color: activeFocus ? accentColor : (hover.hovered ? "#3a3a3a" : "#2a2a2a")
    opacity: enabled ? 1.0 : 0.45
    activeFocusOnTab: true

    Accessible.role: Accessible.CheckBox
    Accessible.name: accessibleName
    Accessible.checkable: true
    Accessible.checked: checked
    Accessible.onPressAction: toggle.activated()
    Accessible.onToggleAction: toggle.activated()

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "#000000"
        opacity: 0.08
    }

    Rectangle {
        id: knob
        width: toggle.height - 6
        height: width
        radius: width / 2
        y: (toggle.height - height) / 2
        x: toggle.checked ? toggle.width - width - toggle.sliderMargin : toggle.sliderMargin
        color: toggle.checked ? "#373737" : "#f5f5f5"

        Behavior on x {
            NumberAnimation {
                duration: 180
                easing.type: Easing.OutCubic
            }
        }
    }

    HoverHandler {
        id: hover
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: toggle.activated()
    }

    Keys.onPressed: function(event) {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            event.accepted = true
            toggle.activated()
        }
    }
}
