#!/usr/bin/python3
"""End-to-end scenarios: the real installer on a simulated fresh machine.

Each scenario starts a fresh simulated Ubuntu 24.04 desktop (scripts/sandbox prepared by
scripts/e2e/machine-setup), runs kdr-install one or more times against the simulated backend
that listens inside the sandbox, and checks after every run what the operator saw and what
the machine became: the transcript, the final error, every file the installer writes (bytes,
mode, owner), the accounts, the commands given to the stand-ins for apt, systemd and the
remote-access programs, and what the backend was asked. In every run no secret may reach the
terminal and no temporary file may stay behind; the host's own accounts and files must be
unchanged afterwards.

    tests/e2e/scenarios.py --list
    tests/e2e/scenarios.py [NAME...]      all scenarios when none is named

Needs root (for scripts/sandbox) and the end-to-end build (scripts/e2e/build), in build/e2e or
in the directory KDR_E2E_BUILD names. What each run left is kept below <that build>/out/<scenario>/.
With KDR_E2E_ARCH=arm64 the installer is the arm64 build (default build/e2e-arm64), run under
the emulator, and the machine downloads the arm64 packages.
"""

import base64
import dataclasses
import difflib
import fcntl
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "e2e"))
import machine  # noqa: E402



@dataclasses.dataclass(frozen=True)
class Target:
    """The architecture the installer was built for, and the names it uses for it."""
    dpkg: str           # printed by the installer, and the agent package's file name
    m2: str             # sent to the backend
    rustdesk_deb: str   # the RustDesk package it downloads

    @property
    def agent_deb(self):
        return f"kdr-agent_1.4.2_{self.dpkg}.deb"


AMD64 = Target("amd64", "amd64", "rustdesk-1.4.8-x86_64.deb")
TARGET = {"amd64": AMD64, "arm64": Target("arm64", "aarch64", "rustdesk-1.4.8-aarch64.deb")}[
    os.environ.get("KDR_E2E_ARCH") or "amd64"]
BUILD = os.environ.get("KDR_E2E_BUILD") or os.path.join(ROOT, "build", "e2e" if TARGET == AMD64 else "e2e-arm64")
FIXTURES = os.path.join(BUILD, "fixtures")
OUT = os.path.join(BUILD, "out")
GOLDEN = os.path.join(ROOT, "tests", "e2e", "golden")
ASSETS = os.path.join(ROOT, "internal", "machine", "assets")

HOSTNAME = "operator-desktop"  # the fresh machine's own name
MACHINE_ID = "5f3c2a9e8d7b4c1a9e0f6b2d4c8a1e37"
PASSWORD = "e2e-Korvane-pw-91"
SECOND_PASSWORD = "e2e-Korvane-pw-second"
KIOSK_PASSWORD = "brisk-harbour"

# What the simulated backend hands out. The values are distinctive so that a leak is found,
# and two carry characters that the files must escape.
BACKEND = {
    "pin": "482913",
    "approve-after": "1",
    "credential": "e2e-bearer-7Hq2Zk",
    "machine-record-id": "rec-<42>&co",
    "local-user-password": PASSWORD,
    "influx-token": 'e2e-influx-"tok"\\9',
    "influx-url": "https://influx.e2e.invalid:8086",
    "influx-org": "kdr-e2e",
    "influx-bucket": "machines-e2e",
    "mesh-server-url": "wss://mesh.e2e.invalid/agent.ashx",
    "mesh-id": "e2e-mesh-id-55",
    "machine-name": "kiosk-e2e-01",
}
REENROL_ADMIN = ("/admin/config?credential=e2e-bearer-second-K3&local-user-password=" + SECOND_PASSWORD
                 + "&influx-token=e2e-influx-second")
SECRETS = [BACKEND["credential"], PASSWORD, BACKEND["influx-token"], BACKEND["mesh-id"], KIOSK_PASSWORD,
           "e2e-bearer-second-K3", SECOND_PASSWORD, "e2e-influx-second"]

CRED = "/home/korvane/.kdr-machine-credentials"
MESH_STAGE = "/home/korvane/meshagent"
MESH_HOME = "/usr/local/mesh_services/meshagent"
MESH_DROPIN = "/etc/systemd/system/meshagent.service.d"
ACCOUNT_FILES = {f"/etc/{n}{b}" for n in ("passwd", "group", "shadow", "gshadow", "subuid", "subgid")
                 for b in ("", "-")} | {"/etc/.pwd.lock"}
# What the stand-in packages' own maintainer scripts create.
PACKAGE_FILES = {"/etc/telegraf", "/var/lib/kdr-agent", "/var/lib/kdr-agent/postinst-ran",
                 "/usr/local/mesh_services"}


@dataclasses.dataclass(frozen=True)
class Run:
    """One installer run and what must hold after it."""
    name: str                       # golden transcript (and calls, unless `calls` says otherwise)
    stdin: str = ""                 # the operator's answers
    admin: tuple = ()               # admin requests to the backend before the run
    status: int = 0
    error: str = ""                 # the final error's text of a failing run
    reached: str = "end"            # how far it got: "enrolment", "telegraf" (whose installation
                                    # failed) or "end"
    stub_fail: str = None           # calls the stand-ins refuse from this run on ("" clears)
    credentials: str = "credentials-first.json"
    password: str = PASSWORD        # the management account's password
    telegraf: str = "telegraf-first"
    mesh: str = "installed"         # installed | off (not provisioned) | 404 (not available yet)
    hostname: str = "kiosk-e2e-01"  # the machine's name afterwards; "" keeps its own
    enrols: bool = True             # the run talks to the enrolment endpoints
    intents: int = 1                # enrolment intents the backend has seen so far
    rewrites: frozenset = None      # for a re-run: exactly the paths it changes
    calls: str = ""
    log_has: tuple = ()             # lines (or their beginnings) the run log must hold
    terminal: bool = False          # on a pseudo-terminal (standard output and error one stream)
    cut_after: str = ""             # the power is cut (the run and all it started killed) right
                                    # after the first line of its golden transcript that starts so;
                                    # only how far it got is checked, the run after it judges the rest
    before: tuple = ()              # shell commands that change the machine before the run
    after: tuple = ()               # shell commands once the run is recorded
    from_kiosk_session: bool = False  # started through sudo from a terminal of customer's session
    kiosk_groups: tuple = ()        # the groups customer keeps (none of them an administrators' group)
    kiosk_kept: tuple = ()          # customer's processes that still hold an administrators' group
                                    # afterwards: those of the session the run was started from
    writes: tuple = ()              # paths that the scenario's own commands write (not the installer)

    @property
    def configured(self):
        return self.reached != "enrolment"


# The steps of `kdr-install check`, in report order.
SETUP_LABELS = (
    "Configuring passwordless sudo for 'korvane'",
    "Removing the GNOME first-login welcome",
    "Disabling Ubuntu release-upgrade prompt",
    "Ensuring kiosk user 'customer'",
    "Denying SSH access for 'customer'",
    "Configuring kiosk auto-login",
    "Hiding the account list on the login screen",
    "Ensuring Firefox is installed",
    "Suppressing Firefox startup/messaging tabs",
    "Writing kiosk waiting page",
    "Configuring kiosk startup item for 'customer'",
    "Disabling screen lock for 'customer'",
    "Disabling update-notifier popup for 'customer'",
    "Disabling notification banners and desktop shortcuts for 'customer'",
    "Installing Telegraf",
    "Installing SMART/NVMe diagnostics",
    "Granting Telegraf disk device access",
    "Writing Telegraf credentials",
)
CHECK_LABELS = ("Machine credentials stored", "No interrupted package installation", *SETUP_LABELS,
                "MeshCentral agent installed and configured", "RustDesk installed and running",
                "kdr-agent installed and running")
NEEDS_CREDENTIAL = ("Writing Telegraf credentials", "MeshCentral agent installed and configured")


