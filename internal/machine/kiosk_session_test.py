#!/usr/bin/python3
"""The kiosk session's programs. The kiosk browser (assets/kiosk-browser) against a stand-in Firefox and a stand-in
measurement app, on a clock of its own: `sleep` and `date` are stand-ins that move and read a
fake clock, so every wait the browser makes is recorded in fake seconds and none is timed
(`timeout` waits for the app's answer however long it takes). A
stand-in Firefox ends when the fake clock reaches the end its scenario gives it; the stand-in app
answers on port 5000 in the intervals of fake time its scenario gives it. Runs inside
scripts/sandbox (its own network, so port 5000 is the test's); each case is bounded by a real
time limit that only a hung browser reaches.

The fake clock moves only in the stand-in `sleep`, that is only while the browser waits, and
`sleep` returns only once the new time has had its consequences: a Firefox the browser started
has come up and taken its end from the clock before the clock moves on, and a Firefox whose end
has come has ended when `sleep` returns. The app tells its answer from the clock at the moment it
is asked, which the browser is not moving then. So however slowly a loaded machine runs the
processes, the browser sees the same fake times.

The lockdown settings (assets/kiosk-lockdown) against a stand-in gsettings.

    scripts/sandbox python3 internal/machine/kiosk_session_test.py
"""

import ast
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ASSETS = os.path.join(HERE, "assets")
PAGE = "file:///home/customer/kdr-app-waiting.html"
LIMIT = 300  # real seconds a wait may take before the browser counts as hung
TICK = 5  # the browser looks at the app every 5 s: an end or an outage is seen within that

# Moves the fake clock by its argument, then ends the stand-in Firefox whose end has come. Before
# the clock moves, every process the browser started has come up (a Firefox has taken its end
# from the clock); before it returns, the Firefox it ends has ended, so that the browser notices
# the end on this wait, as it would a real one. While the file hold exists, it waits first (and
# says so in the file holding): a browser can be caught in the middle of a wait.
SLEEP = r"""#!/bin/bash
running() { # whether process $1 runs (a zombie waiting for its parent does not)
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
settled() { # whether the browser's other processes are each a Firefox that is up, or ended
  local pid
  for pid in $(ps -o pid= --ppid "$PPID"); do
    ((pid == $$)) || [ -e "$KT/up/$pid" ] || ! running "$pid" || return 1
  done
}
exec 8>>"$KT/clock.lock"
flock 8
while [ -e "$KT/hold" ]; do
  : >"$KT/holding"
  /usr/bin/sleep 0.01
done
until settled; do /usr/bin/sleep 0.01; done
now=$(($(<"$KT/clock") + ${1%%.*}))
echo "$now" >"$KT/clock.new" && mv "$KT/clock.new" "$KT/clock" # readers never see it half written
if [ -s "$KT/firefox.running" ]; then
  read -r pid end how <"$KT/firefox.running"
  if [ "$end" != never ] && ((now >= end)) && running "$pid"; then
    : >"$KT/firefox.running"
    kill "-$how" "$pid"
    while running "$pid"; do /usr/bin/sleep 0.01; done
  fi
fi
"""

DATE = r"""#!/bin/bash
cat "$KT/clock"
"""

# The browser's 10 s limit on an answer is real time, which a loaded machine could exceed: here
# the answer is waited for however long it takes.
TIMEOUT = r"""#!/bin/sh
shift
exec "$@"
"""

LOGGER = r"""#!/bin/bash
# logger -t TAG -p FACILITY.PRIORITY -- MESSAGE
while [ "$1" != -- ]; do
  case $1 in -t) tag=$2 ;; -p) prio=${2#*.} ;; esac
  shift 2
done
echo "$(<"$KT/clock") $tag $prio: $2" >>"$KT/journal"
"""

