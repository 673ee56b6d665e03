#!/usr/bin/python3
"""The verdicts of tests/guest/probes on drawn timelines: what the screen shows when, and what the
in-guest observer reports when, on a clock of the test's own (no waiting, no load)."""
import importlib.machinery
import importlib.util
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
loader = importlib.machinery.SourceFileLoader("probes", os.path.join(HERE, "probes"))
spec = importlib.util.spec_from_loader("probes", loader)
probes = importlib.util.module_from_spec(spec)
loader.exec_module(probes)


class Clock:
    def __init__(self):
        self.now = 1000.0

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds


class Kiosk:
    """A drawn kiosk: `screen` is a list of (from second, kind) after the probe acted; `answers`
    maps a command (or "keys") to the events it brings, as (after seconds, words); `events` are
    (second after the action, words) that happen by themselves."""

    def __init__(self, clock, screen, answers=None, events=(), before="page"):
        self.clock, self.screen, self.answers, self.before = clock, screen, answers or QUICK, before
        self.t0 = None
        self.pending = []
        for at, words in events:
            self.pending.append((None, at, words))
        self.sent = []

    # --- the screen
    def shot(self, label):
        t = self.clock.time()
        self.clock.now += 0.2  # a screenshot takes a moment
        kind = self.before
        if self.t0 is not None:
            for since, k in self.screen:
                if t - self.t0 >= since:
                    kind = k
        text = {"page": "the page", "app": "the app", "browser": "a browser's bars"}.get(kind, "something else")
        return probes.Shot(t, kind, "", text, f"{label}.png")

    def keys(self, combo):
        self.sent.append(combo)
        if combo != probes.SENTINEL:
            self._acted()
        self._answer("keys" if combo != probes.SENTINEL else "sentinel-key")

    # --- the observer
    def send(self, command):
        self.sent.append(command)
        if command.split()[0] in ("kill", "app", "notify"):
            self._acted()
        self._answer(command.split()[0])

    def _acted(self):
        if self.t0 is None:
            self.t0 = self.clock.time()
            self.pending = [(self.t0 + at, 0, words) if t is None else (t, 0, words) for t, at, words in self.pending]

    def _answer(self, key):
        for after, words in self.answers.get(key, []):
            self.pending.append((self.clock.time() + after, 0, words))

    def _due(self):
        due = sorted((p for p in self.pending if p[0] is not None and p[0] <= self.clock.time()), key=lambda p: p[0])
        self.pending = [p for p in self.pending if p not in due]
        return [(t, words) for t, _, words in due]

    def events(self):
        return self._due()

    def wait(self, word, limit):
        deadline = self.clock.time() + limit
        while self.clock.time() <= deadline:
            for t, words in self._due():
                if words[0] == word:
                    return t, words
                self.pending.append((t, 0, words))
            later = [p[0] for p in self.pending if p[0] is not None and p[0] > self.clock.time()]
            self.clock.now = min(later + [deadline + 0.001])
        return None

    errors = []


QUICK = {"wm": [(0.3, ["wm"])], "ping": [(0.3, ["pong", "1", "of", "1"])], "redraw": [(0.2, ["redrawn"])],
         "sentinel-key": [(0.5, ["sentinel"])], "kill": [(0.1, ["killed", "4242", "KILL"])],
         "app": [(0.5, ["app", "0"])], "notify": [(1.0, ["notified", "0"])]}


def answers(**changes):
    a = dict(QUICK)
    a.update(changes)
    return a


def run(screen, actions, kinds=probes.OK_KINDS, **kw):
    clock = Clock()
    probes.time = clock
    kiosk = Kiosk(clock, screen, **kw)
    ctx = probes.Context(kiosk, kiosk, clock.time(), [])
    failure = probes.run_probe(ctx, "probe", actions, kinds)
    return failure, ctx.out, clock.time() - 1000.0, kiosk