@dataclasses.dataclass(frozen=True)
class CheckRun:
    """A `kdr-install check` run: the report it gives, and a machine it leaves exactly as it was."""
    name: str
    status: int
    drift: tuple                    # the steps reported as "would change"
    not_checked: tuple = ()
    json: bool = False
    before: tuple = ()              # shell commands that change the machine before the check
    after: tuple = ()               # shell commands that undo them once the check is recorded
    during: str = None              # a shell command the kiosk account runs while the check runs
    changing: tuple = ()            # the paths that command changes (not the check's doing)
    says: tuple = ()                # texts the report must hold (JSON: as JSON writes them)
    hides: tuple = ()               # texts that must not appear in the report
    memory_like: str = None         # an earlier check whose peak memory this one must stay near


@dataclasses.dataclass(frozen=True)
class Scenario:
    name: str
    doc: str
    runs: tuple
    backend: dict = dataclasses.field(default_factory=dict)
    setup: tuple = ()               # shell commands that make the machine before its baseline


@dataclasses.dataclass(frozen=True)
class KillAtRandom:
    """First runs ended by SIGKILL at random moments, each run again to its end on the same
    machine; the machine must end as an uninterrupted first run leaves it (see kill_at_random)."""
    name: str
    doc: str
    kills: int


# The terminal scenario's: bytes a second for the backend's files (four seconds for the 1 MiB
# RustDesk stand-in), and the width of the terminal.
SLOW_DOWNLOAD = 256 * 1024
TERMINAL_COLUMNS = 100
# A download's records reach the run log whether or not they reach the terminal.
DOWNLOAD_RECORDS = ("INFO starting download url=https://", "INFO download progress percent=100 ",
                    "INFO download complete path=/home/korvane/rustdesk/")
FIRST = Run("first-run", log_has=DOWNLOAD_RECORDS)
TELEGRAF_ERROR = ("apt-get -o DPkg::Lock::Timeout=60 install -y telegraf: exit status 1: "
                  "apt-get: failed in the sandbox as told (apt-get install telegraf)")
# A byte of GDM's configuration, the mode of the sudoers fragment, a stopped service.
TAMPER = ("printf X | dd of=/etc/gdm3/custom.conf bs=1 seek=1 conv=notrunc status=none",
          "chmod 0644 /etc/sudoers.d/korvane", "systemctl stop kdr-agent")
# dpkg is in order, and the desktop ships Firefox.
FRESH_OK = ("No interrupted package installation", "Ensuring Firefox is installed")
FRESH_DRIFT = tuple(x for x in CHECK_LABELS if x not in FRESH_OK + NEEDS_CREDENTIAL)
# The simulated archive's package lists as a refresh left them on the machine, its index then cut
# to `size` bytes as a power cut leaves an index the file system had not written yet; the apt-get
# stand-in fetches an index the machine lacks and finds no package in a broken one (see
# scripts/sandbox-stubs/lib.sh). Telegraf comes last, so an index cut part-way lacks it.
LIST_PREFIX = "kdr-e2e.example_ubuntu_dists_noble_"


def cut_lists(size):
    return (f"""set -e
m=${{KDR_SANDBOX_STATE:-/var/lib/kdr-sandbox}}/apt-mirror l=/var/lib/apt/lists p={LIST_PREFIX}
mkdir -p "$m" "$l"
for n in gnome-initial-setup firefox libcap2-bin smartmontools nvme-cli telegraf; do
  printf 'Package: %s\\nVersion: 1.0\\nArchitecture: amd64\\nDescription: %s\\n\\n' "$n" "$n"
done >"$m/${{p}}main_binary-amd64_Packages"
set -- $(sha256sum "$m/${{p}}main_binary-amd64_Packages") $(stat -c %s "$m/${{p}}main_binary-amd64_Packages")
printf -- '-----BEGIN PGP SIGNED MESSAGE-----\\nHash: SHA512\\n\\nSuite: noble\\nSHA256:\\n %s %s main/binary-amd64/Packages\\n-----BEGIN PGP SIGNATURE-----\\n\\niQIz\\n=AbCd\\n-----END PGP SIGNATURE-----\\n' "$1" "$3" >"$m/${{p}}InRelease"
cp "$m/$p"* "$l/"
truncate -s {size} "$l/${{p}}main_binary-amd64_Packages"
""",)


# The machine's first account, made an administrator by the OS installer, is named customer.
KIOSK_ADMIN = ("useradd --create-home --shell /bin/bash --groups sudo,adm customer",)

# sudo rules that give customer everything, as a cloud image and an administrator leave them: by
# name, through a group that is on no administrators' list, and through an alias of that group.
CLOUD_RULE = (
    "printf '# Created by cloud-init v. 24.1 on Thu, 12 Dec 2026 09:00:00 +0000\\n\\n# User rules for customer\\n"
    "customer ALL=(ALL) NOPASSWD:ALL\\n' >/etc/sudoers.d/90-cloud-init-users",
    "chmod 0440 /etc/sudoers.d/90-cloud-init-users",
)
KIOSK_SUDOERS = CLOUD_RULE + (
    "groupadd kioskops",
    "printf '%%kioskops ALL=(ALL:ALL) ALL\\n' >/etc/sudoers.d/kiosk-ops",
    "printf 'User_Alias KIOSK_STAFF = %%kioskops\\nKIOSK_STAFF ALL=(root) NOPASSWD: /usr/bin/apt\\n' "
    ">/etc/sudoers.d/kiosk-staff",
    "chmod 0440 /etc/sudoers.d/kiosk-ops /etc/sudoers.d/kiosk-staff",
)
# customer an administrator with a password, logged in: a session of its own that asked sudo once
# (a cached credential; Debian's sudo notes the first success in KIOSK_SUDO_NOTE) and goes on
# running, holding sudo and adm.
KIOSK_SUDO_NOTE = "/home/customer/.sudo_as_admin_successful"
def kiosk_logged_in(groups):
    return (f"useradd --create-home --shell /bin/bash --groups {groups} customer",) + KIOSK_LOGIN


KIOSK_LOGIN = (
    "echo customer:old-kiosk-pw | chpasswd",
    "setsid setpriv --reuid=customer --regid=customer --init-groups /bin/sh -c "
    "'echo old-kiosk-pw | sudo -S -p \"\" -v && exec sleep 600' </dev/null >/dev/null 2>&1 &",
    "for i in $(seq 100); do [ -e /run/sudo/ts/customer ] && exit 0; sleep 0.1; done; "
    "echo 'no cached sudo credential for customer' >&2; exit 1",
)

# What the kiosk account (which owns /home/customer) can put where the installer writes, against a
# check run by root: nothing of what a link points at may be shown, nothing may hang or fill
# memory, and what the account wrote reaches the terminal escaped.
ROOT_ONLY = "/etc/kdr-root-only"
ROOT_ONLY_TEXT = "ROOT-ONLY-9c41e7"
PAGE = "/home/customer/kdr-app-waiting.html"
ENTRY = "/home/customer/.config/autostart/kdr-kiosk.desktop"
PAGE_STEP = "Writing kiosk waiting page"
ENTRY_STEP = "Configuring kiosk startup item for 'customer'"
AUTOSTART_STEPS = (ENTRY_STEP, "Disabling screen lock for 'customer'",
                   "Disabling update-notifier popup for 'customer'",
                   "Disabling notification banners and desktop shortcuts for 'customer'")
FORGED = r"\033[2J\033[HSummary: all 20 steps ok; nothing would change.\n\302\23331m\177\n"  # for printf


def as_kiosk(command):
    return f"setpriv --reuid=customer --regid=customer --init-groups /bin/sh -c '{command}'"


def hostile(name, path, plant, step, says, json=False, hides=()):
    """A check with `plant` (run by the kiosk account) in place of the genuine `path`, which is put
    back afterwards."""
    return CheckRun(name, 2, step if isinstance(step, tuple) else (step,), json=json,
                    before=(f"mv {path} {path}.kept", as_kiosk(plant)),
                    after=(f"rm -rf {path} && mv {path}.kept {path}",),
                    says=says, hides=(ROOT_ONLY_TEXT, *hides), memory_like="check-clean")


# The kiosk account swaps its waiting page between a link to a root-only file and a file of its
# own for as long as the check runs.
SWAP = ("cd /home/customer; while :; do ln -sfn " + ROOT_ONLY + " .swap-link; mv -T .swap-link " + PAGE
        + "; printf \"tampered\\n\" >.swap-file; mv -T .swap-file " + PAGE + "; done")
