// Debian's GNOME opens the Activities overview when a session starts, Ubuntu's starts on the
// desktop. This does what Ubuntu's does: no overview while the session starts up.
const Main = imports.ui.main;

class Extension {
    enable() {
        if (!Main.layoutManager._startingUp)
            return;
        const hadOverview = Main.sessionMode.hasOverview;
        Main.sessionMode.hasOverview = false;
        const id = Main.layoutManager.connect('startup-complete', () => {
            Main.layoutManager.disconnect(id);
            Main.sessionMode.hasOverview = hadOverview;
        });
    }

    disable() {
    }
}

function init() {
    return new Extension();
}