# The shell's D-Bus interface as far as the browser asks it: whether the overview is open (the
# file overview says "open"), and closing it; every call is recorded with the fake time.
GDBUS = r"""#!/bin/bash
echo "$(<"$KT/clock") ${8##*.} ${*:9}" >>"$KT/gdbus.log"
case $8 in
  *.Get) [ "$(cat "$KT/overview" 2>/dev/null)" = open ] && echo "(<true>,)" || echo "(<false>,)" ;;
  *.Set) echo closed >"$KT/overview" && echo "()" ;;
esac
"""

# Records its start (fake time, arguments, environment, descriptors), takes the next run of its
# scenario ("SECONDS HOW", HOW a signal name, or "exit-N" for an exit status), and waits.
FIREFOX = r"""#!/usr/bin/python3
import os, signal, sys
kt = os.environ["KT"]
with open(f"{kt}/clock") as f:
    now = int(f.read())
with open(f"{kt}/runs") as f:
    runs = f.read().split("\n")
n = sum(1 for _ in open(f"{kt}/starts")) if os.path.exists(f"{kt}/starts") else 0
seconds, how = (runs[n].split() + ["never", "-"])[:2] if n < len(runs) and runs[n] else ("never", "-")
profile = sys.argv[sys.argv.index("--profile") + 1]
with open(f"{kt}/starts", "a") as f:
    f.write(repr({"at": now, "args": sys.argv[1:], "crashreporter": os.environ.get("MOZ_CRASHREPORTER_DISABLE"),
                  "fd9": os.path.exists("/proc/self/fd/9"),
                  "prefs": open(f"{profile}/user.js").read(), "chrome": open(f"{profile}/chrome/userChrome.css").read(),
                  "pid": os.getpid()}) + "\n")
code = 0
if how.startswith("exit-"):
    code = int(how[5:])
    how = "USR1"
signal.signal(signal.SIGUSR1, lambda *_: sys.exit(code))
with open(f"{kt}/firefox.running", "w") as f:
    f.write(f"{os.getpid()} {'never' if seconds == 'never' else now + int(seconds)} {how}\n")
open(f"{kt}/up/{os.getpid()}", "w").close()  # the clock may move on
while True:
    signal.pause()
"""


# The measurement app on port 5000: answers in the intervals of fake time given as arguments
# ("FROM-TO" …), and closes the connection unanswered otherwise. It reads the whole request
# first, as an HTTP server does (the browser writes it a line at a time): a connection closed
# with a request line unread is reset, and the reset can throw the answer away unread.
APP = r"""#!/usr/bin/python3
import socket, sys
kt, up = sys.argv[1], [tuple(map(int, a.split("-"))) for a in sys.argv[2:]]
sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
sock.bind(("::", 5000))
sock.listen(16)
open(f"{kt}/app.ready", "w").close()
while True:
    conn, _ = sock.accept()
    with conn:
        request = b""
        while b"\r\n\r\n" not in request:
            data = conn.recv(4096)
            if not data:
                break
            request += data
        with open(f"{kt}/clock") as f:
            t = int(f.read())
        if any(a <= t < b for a, b in up):
            conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
"""