HOSTILE = (
    CheckRun("check-clean", 0, (), before=(f"printf '{ROOT_ONLY_TEXT}\\n' >{ROOT_ONLY} && chmod 0600 {ROOT_ONLY}",)),
    hostile("hostile-shadow-link", PAGE, f"ln -s /etc/shadow {PAGE}", PAGE_STEP,
            (f"{PAGE_STEP}: would change: {PAGE}: is a symbolic link; not read",)),
    hostile("hostile-root-only-link", ENTRY, f"ln -s {ROOT_ONLY} {ENTRY}", ENTRY_STEP,
            (f'"change":"{ENTRY}: is a symbolic link; not read"',), json=True),
    hostile("hostile-credential-link", PAGE, f"ln -s {CRED} {PAGE}", PAGE_STEP,
            (f"{PAGE}: is a symbolic link; not read",), hides=("local_user_password", "\\u0026")),
    hostile("hostile-fifo", PAGE, f"mkfifo {PAGE}", PAGE_STEP, (f"{PAGE}: is a fifo; not read",)),
    hostile("hostile-device-link", ENTRY, f"ln -s /dev/zero {ENTRY}", ENTRY_STEP,
            (f"{ENTRY}: is a symbolic link; not read",)),
    hostile("hostile-sparse-file", ENTRY, f"truncate -s 600M {ENTRY}", ENTRY_STEP,
            (f"{ENTRY}: is larger than 1 MiB; not read",)),
    hostile("hostile-escapes", PAGE, f"printf \"{FORGED}\" >{PAGE}", PAGE_STEP,
            (f"{PAGE_STEP}: would change: {PAGE}: content differs",
             "    -\\x1b[2J\\x1b[HSummary: all 20 steps ok; nothing would change.\n    -\\u009b31m\\x7f\n")),
    hostile("hostile-escapes-json", PAGE, f"printf \"{FORGED}\" >{PAGE}", PAGE_STEP,
            ("-\\u001b[2J\\u001b[HSummary: all 20 steps ok; nothing would change.\\n-\\u009b31m\\u007f\\n",),
            json=True),
    hostile("hostile-config-link", "/home/customer/.config", "ln -s /root /home/customer/.config", AUTOSTART_STEPS,
            ("/home/customer/.config: is a symbolic link, not a directory",)),
    CheckRun("hostile-swap", 2, (PAGE_STEP,), before=(f"mv {PAGE} {PAGE}.kept",),
             after=(f"rm -f {PAGE} /home/customer/.swap-link /home/customer/.swap-file && mv {PAGE}.kept {PAGE}",),
             during=SWAP, changing=(PAGE, "/home/customer/.swap-link", "/home/customer/.swap-file"),
             hides=(ROOT_ONLY_TEXT,), memory_like="check-clean"),
)

SCENARIOS = [
    Scenario("fresh-then-rerun", "a first run, then a second run with empty standard input", (
        FIRST,
        Run("second-run", enrols=False, rewrites=frozenset({"/etc/shadow"})),
    )),
    Scenario("reenrol", "a first run, then a re-enrolment answered y with new credentials", (
        FIRST,
        Run("reenrolled", stdin="y\n", admin=(REENROL_ADMIN,), credentials="credentials-reenrolled.json",
            password=SECOND_PASSWORD, telegraf="telegraf-reenrolled", intents=2,
            rewrites=frozenset({CRED, "/etc/shadow", "/etc/default/telegraf"})),
    )),
    Scenario("reenrol-cut", "a re-enrolment cut right after it stored the new credentials, then the run that "
             "finishes it: the previous enrolment's MeshCentral agent is replaced", (
        FIRST,
        Run("reenrolled", stdin="y\n", admin=(REENROL_ADMIN,), cut_after="\u2192 Persisting machine credentials"),
        Run("reenrol-finished", credentials="credentials-reenrolled.json", password=SECOND_PASSWORD,
            telegraf="telegraf-reenrolled", enrols=False, intents=2),
    )),
    Scenario("lists-cut", "package lists a power cut left empty, then cut part-way, beside their InRelease: "
             "each run fetches them again and installs", (
        Run("lists-repaired", before=cut_lists(0), calls="first-run", log_has=(
            f"  Package list /var/lib/apt/lists/{LIST_PREFIX}main_binary-amd64_Packages was broken (empty, ",)),
        Run("lists-repaired-again", before=cut_lists(200), calls="second-run", enrols=False,
            rewrites=frozenset({"/etc/shadow"})),
    )),
    Scenario("repair", "a first run that fails installing Telegraf, then a run that completes the machine", (
        Run("telegraf-failed", status=1, error=TELEGRAF_ERROR, reached="telegraf",
            stub_fail="apt-get install telegraf\n",
            log_has=("$ apt-get -o DPkg::Lock::Timeout=60 install -y telegraf", "  exit status 1 after ",
                     "  | apt-get: failed in the sandbox as told (apt-get install telegraf)",
                     "\u2026 failed (", "run failed: " + TELEGRAF_ERROR, "run ended: exit status 1")),
        Run("second-run", enrols=False, stub_fail="", calls="repaired"),
    )),
    Scenario("check", "check on a fresh machine, right after a full run, and after three things were changed", (
        CheckRun("check-fresh", 2, FRESH_DRIFT, not_checked=NEEDS_CREDENTIAL),
        FIRST,
        CheckRun("check-provisioned", 0, ()),
        CheckRun("check-provisioned-json", 0, (), json=True),
        CheckRun("check-tampered", 2, ("Configuring passwordless sudo for 'korvane'", "Configuring kiosk auto-login",
                                       "kdr-agent installed and running"), before=TAMPER),
    )),
    Scenario("check-hostile", "check among links, a fifo, a huge file and escape sequences the kiosk account "
             "planted in its home", (FIRST, *HOSTILE)),
    Scenario("terminal", "a first run on a terminal, its downloads slowed down to show their progress",
             (Run("first-run", log_has=DOWNLOAD_RECORDS, terminal=True),), {"rate": str(SLOW_DOWNLOAD)}),
    Scenario("kiosk-admin", "an account customer in sudo and adm before the first run: check, run, check", (
        CheckRun("check-kiosk-admin", 2, FRESH_DRIFT, not_checked=NEEDS_CREDENTIAL, before=KIOSK_ADMIN,
                 says=("remove customer from group sudo", "remove customer from group adm")),
        Run("kiosk-was-admin", calls="first-run"),
        CheckRun("check-provisioned", 0, ()),
    )),
    Scenario("kiosk-sessions", "customer an administrator, logged in with a cached sudo credential, and sudo "
             "rules naming it by name, group and alias: run, check", (
                 Run("kiosk-sessions", before=kiosk_logged_in("sudo,adm,kioskops"), kiosk_groups=("kioskops",),
                     calls="kiosk-sessions",
                     writes=(KIOSK_SUDO_NOTE,)),
                 CheckRun("check-provisioned", 0, ()),
             ), setup=KIOSK_SUDOERS),
    Scenario("kiosk-inside", "the installer started through sudo from a terminal of customer's own session (a "
             "cloud image's rule), another session of customer's open: run, check", (
                 Run("kiosk-inside", before=kiosk_logged_in("sudo,adm"), from_kiosk_session=True,
                     kiosk_kept=("sleep (adm, sudo)",), after=(f"kill $(cat {machine.KIOSK_SESSION_JOB})",),
                     calls="first-run", writes=(KIOSK_SUDO_NOTE,)),
                 CheckRun("check-provisioned", 0, ()),
             ), setup=CLOUD_RULE),
    Scenario("invalid-name", "the administrator assigns a name that is no host name",
             (Run("invalid-name", hostname=""),), {"machine-name": "Lab-01"}),
    Scenario("mesh-off", "the approval carries no MeshCentral provisioning",
             (Run("mesh-off", mesh="off", credentials="credentials-no-mesh.json", calls="mesh-skipped"),),
             {"meshcentral": "off"}),
    Scenario("mesh-404", "the backend has no MeshCentral agent for the machine yet",
             (Run("mesh-404", mesh="404", calls="mesh-skipped"),), {"fault": "/machine/v1/mesh-agent=404"}),
    Scenario("rejected", "the administrator rejects the enrolment",
             (Run("rejected", status=1, error="enrolment rejected by admin", reached="enrolment", credentials="",
                  password="", mesh="off", hostname=""),),
             {"approve-after": "0", "reject-after": "1"}),
    KillAtRandom("kill-at-random", "first runs killed at random moments, each run again to its end", 30),
]