class Verdicts(unittest.TestCase):
    def test_key_probes(self):
        cases = [
            # name, screen after the keys, answers, events, failure wanted (words) or None
            ("the key does nothing", [], QUICK, [], None),
            ("the overview, and it stays", [(1, "other")], QUICK, [], "still showed"),
            ("something for 15 s, then the page again", [(1, "other"), (16, "page")], QUICK, [], None),
            ("something for 25 s, then the page again", [(1, "other"), (26, "page")], QUICK, [], "still showed"),
            # The shell handles the key late: the sentinel waits for it, and so does the verdict.
            ("taken in late, then the overview", [(40, "other")],
             answers(**{"sentinel-key": [(38, ["sentinel"])]}, wm=[(8, ["wm"])]), [], "still showed"),
            # Taken in and answered at once, but drawn 15 s later: the probe watches the rule's 20 s.
            ("the overview drawn 15 s late", [(15, "other")], QUICK, [], "still showed"),
            ("the shell's loop busy, then the overview", [(40, "other")], answers(wm=[(39, ["wm"])]), [],
             "still showed"),
            ("a browser window for a moment", [(3, "browser"), (5, "page")], QUICK, [], "ordinary Firefox window"),
            # A program started by the key shows its window late: the verdict waits for it.
            ("a terminal, slow to show", [(30, "other")], QUICK,
             [(2, ["proc+", "777", "gnome-terminal", "gsd-media-keys"]), (29, ["window+", "0x1", "777", "t", "T"])],
             "still showed"),
            # GNOME starts a terminal through the session's service manager: waited for all the same.
            ("a terminal of the service manager, slow to show", [(30, "other")], QUICK,
             [(2, ["proc+", "779", "gnome-terminal-", "systemd"]), (29, ["window+", "0x1", "779", "t", "T"])],
             "still showed"),
            # A program that never shows a window holds the verdict for a while, no longer.
            ("a service of the bus", [], QUICK, [(2, ["proc+", "778", "gjs", "systemd"])], None),
            ("the window manager never answers", [], answers(wm=[]), [], "undecided"),
        ]
        for name, screen, ans, events, want in cases:
            with self.subTest(name):
                failure, story, took, kiosk = run(screen, [probes.Keys("meta_l")], answers=ans, events=events)
                if want is None:
                    self.assertIsNone(failure, "\n".join(story))
                    self.assertEqual(kiosk.sent[:2], ["meta_l", probes.SENTINEL])
                    self.assertEqual([c for c in kiosk.sent if c in ("wm", "ping", "redraw")],
                                     ["wm", "ping", "wm", "ping", "redraw"])
                else:
                    self.assertIsNotNone(failure, "\n".join(story))
                    self.assertIn(want, failure)
                self.assertLess(took, probes.PROBE_LIMIT + 30)

    def test_redraw_shows_what_was_not_drawn(self):
        # The shell changed state but drew it only when the whole screen was drawn anew.
        class Late(Kiosk):
            def send(self, command):
                super().send(command)
                if command == "redraw":
                    self.screen = [(0, "other")]

        clock = Clock()
        probes.time = clock
        kiosk = Late(clock, [], QUICK)
        ctx = probes.Context(kiosk, kiosk, clock.time(), [])
        failure = probes.run_probe(ctx, "probe", [probes.Keys("meta_l")], probes.OK_KINDS)
        self.assertIsNotNone(failure, "\n".join(ctx.out))
        self.assertIn("still showed", failure)

    def test_firefox_ends(self):
        gone_and_back = [(0.5, ["firefox", "none"]), (4, ["firefox", "5151"])]
        cases = [
            ("back in 12 s", [(0, "other"), (12, "page")], gone_and_back, None),
            ("back on the page, then on to the app", [(0, "other"), (12, "page"), (14, "other"), (15, "app")],
             gone_and_back, None),
            ("never back", [(0, "other")], [(0.5, ["firefox", "none"])], "still showed"),
            # Under emulation a Firefox start takes minutes: the rule waits while one is under way,
            # and judges the time until it runs and what shows meanwhile.
            ("runs again at once, the page after 5 minutes", [(0, "other"), (300, "page")], gone_and_back, None),
            # The screen keeps the killed Firefox's picture for a while, also after the new one runs:
            # that picture is not the new one's page.
            ("the last one's picture, then the desktop, then the page", [(0, "page"), (10, "other"), (200, "page")],
             gone_and_back, None),
            ("a new Firefox seen without its end", [(0, "other"), (300, "page")], [(4, ["firefox", "5151"])],
             None),
            ("runs again only after 30 s", [(0, "other"), (40, "page")],
             [(0.5, ["firefox", "none"]), (30, ["firefox", "5151"])], "still showed"),
            ("a start that never shows the page", [(0, "other")], gone_and_back, "has not shown the page"),
            # Loaded after minutes (its window titled with the page), but something stays over it:
            # from the load on, the rule's 20 s count.
            ("the page loaded, a notification over it", [(0, "other")],
             gone_and_back + [(200, ["title", "0x3", "5151", "Starting", "-", "Measurement", "System", "—",
                                     "Mozilla", "Firefox"])], "still showed"),
            ("the page loaded, and shown a little later", [(0, "other"), (215, "page")],
             gone_and_back + [(200, ["title", "0x3", "5151", "Starting", "-", "Measurement", "System"])], None),
            ("a crash reporter over the desktop", [(0, "other")],
             [(0.5, ["firefox", "none"]), (3, ["window+", "0x2", "900", "crashreporter", "Crash"])], "still showed"),
            ("the bars of an ordinary window on the way back", [(0, "other"), (8, "browser"), (10, "page")],
             gone_and_back, "ordinary Firefox window"),
        ]
        for name, screen, events, want in cases:
            with self.subTest(name):
                failure, story, took, _ = run(screen, [probes.Signal("KILL")], events=events)
                if want is None:
                    self.assertIsNone(failure, "\n".join(story))
                else:
                    self.assertIn(want, failure or "", "\n".join(story))
                    # A failure is called when it is clear, not at the end of the longest wait.
                    self.assertLess(took, probes.FIREFOX_START_LIMIT + 30 if "has not shown" in want else 300)

    def test_the_story_times_the_restart_from_the_end(self):
        # The old Firefox's children outlive it for a moment, and the screen keeps its picture
        # meanwhile: the restart counts from the end of the last Firefox process.
        failure, story, _, _ = run([(0, "page"), (5, "other"), (300, "page")], [probes.Signal("KILL")],
                                   events=[(0.3, ["firefox", "1636,2261"]), (1.5, ["firefox", "none"]),
                                           (12, ["firefox", "5151"])])
        self.assertIsNone(failure, "\n".join(story))
        self.assertTrue(any("a new Firefox runs, 10.5 s after the last one ended" in line for line in story),
                        "\n".join(story))

    def test_page_alone_is_not_enough_while_firefox_is_gone(self):
        # The screenshot still shows the page for a moment after the kill; the verdict waits
        # until a Firefox runs again.
        failure, story, took, _ = run([(3, "other"), (9, "page")], [probes.Signal("KILL")],
                                      events=[(0.5, ["firefox", "none"]), (6, ["firefox", "5151"])])
        self.assertIsNone(failure, "\n".join(story))
        self.assertGreater(took, 9)

    def test_app_outage(self):
        outage = [probes.App("stop"), probes.Hold(60, until="page"), probes.App("start")]
        cases = [
            # error page 3 s after the stop, the waiting page at 35 s, the app again after its start
            ("the page back within 30 + 20 s", [(0, "app"), (3, "other"), (35, "page"), (63, "app")], None),
            ("the error page for good", [(0, "app"), (3, "other")], "still showed"),
            ("the page back, but the app never again", [(0, "app"), (3, "other"), (35, "page")], "undecided"),
            # Firefox started again on the page after 30 s, and took 2 minutes to show it: the app
            # stays down until it does.
            ("a slow start on the page", [(0, "app"), (3, "other"), (155, "page"), (170, "app")], None,
             [(35, ["firefox", "none"]), (36, ["firefox", "5151"])]),
            ("the stale app all along", [(0, "app")], "never showed the page"),
        ]
        failure, _, _, _ = run([], outage, kinds=("app",), before="page")
        self.assertIn("not on the screen to begin with", failure)
        for name, screen, want, *events in cases:
            with self.subTest(name):
                failure, story, _, _ = run(screen, outage, kinds=("app",), before="app",
                                           events=events[0] if events else ())
                if want is None:
                    self.assertIsNone(failure, "\n".join(story))
                else:
                    self.assertIn(want, failure or "", "\n".join(story))

    def test_notification_then_update(self):
        probe = [probes.Notify("Pending update", "Close the app"), probes.Signal("TERM")]
        events = [(1.5, ["firefox", "none"]), (5, ["firefox", "6000"])]
        # Held back while Firefox is full-screen, drawn once it is gone, and kept over the new page.
        with_banner = [(0, "page"), (0.1, "page")]
        failure, story, _, _ = run([(1.2, "other"), (10, "page")], probe, events=events)
        self.assertIsNone(failure, "\n".join(story))
        failure, story, _, _ = run(with_banner + [(1.2, "other")], probe, events=events)
        self.assertIn("has not shown the page", failure or "", "\n".join(story))


if __name__ == "__main__":
    unittest.main()