def alive(pid):
    """Whether process `pid` runs (a zombie waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while /proc was read
        return False


def clock(kt):
    with open(os.path.join(kt, "clock")) as f:
        return int(f.read())


class KioskBrowser(unittest.TestCase):
    T0 = 1000  # the fake clock at the start

    def setUp(self):
        self.kt = tempfile.mkdtemp(prefix="kdr-kiosk-browser-")
        self.addCleanup(shutil.rmtree, self.kt, True)
        self.home = os.path.join(self.kt, "home")
        lib = os.path.join(self.kt, "lib")
        bin_ = os.path.join(self.kt, "bin")
        for d in (self.home, lib, bin_, os.path.join(self.kt, "up")):
            os.mkdir(d)
        shutil.copy(os.path.join(ASSETS, "kiosk-browser"), lib)
        shutil.copy(os.path.join(ASSETS, "kiosk-user.js"), os.path.join(lib, "user.js"))
        shutil.copy(os.path.join(ASSETS, "kiosk-userChrome.css"), os.path.join(lib, "userChrome.css"))
        self.program = os.path.join(lib, "kiosk-browser")
        os.chmod(self.program, 0o755)
        for name, text in (("sleep", SLEEP), ("date", DATE), ("timeout", TIMEOUT), ("logger", LOGGER),
                           ("firefox", FIREFOX), ("gdbus", GDBUS)):
            with open(os.path.join(bin_, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_, name), 0o755)
        with open(os.path.join(self.kt, "clock"), "w") as f:
            f.write(f"{self.T0}\n")
        self.env = dict(os.environ, KT=self.kt, HOME=self.home, PATH=f"{bin_}:/usr/bin:/bin")
        self.procs = []
        self.addCleanup(self.stop_all)
        self.app = None

    def stop_all(self):
        for p in self.procs:  # each browser with all it started
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        for start in self.starts():  # stand-ins a killed browser left
            if alive(start["pid"]):
                try:
                    os.kill(start["pid"], signal.SIGKILL)
                except ProcessLookupError:  # ended meanwhile
                    pass
        if self.app:
            self.app.kill()
            self.app.wait()

    def scenario(self, runs, app_up=()):
        with open(os.path.join(self.kt, "runs"), "w") as f:
            f.write("\n".join(runs) + "\n")
        if app_up:
            self.app = subprocess.Popen([sys.executable, "-c", APP, self.kt]
                                        + [f"{self.T0 + a}-{self.T0 + b}" for a, b in app_up])
            self.until("the app's start", lambda: os.path.exists(os.path.join(self.kt, "app.ready")))

    def browse(self):
        p = subprocess.Popen([self.program, PAGE], env=self.env, stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(p)
        return p

    def lines(self, name):
        """The whole lines of file `name`: a line still being written is not one yet."""
        path = os.path.join(self.kt, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split("\n")[:-1]

    def journal(self):
        return self.lines("journal")

    def starts(self):
        return [eval(line) for line in self.lines("starts")]  # noqa: S307 (written by the stand-in above)

    def until(self, what, done):
        deadline = time.monotonic() + LIMIT
        while not done():
            if time.monotonic() > deadline:
                self.fail(f"{what}: not within {LIMIT} s; journal:\n" + "\n".join(self.journal()))
            time.sleep(0.05)

    def end(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=LIMIT), 0)

    def fake(self, line):
        """A journal line with its fake time made relative to the start."""
        t, rest = line.split(" ", 1)
        return f"{int(t) - self.T0} {rest}"

    def test_restarts_on_the_page_with_the_reason(self):
        self.scenario(["30 KILL", "30 SEGV", "30 exit-0", "never"])
        p = self.browse()
        self.until("four starts", lambda: len(self.starts()) == 4)
        self.end(p)
        journal = [self.fake(line) for line in self.journal()]
        self.assertEqual(journal[0], "0 kdr-kiosk info: starting Firefox on the waiting page")
        ends = journal[1:]
        self.assertEqual(len(ends), 3, journal)
        for line, reason in zip(ends, ("killed by signal 9 (SIGKILL)", "killed by signal 11 (SIGSEGV)",
                                       "exit status 0")):
            m = re.fullmatch(r"\d+ kdr-kiosk warning: Firefox ended after (\d+) s: (.*); it starts again in 1 s", line)
            self.assertTrue(m, line)
            self.assertEqual(m.group(2), reason)
            # Measured from the browser's start of Firefox to its end: the 30 s it ran.
            self.assertEqual(int(m.group(1)), 30, line)
        starts = self.starts()
        for s in starts:
            self.assertEqual(s["args"], ["--kiosk", "--profile", self.home + "/kdr-kiosk-profile", PAGE])
            self.assertEqual(s["crashreporter"], "1")  # no crash reporter window
            self.assertFalse(s["fd9"], "Firefox holds the browser's lock")
            with open(os.path.join(ASSETS, "kiosk-user.js")) as f:
                self.assertEqual(s["prefs"], f.read())
            with open(os.path.join(ASSETS, "kiosk-userChrome.css")) as f:
                self.assertEqual(s["chrome"], f.read())
        self.assertEqual(os.stat(self.home + "/kdr-kiosk-profile").st_mode & 0o777, 0o700)

    def test_failing_starts_back_off_and_never_give_up(self):
        self.scenario(["2 exit-1"] * 8 + ["70 KILL", "2 exit-1", "never"])
        p = self.browse()
        self.until("eleven starts", lambda: len(self.starts()) == 11)
        self.end(p)
        ends = self.journal()[1:]
        delays = [int(re.search(r"it starts again in (\d+) s$", line).group(1)) for line in ends]
        self.assertEqual(delays, [1, 1, 10, 10, 10, 10, 10, 10, 1, 1], self.journal())
        self.assertTrue(all("exit status 1" in line for line in ends[:8]))
        self.assertRegex(ends[2], r"it ended three times within a minute, so it starts again in 10 s$")
        # Never faster than one start every 10 s once three ended within a minute: each start
        # follows its end's line by the delay the line names.
        at = [int(line.split()[0]) + delay for line, delay in zip(ends, delays)]
        self.assertTrue(all(b - a >= 10 for a, b in zip(at[2:8], at[3:9])), at)

    def test_the_apps_outage_brings_the_waiting_page_back(self):
        # Up from 10 s to 50 s: the page moved on to it; down for good at 50 s: the page comes
        # back 30 s later. Up again from 100 s to 110 s: back once more at 140 s.
        self.scenario(["never"] * 3, app_up=[(10, 50), (100, 110)])
        p = self.browse()
        self.until("three starts", lambda: len(self.starts()) == 3)
        self.end(p)
        outages = [self.fake(line) for line in self.journal() if "has not answered" in line]
        self.assertEqual(len(outages), 2, self.journal())
        for line, down in zip(outages, (50, 110)):
            t = int(line.split()[0])
            self.assertTrue(down + 30 <= t <= down + 30 + TICK, line)
            self.assertTrue(line.endswith("kdr-kiosk warning: the measurement app at http://localhost:5000/ has "
                                          "not answered for 30 s; Firefox starts again on the waiting page"), line)
        self.assertFalse([line for line in self.journal() if "Firefox ended" in line])

    def stays_on_one_firefox(self):
        p = self.browse()
        self.until("100 s of looking", lambda: clock(self.kt) >= self.T0 + 100)
        self.end(p)
        self.assertEqual(len(self.starts()), 1, self.journal())
        self.assertEqual(len(self.journal()), 1, self.journal())

    def test_the_waiting_page_stays_while_the_app_never_answers(self):
        self.scenario(["never"])  # nothing listens on the port
        self.stays_on_one_firefox()

    def test_an_outage_shorter_than_30_s_changes_nothing(self):
        self.scenario(["never"], app_up=[(10, 40), (60, 1000)])
        self.stays_on_one_firefox()

    def test_the_overview_does_not_stay_open(self):
        # Open when the session starts (a tap on the top bar before Firefox was up), and again later.
        self.scenario(["never"])
        overview = os.path.join(self.kt, "overview")
        with open(overview, "w") as f:
            f.write("open\n")
        p = self.browse()
        self.until("the overview closed", lambda: self.lines("overview") == ["closed"])
        self.until("a while of looking", lambda: clock(self.kt) >= self.T0 + 30)
        with open(overview, "w") as f:
            f.write("open\n")
        opened = clock(self.kt)
        self.until("the overview closed again", lambda: self.lines("overview") == ["closed"])
        self.end(p)
        closed = [self.fake(line) for line in self.journal() if "overview" in line]
        self.assertEqual(len(closed), 2, self.journal())
        self.assertTrue(all(line.endswith("kdr-kiosk info: the overview was open over the kiosk; closed it")
                            for line in closed), closed)
        # Within a look of its opening; and only an open overview is closed.
        self.assertLessEqual(int(closed[1].split()[0]) + self.T0 - opened, TICK)
        calls = [line.split(" ", 1)[1] for line in self.lines("gdbus.log")]
        self.assertEqual(calls.count("Set org.gnome.Shell OverviewActive <false>"), 2, calls)
        self.assertEqual(set(calls), {"Get org.gnome.Shell OverviewActive", "Set org.gnome.Shell OverviewActive <false>"})
        self.assertEqual(len(self.starts()), 1)

    def test_one_browser_a_session_and_no_stray_firefox(self):
        self.scenario(["never", "never"])
        first = self.browse()
        self.until("the first start", lambda: len(self.starts()) == 1)
        second = self.browse()
        self.assertEqual(second.wait(timeout=LIMIT), 0)
        self.assertIn("the kiosk browser runs already in this session", self.journal()[-1])
        # A browser killed outright in the middle of a wait leaves its Firefox and the wait; the
        # next one takes over all the same, and ends that Firefox before starting its own.
        open(os.path.join(self.kt, "hold"), "w").close()
        self.until("a wait of the first browser", lambda: os.path.exists(os.path.join(self.kt, "holding")))
        first.kill()
        first.wait()
        stray = self.starts()[0]["pid"]
        third = self.browse()
        # Its start may follow the word at once: a stray already gone needs no wait.
        self.until("the third browser's first word", lambda: len(self.journal()) >= 3)
        self.assertRegex(self.journal()[2], rf"a Firefox on the kiosk profile was running already \(pid {stray}\); ending it$")
        os.remove(os.path.join(self.kt, "hold"))
        self.until("the second start", lambda: len(self.starts()) == 2)
        self.assertEqual(len(self.journal()), 4, self.journal())
        self.assertFalse(alive(stray))
        # Ended with the session: Firefox ends with it, and nothing starts again.
        self.end(third)
        pid = self.starts()[1]["pid"]
        self.until("Firefox's end", lambda: not alive(pid))
        self.assertEqual(len(self.starts()), 2)


# A desktop's gsettings: every schema has every key the lockdown names (any word of it will do)
# but those named in MISSING ("SCHEMA:KEY", or "SCHEMA" for a whole schema); a key it is asked to
# set is recorded.
GSETTINGS = r"""#!/bin/bash
case $1 in
  list-keys)
    for gone in $MISSING; do [ "$gone" = "$2" ] && { echo "No such schema “$2”" >&2; exit 1; }; done
    for key in $(tr -cs 'a-z0-9-' '\n' <"$LOCKDOWN" | sort -u); do
      for gone in $MISSING; do [ "$gone" = "$2:$key" ] && continue 2; done
      echo "$key"
    done ;;
  set) printf '%s\n' "$*" >>"$KT/gsettings.log" ;;
  *) exit 1 ;;