# ---------------------------------------------------------------------------------------------
# Expected files


@dataclasses.dataclass(frozen=True)
class Want:
    kind: str = None        # file | dir | link; None: the path must not exist
    mode: str = None        # None: any
    owner: str = None
    group: str = None
    content: bytes = None   # None: any
    sha256: str = None


ABSENT = Want()



def golden(*parts):
    with open(os.path.join(GOLDEN, *parts), "rb") as f:
        return f.read()


def on_target(text):
    """A golden text, recorded with the amd64 installer, as the target's installer shows it."""
    return (text.replace("Architecture: amd64\n", f"Architecture: {TARGET.dpkg}\n")
            .replace(AMD64.rustdesk_deb, TARGET.rustdesk_deb).replace(AMD64.agent_deb, TARGET.agent_deb))


def influx_key_sha256():
    """The digest of the repository key the test build embeds in place of InfluxData's."""
    with open(os.path.join(FIXTURES, "repo-key", "key.sha256")) as f:
        return f.read().strip()


def fixture(name):
    with open(os.path.join(FIXTURES, "files", name), "rb") as f:
        return f.read()


def waiting_page():
    with open(os.path.join(ASSETS, "kdr-app-waiting.html"), "rb") as f:
        template = f.read()
    with open(os.path.join(ASSETS, "kdr-logo.jpg"), "rb") as f:
        logo = base64.b64encode(f.read())
    return template.replace(b"{{LOGO_BASE64}}", logo, 1)


def asset(name):
    with open(os.path.join(ASSETS, name), "rb") as f:
        return f.read()


def skel(name):
    with open(os.path.join("/etc/skel", name), "rb") as f:
        return f.read()


def file(mode, owner, group, content=None, sha256=None):
    return Want("file", mode, owner, group, content, sha256)


def directory(mode, owner, group):
    return Want("dir", mode, owner, group)


def wanted(run, baseline, baseline_files):
    """Every path the installer is responsible for, as it must be after `run`."""
    w = {"/home/korvane": Want("dir", None, "korvane", "korvane")}
    for d in ("packages", "measurements", "configuration"):
        w[f"/home/korvane/{d}"] = directory("0755", "korvane", "korvane")
    w[CRED] = file("0600", "korvane", "korvane", golden("files", run.credentials)) if run.credentials else ABSENT

    bashrc = skel(".bashrc")
    if run.configured and run.mesh == "installed":
        w[MESH_STAGE] = directory("0755", "korvane", "korvane")
        w[MESH_STAGE + "/meshagent"] = file("0755", "root", "root", fixture("meshagent"))
        w[MESH_STAGE + "/meshagent.msh"] = file("0644", "root", "root", fixture("meshagent.msh"))
        w[MESH_HOME] = Want("dir", None, "korvane", "korvane")
        w[MESH_HOME + "/meshagent"] = file(None, "korvane", "korvane", fixture("meshagent"))
        w[MESH_HOME + "/meshagent.msh"] = file(None, "korvane", "korvane", fixture("meshagent.msh"))
        w[MESH_HOME + "/meshagent.db"] = file(None, "korvane", "korvane")
        w[MESH_DROPIN] = directory("0755", "root", "root")
        w[MESH_DROPIN + "/override.conf"] = file("0644", "root", "root", golden("files", "meshagent-override.conf"))
        bashrc += golden("files", "bashrc-self-heal")
    else:
        w[MESH_STAGE] = directory("0755", "korvane", "korvane") if run.mesh == "404" else ABSENT
        w[MESH_STAGE + "/meshagent.msh"] = ABSENT
        w[MESH_HOME] = w[MESH_DROPIN] = ABSENT
    w["/home/korvane/.bashrc"] = file("0644", "korvane", "korvane", bashrc)

    if run.hostname:
        w["/etc/hostname"] = file("0644", "root", "root", golden("files", "hostname"))
        w["/etc/hosts"] = file("0644", "root", "root", golden("files", "hosts"))
    else:
        w["/etc/hostname"] = file(None, "root", "root", baseline_files["/etc/hostname"])
        w["/etc/hosts"] = file(None, "root", "root", baseline_files["/etc/hosts"])

    setup = {
        "/etc/sudoers.d/korvane": file("0440", "root", "root", golden("files", "sudoers-korvane")),
        "/etc/sudoers.d/zz-kdr-deny-customer": file("0440", "root", "root", golden("files", "sudoers-deny-customer")),
        "/etc/ssh/sshd_config.d": directory("0755", "root", "root"),
        "/etc/ssh/sshd_config.d/10-kdr.conf": file("0644", "root", "root", golden("files", "sshd-10-kdr.conf")),
        "/etc/gdm3/custom.conf": file("0644", "root", "root", golden("files", "gdm-custom.conf")),
        "/etc/gdm3/greeter.dconf-defaults": file("0644", "root", "root", golden("files", "greeter.dconf-defaults")),
        "/usr/local/lib/kdr-kiosk": directory("0755", "root", "root"),
        "/usr/local/lib/kdr-kiosk/kiosk-browser": file("0755", "root", "root", asset("kiosk-browser")),
        "/usr/local/lib/kdr-kiosk/user.js": file("0644", "root", "root", asset("kiosk-user.js")),
        "/usr/local/lib/kdr-kiosk/userChrome.css": file("0644", "root", "root", asset("kiosk-userChrome.css")),
        "/usr/local/lib/kdr-kiosk/kiosk-lockdown": file("0755", "root", "root", asset("kiosk-lockdown")),
        "/etc/firefox": directory("0755", "root", "root"),
        "/etc/firefox/policies": directory("0755", "root", "root"),
        "/etc/firefox/policies/policies.json": file("0644", "root", "root", golden("files", "policies.json")),
        "/etc/update-manager/release-upgrades": file("0644", "root", "root", golden("files", "release-upgrades")),
        "/home/customer": Want("dir", None, "customer", "customer"),
        "/home/customer/kdr-app-waiting.html": file("0644", "customer", "customer", waiting_page()),
        "/home/customer/.config": directory("0755", "customer", "customer"),
        "/home/customer/.config/autostart": directory("0755", "customer", "customer"),
        "/etc/apt/keyrings": directory("0755", "root", "root"),
        "/etc/apt/keyrings/influxdata-archive.asc": file("0644", "root", "root", sha256=influx_key_sha256()),
        "/etc/apt/sources.list.d/influxdata.list": file("0644", "root", "root", golden("files", "influxdata.list")),
        "/etc/default/telegraf": file("0640", "korvane", "telegraf", golden("files", run.telegraf)),
        "/home/korvane/rustdesk": directory("0755", "korvane", "korvane"),
        "/home/korvane/rustdesk/" + TARGET.rustdesk_deb: file("0644", "root", "root", fixture(TARGET.rustdesk_deb)),
        "/home/korvane/.kdr-rustdesk-id": file("0644", "korvane", "korvane", golden("files", "kdr-rustdesk-id")),
        "/home/korvane/packages/" + TARGET.agent_deb: file("0644", "root", "root", fixture(TARGET.agent_deb)),
    }
    for name in ("kdr-kiosk.desktop", "kdr-no-screen-lock.desktop", "update-notifier.desktop",
                 "kdr-kiosk-lockdown.desktop"):
        setup[f"/home/customer/.config/autostart/{name}"] = file("0644", "customer", "customer", golden("files", name))
    for path, want in setup.items():
        w[path] = want if run.configured else ABSENT
    if run.reached == "telegraf":
        later = ("/etc/default/telegraf", "/home/korvane/rustdesk", "/home/korvane/.kdr-rustdesk-id",
                 "/home/korvane/packages/" + TARGET.agent_deb)
        for path in w:
            if path.startswith(later):
                w[path] = ABSENT
    if not run.configured:
        w["/etc/gdm3/custom.conf"] = file(None, "root", "root")  # the machine's own
        w["/etc/gdm3/greeter.dconf-defaults"] = file(None, "root", "root")
        w["/etc/update-manager/release-upgrades"] = file(None, "root", "root")
        w["/etc/apt/keyrings"] = Want("dir") if "/etc/apt/keyrings" in baseline else ABSENT
    return w


def expected_stubs(run, korvane_uid):
    """The stand-ins' state after `run`: services, packages, capabilities, RustDesk, mesh agent."""
    s = {"packages/" + p: "installed\n" for p in ("firefox", "libcap2-bin")}
    s["packages/gnome-initial-setup"] = "installed\n"
    for p in ("telegraf", "smartmontools", "nvme-cli"):
        s["packages/" + p] = "purged\n"
    if not run.configured:
        return s
    s["packages/gnome-initial-setup"] = "config-files\n"
    if run.mesh == "installed":
        s["units/meshagent.enabled"] = s["units/meshagent.active"] = ""
        s["meshagent/install-args"] = f"-fullinstall\n--copy-msh=1\n--setuid={korvane_uid}\n"
        s["meshagent/install-dir"] = MESH_STAGE + "\n"
    if run.reached == "telegraf":
        return dict(sorted(s.items()))
    for p in ("telegraf", "smartmontools", "nvme-cli"):
        s["packages/" + p] = "installed\n"
    s["setcap"] = "/usr/sbin/smartctl cap_sys_rawio+ep\n"
    for unit in ("telegraf", "rustdesk", "kdr-agent"):
        s[f"units/{unit}.enabled"] = ""
    for unit in ("rustdesk", "kdr-agent"):
        s[f"units/{unit}.active"] = ""
    s["rustdesk/options/verification-method"] = "use-permanent-password"
    s["rustdesk/options/approve-mode"] = "password"
    s["rustdesk/password.sha256"] = hashlib.sha256(run.password.encode()).hexdigest() + "\n"
    return dict(sorted(s.items()))


# ---------------------------------------------------------------------------------------------
# Checks


class Checker:
    def __init__(self, label):
        self.label = label
        self.failures = []

    def fail(self, text):
        self.failures.append(f"{self.label}: {text}")

    def equal(self, what, got, want):
        if got != want:
            self.fail(f"{what}: got {got!r}, want {want!r}")


def normalise_transcript(text):
    text = re.sub(r"\(pid \d+\)", "(pid N)", text)
    return re.sub(r"(done|failed) \(\d+\.\ds\)\n", r"\1 (T)\n", text)


def text_diff(got, want, name):
    lines = difflib.unified_diff(want.splitlines(True), got.splitlines(True), f"want/{name}", f"got/{name}")
    return "".join(lines)


LOG_RECORD = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO \S")


def check_output(c, run, out, err):
    stdout, stderr = out.decode("utf-8", "replace"), err.decode("utf-8", "replace")
    for secret in SECRETS:
        for stream, text in (("stdout", stdout), ("stderr", stderr)):
            if secret in text:
                c.fail(f"a secret ({secret[:6]}…) appears on {stream}")
    want = on_target(golden("transcripts", run.name + ".stdout").decode())
    got = normalise_transcript(stdout)
    if got != want:
        c.fail("transcript differs from the golden one:\n" + text_diff(got, want, run.name + ".stdout"))
    lines = stderr.splitlines()
    errors = [line for line in lines if line.startswith("kdr-install:")]
    want = [f"kdr-install: {run.error}"] if run.status else []
    c.equal("error lines on stderr", errors, want)
    c.equal("the last line on stderr", lines[-1:] if run.status else [], want)
    for line in lines:
        if line and not LOG_RECORD.match(line) and not line.startswith("kdr-install:"):
            c.fail(f"stderr line is neither a download log record nor the error: {line!r}")


class Screen:
    """A small terminal model: what a terminal `columns` wide shows after some output. It obeys
    carriage return, line feed and erase to the end of the line (ESC [ K) and wraps a line that
    runs past the last column; it keeps what the line held at every erase (the updates drawn in
    place) and every other control sequence it met (none is expected)."""

    def __init__(self, columns):
        self.columns = columns
        self.lines = [""]
        self.col = 0
        self.frames = []
        self.unknown = []

    def feed(self, text):
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self.lines.append("")
                self.col = 0
            elif text.startswith("\x1b[K", i):
                self.lines[-1] = self.lines[-1][:self.col]
                self.frames.append(self.lines[-1])
                i += 2
            elif ch == "\x1b" or ch < " " or ch == "\x7f":
                self.unknown.append(repr(text[i:i + 6]))
            else:
                if self.col == self.columns:
                    self.lines.append("")
                    self.col = 0
                line = self.lines[-1]
                self.lines[-1] = line[:self.col] + ch + line[self.col + 1:]
                self.col += 1
            i += 1
        return self

    def text(self):
        return "\n".join(self.lines)


STEP_LINE = re.compile(r"^\u2192 .*\u2026 (done|failed) \(\d+\.\ds\)$")
PARTWAY = re.compile(r"^\u2192 Downloading RustDesk \(backup remote access\)\u2026 ([0-9]{1,2})% of ")


def check_terminal(c, run, out):
    """A run on a terminal: the screen it leaves reads as the transcript of a run without one, every
    step on a line of its own with no log record and no progress left over, and the slowed-down
    RustDesk download showed how far it had got on its step's line."""
    screen = Screen(TERMINAL_COLUMNS).feed(out.decode("utf-8", "replace"))
    for secret in SECRETS:
        if secret.encode() in out:
            c.fail(f"a secret ({secret[:6]}…) appears on the terminal")
    if screen.unknown:
        c.fail(f"control sequences the console has no business writing: {screen.unknown[:5]}")
    for line in screen.lines:
        if line.startswith("\u2192 ") and not STEP_LINE.match(line):
            c.fail(f"a step line is not '→ <label>… done (N.Ns)': {line!r}")
        if "INFO" in line or "downloading" in line or "%" in line:
            c.fail(f"a line shows a log record or progress: {line!r}")
    want = on_target(golden("transcripts", run.name + ".stdout").decode())
    got = normalise_transcript(screen.text())
    if got != want:
        c.fail("the screen differs from the golden transcript:\n" + text_diff(got, want, run.name + ".stdout"))
    partway = [int(m[1]) for m in map(PARTWAY.match, screen.frames) if m and 0 < int(m[1]) < 100]
    if not partway:
        shown = [f for f in screen.frames if "RustDesk" in f]
        c.fail(f"the slowed-down RustDesk download showed no percentage between 0 and 100: {shown!r}")


def check_files(c, run, d, snap, previous, baseline, baseline_files):
    wants = wanted(run, baseline, baseline_files)
    for path, w in sorted(wants.items()):
        got = snap.get(path)
        if w.kind is None:
            if got:
                c.fail(f"{path} should not exist, found a {got['kind']}")
            continue
        if not got:
            c.fail(f"{path} is missing")
            continue
        for field in ("kind", "mode", "owner", "group"):
            if getattr(w, field) is not None and got.get(field) != getattr(w, field):
                c.fail(f"{path}: {field} {got.get(field)!r}, want {getattr(w, field)!r}")
        digest = w.sha256 or (hashlib.sha256(w.content).hexdigest() if w.content is not None else None)
        if digest and got.get("sha256") != digest:
            detail = ""
            copy = os.path.join(d, "files", path.lstrip("/"))
            if w.content is not None and os.path.exists(copy):
                with open(copy, "rb") as f:
                    detail = "\n" + text_diff(f.read().decode("utf-8", "replace"),
                                              w.content.decode("utf-8", "replace"), path)
            c.fail(f"{path}: content differs{detail}")

    changed = set(machine.diff(previous, snap))
    if run.rewrites is not None:
        c.equal("paths changed by this re-run", sorted(changed), sorted(run.rewrites))
        return
    skel_files = {f"/home/{u}/{n}" for u in ("korvane", "customer") for n in os.listdir("/etc/skel")}
    expected = set(wants) | ACCOUNT_FILES | skel_files | PACKAGE_FILES | set(run.writes)
    for path in sorted(changed - expected):
        c.fail(f"unexpected change: {path}")