esac
"""

# dconf's tool: what `dconf load /` is given, one file a load.
DCONF = r"""#!/bin/bash
[ "$*" = "load /" ] || exit 1
n=$(ls "$KT" | grep -c '^load-')
cat >"$KT/load-$n"
"""
# A desktop without it (and this machine's own must not be reached).
NO_DCONF = "#!/bin/sh\nexit 127\n"


class KioskLockdown(unittest.TestCase):
    def run_lockdown(self, missing="", dconf=True):
        """The settings the lockdown made, {(schema, key): GVariant text}, how many changes it took,
        and the journal."""
        kt = tempfile.mkdtemp(prefix="kdr-kiosk-lockdown-")
        self.addCleanup(shutil.rmtree, kt, True)
        tools = {"gsettings": GSETTINGS, "logger": LOGGER, "dconf": DCONF if dconf else NO_DCONF}
        for name, text in tools.items():
            with open(os.path.join(kt, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(kt, name), 0o755)
        with open(os.path.join(kt, "clock"), "w") as f:
            f.write("0\n")
        lockdown = os.path.join(ASSETS, "kiosk-lockdown")
        r = subprocess.run(["/bin/sh", lockdown], timeout=LIMIT,
                           env=dict(os.environ, KT=kt, MISSING=missing, LOCKDOWN=lockdown, PATH=f"{kt}:/usr/bin:/bin"))
        self.assertEqual(r.returncode, 0)
        settings, changes = {}, 0
        for name in sorted(os.listdir(kt)):
            if not name.startswith("load-"):
                continue
            changes += 1
            group = None
            with open(os.path.join(kt, name)) as f:
                for line in f.read().splitlines():
                    if line.startswith("["):
                        group = line.strip("[]").replace("/", ".")
                    elif line:
                        key, value = line.split("=", 1)
                        settings[(group, key)] = value
        if os.path.exists(os.path.join(kt, "gsettings.log")):
            with open(os.path.join(kt, "gsettings.log")) as f:
                for line in f:
                    verb, schema, key, value = line.rstrip("\n").split(" ", 3)
                    self.assertEqual(verb, "set")
                    settings[(schema, key)] = value
                    changes += 1
        journal = []
        if os.path.exists(os.path.join(kt, "journal")):
            with open(os.path.join(kt, "journal")) as f:
                journal = [line.rstrip("\n") for line in f]
        return settings, changes, journal

    def test_what_keeps_the_page_uncovered_and_the_customer_on_it(self):
        # With dconf's tool all of it is one change; without it, one change a key, the same settings.
        with_dconf, changes, journal = self.run_lockdown()
        self.assertEqual((changes, journal), (1, []))
        without, changes, journal = self.run_lockdown(dconf=False)
        self.assertEqual((changes, journal), (len(with_dconf), []))
        self.assertEqual(without, with_dconf)
        settings = with_dconf
        wm = "org.gnome.desktop.wm.keybindings"
        for key, want in {
            ("org.gnome.desktop.notifications", "show-banners"): "false",
            ("org.gnome.mutter", "overlay-key"): "''",
            ("org.gnome.desktop.lockdown", "disable-command-line"): "true",
            ("org.gnome.desktop.input-sources", "xkb-options"): "['srvrkeys:none']",
            (wm, "panel-run-dialog"): "@as []",
            (wm, "switch-applications"): "@as []",
            (wm, "close"): "@as []",
            ("org.gnome.shell.keybindings", "toggle-overview"): "@as []",
            ("org.gnome.settings-daemon.plugins.media-keys", "terminal"): "@as []",
            ("org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings"): "@as []",
        }.items():
            self.assertEqual(settings.get(key), want, key)
        # Firefox's keys go to the window manager; the ones a page needs do not.
        taken = ast.literal_eval(settings[(wm, "raise")])
        for combo in ("<Control>t", "<Control>n", "<Control>w", "<Control>q", "<Control>l", "F6", "<Alt>d"):
            self.assertIn(combo, taken)
        for combo in ("<Control>c", "<Control>v", "<Control>x", "<Control>a", "<Control>z", "<Control>r",
                      "F5", "Escape", "Tab"):
            self.assertNotIn(combo, taken)

    def test_a_setting_this_desktop_lacks_is_skipped_and_said(self):
        for dconf in (True, False):
            with self.subTest(dconf=dconf):
                settings, _, journal = self.run_lockdown(
                    missing="org.gnome.shell.keybindings:toggle-quick-settings org.gnome.shell.extensions.dash-to-dock",
                    dconf=dconf)
                self.assertEqual(journal, [
                    "0 kdr-kiosk info: this desktop has no setting org.gnome.shell.keybindings toggle-quick-settings; "
                    "skipped",
                    "0 kdr-kiosk info: this desktop has no setting org.gnome.shell.extensions.dash-to-dock hot-keys; "
                    "skipped"])
                self.assertNotIn(("org.gnome.shell.keybindings", "toggle-quick-settings"), settings)
                self.assertEqual(settings[("org.gnome.shell.keybindings", "toggle-overview")], "@as []")


if __name__ == "__main__":
    if os.environ.get("KDR_SANDBOX") != "1":
        sys.exit("refusing to run outside scripts/sandbox: the test listens on port 5000")
    unittest.main()