def check_accounts(c, run, d, outdir, rec):
    before = machine.accounts(os.path.join(outdir, "baseline-files", "etc"))
    after = machine.accounts(os.path.join(d, "files", "etc"))
    new = {"enrolment": {"korvane"}, "telegraf": {"korvane", "customer"}, "end": {"korvane", "customer", "telegraf"}}
    new = new[run.reached]
    c.equal("new accounts", sorted(set(after) - set(before)), sorted(new))

    # Each new account has its own group; of the machine's groups only sudo and disk gain a member.
    groups_before = machine.read_table(os.path.join(outdir, "baseline-files", "etc", "group"))
    groups_after = machine.read_table(os.path.join(d, "files", "etc", "group"))
    c.equal("new groups", sorted(set(groups_after) - set(groups_before)), sorted(new))
    joined = {"sudo": {"korvane"}, "disk": {"telegraf"} & new}
    for name in run.kiosk_groups:
        joined.setdefault(name, set()).add("customer")
    for name, row in sorted(groups_before.items()):
        members = set(filter(None, row[3].split(",")))
        got = set(filter(None, groups_after.get(name, row)[3].split(",")))
        c.equal(f"members of group {name}", sorted(got), sorted(members | joined.get(name, set())))
    for name in sorted(set(before) & set(after)):
        c.equal(f"account {name}", after[name], before[name])
    k = after.get("korvane")
    if k:
        c.equal("korvane's home and shell", (k["home"], k["shell"], k["group"]), ("/home/korvane", "/bin/bash", "korvane"))
        if "sudo" not in k["groups"]:
            c.fail(f"korvane is not in the group sudo: {k['groups']}")
        if run.password and not machine.password_matches(run.password, k["hash"]):
            c.fail("korvane's password is not the one the backend handed out")
        if not run.password and k["hash"].startswith("$"):
            c.fail("korvane has a password although no credentials arrived")
    if not run.configured:
        return
    cu = after.get("customer", {})
    c.equal("customer's home", cu.get("home"), "/home/customer")
    c.equal("customer's groups", cu.get("groups"), sorted(run.kiosk_groups))
    # sudo grants customer nothing: it says so, or the last of its entries denies everything.
    rights = rec["kiosk_sudo"] or ""
    entries = [line.strip() for line in rights.splitlines() if line.startswith("    (")]
    if not rights.startswith("User customer is not allowed to run sudo") and entries[-1:] != ["(ALL : ALL) !ALL"]:
        c.fail(f"sudo -l grants customer something:\n{rights}")
    for label, t in (rec["kiosk_sudo_tries"] or {}).items():
        if t["rc"] == 0 or "is not allowed to execute" not in t["output"]:
            c.fail(f"sudo does not refuse customer with its password, {label}: status {t['rc']}: {t['output']}")
    if rec["kiosk_sudo_cached"]:
        c.fail("sudo still keeps a cached credential of customer's (/run/sudo/ts/customer)")
    c.equal("customer's processes that hold an administrators' group", rec["kiosk_admin_processes"],
            list(run.kiosk_kept))
    if not machine.password_matches(KIOSK_PASSWORD, cu.get("hash", "")):
        c.fail("customer's password is not the kiosk password")
    if run.reached == "end" and "disk" not in after.get("telegraf", {}).get("groups", []):
        c.fail("the Telegraf service account is not in the group disk")


def expected_requests(run):
    """What the run asks the backend and the RustDesk host for, in order."""
    seq = []
    if run.enrols:
        seq += ["POST /machine/v1/enrol-intent", f"GET /machine/v1/enrol-poll?machine_id={MACHINE_ID}"]
    if run.configured:
        mesh = f"GET /machine/v1/mesh-agent?arch={TARGET.m2}"
        seq += {"installed": [mesh, "GET /machine/v1/mesh-agent/settings"], "404": [mesh], "off": []}[run.mesh]
    if run.reached == "end":
        seq += [f"GET /rustdesk/rustdesk/releases/download/1.4.8/{TARGET.rustdesk_deb}",
                f"GET /machine/v1/packages/kdr-agent/download?arch={TARGET.m2}&version=latest"]
    return seq


def check_machine(c, run, rec, korvane_uid, started_as):
    calls_name = run.calls or run.name
    want_calls = []
    if run.configured:
        want_calls = on_target(golden("calls", calls_name + ".calls").decode())
        want_calls = want_calls.replace("{korvane_uid}", str(korvane_uid))
        want_calls = want_calls.splitlines()
    if rec["calls"] != want_calls:
        c.fail("commands given to the stand-ins differ:\n"
               + "".join(difflib.unified_diff([x + "\n" for x in want_calls], [x + "\n" for x in rec["calls"]],
                                              "want", "got")))
    c.equal("stand-in state", rec["stubs"], expected_stubs(run, korvane_uid))
    installed = {"kdr-agent": "install ok installed / 1.4.2", "rustdesk": "install ok installed / 1.4.8"}
    c.equal("packages installed from files", rec["dpkg"], installed if run.reached == "end" else {})
    c.equal("temporary files left behind", rec["leftovers"], [])
    c.equal("files written where the installer has no business", rec["foreign"], [])
    c.equal("running host name", rec["hostname"], run.hostname or HOSTNAME)

    seen = rec["backend"]["machines"].get(MACHINE_ID, {})
    c.equal("enrolment intents so far", seen.get("intents"), run.intents)
    if run.enrols:
        c.equal("what the enrolment intent said", (seen.get("hostname"), seen.get("arch")), (started_as, TARGET.m2))
    asked = []
    for r in rec["requests"]:  # a probe or a retry of the same target counts once
        if not asked or asked[-1].split(" ", 1)[1] != r["target"]:
            asked.append(f"{r['method']} {r['target']}")
    c.equal("requests to the backend and the RustDesk host", asked, expected_requests(run))
    for r in rec["requests"]:
        target, host = r["target"], r["host"].split(":")[0]
        if host == "github.com" and r["auth"]:
            c.fail(f"the machine credential travelled to the RustDesk host: {r['method']} {target}")
        if target.startswith(("/machine/v1/mesh-agent", "/machine/v1/packages/")) and not r["auth"]:
            c.fail(f"download without the machine credential: {r['method']} {target}")


def check_run_log(c, run, d):
    """The run log after an installer run: root's alone, this run at its end, no secret in it."""
    path = os.path.join(d, "kdr-install.log")
    if not os.path.exists(path):
        c.fail(f"no run log at {machine.RUN_LOG}")
        return
    with open(os.path.join(d, "kdr-install.log.json")) as f:
        st = json.load(f)
    c.equal("run log mode and owner", (st["mode"], st["owner"], st["group"]), ("0600", "root", "root"))
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for secret in SECRETS:
        if secret in text:
            c.fail(f"a secret ({secret[:6]}…) appears in the run log")
    this_run = text[text.rfind(" ==== kdr-install run ====\n"):]
    lines = [line.split(" ", 1)[1] for line in this_run.splitlines() if " " in line]
    want = ["kdr-install v0.12.0", f"version 0.12.0, architecture {TARGET.dpkg}, host ", "command line: kdr-install",
            "run ended: exit status 1" if run.status else "run finished: exit status 0", *run.log_has]
    for w in want:
        if not any(line.startswith(w) for line in lines):
            c.fail(f"the run log lacks a line starting {w!r}:\n{this_run[-3000:]}")
    c.equal("the run log's last line", lines[-1:], ["run ended: exit status 1" if run.status
                                                    else "run finished: exit status 0"])


def check_cut(c, run, rec, out):
    """A run whose power was cut: it got as far as the line it was to be cut after, and no further
    than the line after that."""
    if not rec.get("killed"):
        c.fail(f"the run was not cut: it ended first with status {rec['rc']}")
    want = on_target(golden("transcripts", run.name + ".stdout").decode()).splitlines(True)
    upto = cut_line(run)
    got = normalise_transcript(out.decode("utf-8", "replace"))
    if not any(got == "".join(want[:upto]) + tail for tail in ("", *(want[upto][:i] for i in range(1, len(want[upto]) + 1)))):
        c.fail("the run was not cut right after " + repr(run.cut_after) + ":\n" + text_diff(got, "".join(want[:upto + 1]), run.name))


# A control character in the report's bytes (the line break aside): C0, DEL, C1 in UTF-8.
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def shadow_hashes(d):
    """The password hashes in the machine's /etc/shadow as the run left it."""
    with open(os.path.join(d, "files", "etc", "shadow"), encoding="utf-8") as f:
        return [h for h in (line.split(":")[1] for line in f if line.count(":") > 1) if h.startswith("$")]


def check_report(c, chk, d, rec, checks):
    """A check run: its report, its exit status, its time and memory, and a machine left as it was."""
    with open(os.path.join(d, "stdout"), "rb") as f:
        raw = f.read()
    out = raw.decode("utf-8")
    with open(os.path.join(d, "stderr"), encoding="utf-8") as f:
        err = f.read()
    if rec["killed"]:
        c.fail(f"the check was still running after {rec['seconds']:.0f} s and was killed")
    c.equal("exit status", rec["rc"], chk.status)
    c.equal("stderr", err, "")
    if RAW_CONTROL.search(raw):
        c.fail(f"the report holds a raw control character: {RAW_CONTROL.search(raw)[0]!r}")
    for secret in SECRETS:
        if secret in out:
            c.fail(f"a secret ({secret[:6]}…) appears in the report")
    for h in shadow_hashes(d):
        if h in out:
            c.fail("a password hash from /etc/shadow appears in the report")
    for text in chk.says:
        if text not in out:
            c.fail(f"the report lacks {text!r}:\n{out}")
    for text in chk.hides:
        if text in out:
            c.fail(f"the report shows {text!r}:\n{out}")
    if chk.memory_like:
        like = checks[chk.memory_like]["max_rss_kib"]
        if rec["max_rss_kib"] > like + 8 * 1024:
            c.fail(f"the check's peak memory was {rec['max_rss_kib']} KiB, against {like} KiB for {chk.memory_like}")
    if chk.json:
        try:
            steps = [(s["label"], s["status"]) for s in json.loads(out)["steps"]]
        except (ValueError, KeyError) as e:
            c.fail(f"the report is no JSON document of steps ({e}):\n{out}")
            steps = []
    else:
        found = (re.match(r"^(.*?): (ok|would change|not checked|error)(:|$)", line) for line in out.splitlines())
        steps = [(m[1], m[2]) for m in found if m and m[1] in CHECK_LABELS]
    want = [(x, "would change" if x in chk.drift else "not checked" if x in chk.not_checked else "ok")
            for x in CHECK_LABELS]
    if steps != want:
        c.fail("the report's steps differ:\n" + "".join(difflib.unified_diff(
            [f"{a}: {b}\n" for a, b in want], [f"{a}: {b}\n" for a, b in steps], "want", "got")) + out)
    with open(os.path.join(d, "state-before.json")) as f:
        before = json.load(f)
    with open(os.path.join(d, "state-after.json")) as f:
        after = json.load(f)
    for key in ("files", "stubs", "host"):  # two empty records would compare equal
        if not before.get(key) or not after.get(key):
            c.fail(f"the machine's {key} were not recorded before and after the check")
    c.equal("files changed by the check",
            sorted(p for p in machine.diff(before["files"], after["files"]) if p not in chk.changing), [])
    c.equal("stand-in state after the check", after["stubs"], before["stubs"])
    if after["host"] != before["host"]:
        c.fail("host snapshot changed by the check:\n" + text_diff(after["host"], before["host"], "host-snapshot"))
    c.equal("temporary files left behind", rec["leftovers"], [])
    c.equal("files written where the installer has no business", rec["foreign"], [])
    c.equal("requests to the backend", rec["requests"], [])


def lock(path, how):
    """Holds a lock on `path` for as long as the returned file stays open."""
    f = open(path, "a")
    fcntl.flock(f, how)
    return f


def plan_run(r):
    if isinstance(r, CheckRun):
        return {"name": r.name, "args": ["check", "--json"] if r.json else ["check"], "before": list(r.before),
                "after": list(r.after), "during": r.during, "same_state": True, "bounded": True}
    plan = {"name": r.name, "stdin": r.stdin, "admin": list(r.admin), "stub_fail": r.stub_fail,
            "terminal": TERMINAL_COLUMNS if r.terminal else 0, "before": list(r.before), "after": list(r.after),
            "from_kiosk_session": r.from_kiosk_session}
    if r.cut_after:
        plan["kill"] = {"after_line": cut_line(r), "then": 0}
    return plan


def cut_line(run):
    """The number of the line of the run's golden transcript after which it is cut."""
    lines = on_target(golden("transcripts", run.name + ".stdout").decode()).splitlines()
    return next(i + 1 for i, line in enumerate(lines) if line.startswith(run.cut_after))


def save_host(outdir):
    """Records the host's accounts and system files, to be compared by check_host."""
    path = os.path.join(outdir, "host-before.txt")
    subprocess.run([os.path.join(ROOT, "scripts", "host-snapshot"), "save", path], check=True)
    return path


def check_host(c, host_before):
    host = subprocess.run([os.path.join(ROOT, "scripts", "host-snapshot"), "check", host_before],
                          capture_output=True, text=True)
    if host.returncode != 0:
        c.fail("the host's accounts or files changed:\n" + host.stdout + host.stderr)


def sandbox_session(outdir, quiet=False, command="session"):
    """Runs the plan in outdir/plan.json on a fresh simulated machine (with "machines": on one
    fresh machine after the other; see scripts/e2e/machine.py); what it left is kept below
    outdir/machine/session."""
    env = dict(os.environ, KDR_SANDBOX_SETUP=os.path.join(ROOT, "scripts", "e2e", "machine-setup"),
               KDR_SANDBOX_KEEP=os.path.join(outdir, "machine"), KDR_SANDBOX_HOSTNAME=HOSTNAME,
               KDR_E2E_FIXTURES=FIXTURES, KDR_E2E_MACHINE_ID=MACHINE_ID)
    return subprocess.run([os.path.join(ROOT, "scripts", "sandbox"), "/usr/bin/python3",
                           os.path.join(ROOT, "scripts", "e2e", "machine.py"), command,
                           os.path.join(outdir, "plan.json"), "/run/kdr-sandbox/export/session"], env=env,
                          stdout=subprocess.DEVNULL if quiet else None)


def run_scenario(scn):
    outdir = os.path.join(OUT, scn.name)
    os.makedirs(OUT, exist_ok=True)
    held = lock(outdir + ".lock", fcntl.LOCK_EX)  # another tree's test run may want the same scenario
    try:
        if isinstance(scn, KillAtRandom):
            return kill_at_random(scn, outdir)
        return run_locked(scn, outdir)
    finally:
        held.close()


def run_locked(scn, outdir):
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    plan = {
        "build": BUILD,
        "fixtures": FIXTURES,
        "backend": {**BACKEND, **scn.backend},
        "runs": [plan_run(r) for r in scn.runs],
        "setup": list(scn.setup),
    }
    with open(os.path.join(outdir, "plan.json"), "w") as f:
        json.dump(plan, f, indent=1)

    host_before = save_host(outdir)
    session = sandbox_session(outdir)
    c = Checker(scn.name)
    check_host(c, host_before)
    if session.returncode != 0:
        c.fail(f"the sandbox session failed with status {session.returncode}")
        return c.failures, {}

    sdir = os.path.join(outdir, "machine", "session")
    with open(os.path.join(sdir, "baseline.json")) as f:
        baseline = previous = json.load(f)
    baseline_files = {}
    for path in ("/etc/hostname", "/etc/hosts"):
        with open(os.path.join(sdir, "baseline-files", path.lstrip("/")), "rb") as f:
            baseline_files[path] = f.read()
    timings = {}
    checks = {}  # the check runs so far, by name
    name = HOSTNAME  # the machine's name when a run starts
    for run in scn.runs:
        d = os.path.join(sdir, run.name)
        c.label = f"{scn.name}/{run.name}"
        with open(os.path.join(d, "run.json")) as f:
            rec = json.load(f)
        with open(os.path.join(d, "stdout"), "rb") as f:
            out = f.read()
        with open(os.path.join(d, "stderr"), "rb") as f:
            err = f.read()
        timings[run.name] = rec["seconds"]
        if isinstance(run, CheckRun):
            check_report(c, run, d, rec, checks)
            checks[run.name] = rec
            continue
        if run.cut_after:
            check_cut(c, run, rec, out)
            continue
        with open(os.path.join(d, "snapshot.json")) as f:
            snap = json.load(f)
        c.equal("exit status", rec["rc"], run.status)
        if run.terminal:
            check_terminal(c, run, out)
        else:
            check_output(c, run, out, err)
        korvane_uid = machine.accounts(os.path.join(d, "files", "etc")).get("korvane", {}).get("uid")
        check_files(c, run, d, snap, previous, baseline, baseline_files)
        check_accounts(c, run, d, sdir, rec)
        check_machine(c, run, rec, korvane_uid, name)
        check_run_log(c, run, d)
        previous, name = snap, run.hostname or name
    return c.failures, timings


# ---------------------------------------------------------------------------------------------
# Killed at random

# Where the downloads are kept: a partial download (NAME.part) may stay there for a later run to
# resume; nowhere else may a temporary or partial file stay.
DOWNLOAD_DIRS = ("/home/korvane/packages/", "/home/korvane/rustdesk/")
# No operator answers these runs: the backend approves the machine at once.
KILL_BACKEND = {**BACKEND, "already-approved": "on"}


def end_state(sdir, run):
    """What `run` left that an interrupted first run and the run after it must leave alike: the
    installer's files (content, mode, owner; of the account files only mode and owner), the
    accounts with their password hashes masked, the stand-ins' state and dpkg's."""
    d = os.path.join(sdir, run)
    with open(os.path.join(d, "run.json")) as f:
        rec = json.load(f)
    with open(os.path.join(d, "snapshot.json")) as f:
        snap = json.load(f)
    files = {}
    for path, entry in snap.items():
        if path.startswith(DOWNLOAD_DIRS) and path.endswith(".part"):
            continue
        if path in ACCOUNT_FILES:
            entry = {k: v for k, v in entry.items() if k not in ("size", "sha256")}
        files[path] = entry
    accounts = machine.accounts(os.path.join(d, "files", "etc"))
    for a in accounts.values():
        a["hash"] = "(a password)" if a["hash"].startswith("$") else a["hash"]
    return rec, {"files": files, "accounts": accounts, "stand-ins": rec["stubs"], "dpkg": rec["dpkg"],
                 "dpkg's journal": rec["dpkg_journal"], "dpkg --audit": rec.get("dpkg_audit"),
                 "host name": rec["hostname"]}


def state_differences(got, want):
    """Lines that say how `got` differs from `want`."""
    out = []
    for key in want:
        if got[key] == want[key]:
            continue
        if isinstance(want[key], dict):
            for k in sorted(set(got[key]) | set(want[key])):
                if got[key].get(k) != want[key].get(k):
                    out.append(f"{key}: {k}: {got[key].get(k)!r}, uninterrupted: {want[key].get(k)!r}")
        else:
            out.append(f"{key}: {got[key]!r}, uninterrupted: {want[key]!r}")
    return out


def last_line(out):
    """The last line a killed run printed: the step it was in."""
    lines = [line.strip() for line in out.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1] if lines else "(nothing printed yet)"


def kill_at_random(scn, outdir):
    """An uninterrupted first run on a fresh machine sets the end state and the run's length;
    then, each on a fresh machine of its own (one sandbox serves them all, see machines in
    scripts/e2e/machine.py), `scn.kills` first runs are ended with SIGKILL (the installer and
    everything it started) at random moments of that length, each placed after the line of
    output that preceded it in the uninterrupted run, and run again to their end. Every machine must end as the uninterrupted run left its own, with no temporary
    or partial file outside the download directories and dpkg in order. KDR_E2E_SEED chooses
    the moments."""
    shutil.rmtree(outdir, ignore_errors=True)
    os.makedirs(outdir)
    seed = int(os.environ.get("KDR_E2E_SEED") or random.SystemRandom().randrange(1 << 32))
    print(f"e2e: {scn.name}: seed {seed} (KDR_E2E_SEED={seed} chooses the same moments)", flush=True)
    rng = random.Random(seed)
    c = Checker(scn.name)
    host_before = save_host(outdir)
    started = time.monotonic()

    def sandbox(name, plan, command):
        d = os.path.join(outdir, name)
        os.makedirs(d)
        with open(os.path.join(d, "plan.json"), "w") as f:
            json.dump({"build": BUILD, "fixtures": FIXTURES, "backend": KILL_BACKEND, **plan}, f, indent=1)
        if sandbox_session(d, quiet=True, command=command).returncode != 0:
            c.fail(f"{name}: the sandbox session failed")
            return None
        return os.path.join(d, "machine", "session")

    def clean(rec, label):
        c.equal(f"{label}: temporary files left behind", rec["leftovers"], [])
        c.equal(f"{label}: files written where the installer has no business", rec["foreign"], [])

    sdir = sandbox("uninterrupted", {"runs": [{"name": "run", "audit": True, "timeline": True}]}, "session")
    if not sdir:
        return c.failures, {}
    ref, want = end_state(sdir, "run")
    c.equal("uninterrupted run: exit status", ref["rc"], 0)
    clean(ref, "uninterrupted run")
    length, ends = ref["seconds"], ref["lines"]
    moments = [rng.random() * length for _ in range(scn.kills)]
    names = [f"kill-{i + 1:02}" for i in range(scn.kills)]

    def kill_at(moment):
        """The moment as the output shows it: so long after the uninterrupted run's k-th line.
        Placed so, a moment falls in the same step however fast this machine runs today."""
        k = sum(1 for t in ends if t <= moment)
        return {"after_line": k, "then": round(moment - (ends[k - 1] if k else 0.0), 3)}

    plan = {"machines": [{"name": name, "runs": [{"name": "killed", "kill": kill_at(moment)},
                                                 {"name": "rerun", "audit": True}]}
                         for name, moment in zip(names, moments)]}
    sdir = sandbox("killed", plan, "machines")
    if not sdir:
        return c.failures, {}
    for name, moment in zip(names, moments):
        mdir = os.path.join(sdir, name)
        with open(os.path.join(mdir, "killed", "run.json")) as f:
            killed = json.load(f)
        with open(os.path.join(mdir, "killed", "stdout"), "rb") as f:
            where = f'during "{last_line(f.read())}"' if killed["killed"] else "too late: the run had ended"
        rec, got = end_state(mdir, "rerun")
        c.label = f"{scn.name}/{name}"
        failures = len(c.failures)
        c.equal("exit status of the run after the kill", rec["rc"], 0)
        clean(rec, "after the kill and the run after it")
        for line in state_differences(got, want):
            c.fail(line)
        verdict = "ok" if len(c.failures) == failures else "DIFFERS"
        print(f"e2e: {scn.name}: {name} at {moment:.2f} s of {length:.2f} s, killed {where}: {verdict}", flush=True)
    c.label = scn.name
    check_host(c, host_before)
    spent = time.monotonic() - started
    print(f"e2e: {scn.name}: {scn.kills} kills and their runs after took {spent:.0f} s "
          f"({spent / (scn.kills + 1):.1f} s per machine)", flush=True)
    return c.failures, {}


def main(argv):
    if argv[1:] == ["--list"]:
        for s in SCENARIOS:
            print(s.name)
        return 0
    names = argv[1:] or [s.name for s in SCENARIOS]
    known = {s.name: s for s in SCENARIOS}
    unknown = [n for n in names if n not in known]
    if unknown:
        print(f"unknown scenario(s): {' '.join(unknown)} (see --list)", file=sys.stderr)
        return 2
    if not os.path.exists(os.path.join(BUILD, "kdr-install")):
        print("no end-to-end build: run scripts/e2e/build first", file=sys.stderr)
        return 2
    build_lock = lock(os.path.join(BUILD, ".lock"), fcntl.LOCK_SH)  # no rebuild meanwhile
    failed = 0
    for name in names:
        scn = known[name]
        print(f"e2e: {name}: {scn.doc}", flush=True)
        failures, timings = run_scenario(scn)
        for run_name, seconds in timings.items():
            native_rerun = TARGET == AMD64 and (name, run_name) == ("fresh-then-rerun", "second-run")
            note = " (target ≤ 3 s)" if native_rerun else ""
            print(f"e2e: {name}/{run_name} took {seconds:.2f} s{note}")
        for f in failures:
            print(f"FAIL {f}")
        print(f"e2e: {name}: {'FAILED' if failures else 'ok'}", flush=True)
        failed += bool(failures)
    build_lock.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
