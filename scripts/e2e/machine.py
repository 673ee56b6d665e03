#!/usr/bin/python3
"""The simulated machine's side of an end-to-end session.

Runs inside scripts/sandbox (set up by scripts/e2e/machine-setup): starts the simulated backend
on 127.0.0.1:443 of the sandbox's own network, runs kdr-install the planned number of times,
and after each run records the machine's state (files with mode, owner and digest, the stand-in
programs' calls and state, what the backend saw) below the session directory.

    machine.py session PLAN.json OUTDIR     what the end-to-end scenarios run
    machine.py machines PLAN.json OUTDIR    the same for several fresh machines in turn (see
                                            machines)
    machine.py demo OUTDIR                  one run on the terminal, approved after a few
                                            seconds, then a report of what changed

The state functions (snapshot, diff, accounts) are also imported by the scenario checks.
"""

import contextlib
import fcntl
import grp
import hashlib
import json
import os
import pty
import pwd
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

ADMIN_PORT = 8080
ADMIN = f"http://127.0.0.1:{ADMIN_PORT}"

# Where the installer's work shows: everything it writes lies below these (and the agent
# stand-ins' own files below /usr and /var, which dpkg and the stand-ins account for).
STATE_ROOTS = ["/etc", "/home/korvane", "/home/customer", "/usr/local/mesh_services", "/usr/local/lib/kdr-kiosk",
               "/var/lib/kdr-agent"]
# Places the installer has no business writing to.
FOREIGN_ROOTS = ["/root", "/tmp", "/srv", "/opt"]
STUB_STATE = "/var/lib/kdr-sandbox"
STUB_LOG = "/var/log/kdr-sandbox/calls.log"
# The sandbox keeps every change in the upper layer of an overlay per top-level directory:
# what is there is exactly what was written inside, whatever the host does meanwhile.
UPPER = "/run/kdr-sandbox/layers/{}/upper"
TEMP_PREFIXES = (".kdr-write-", "kdr-write-", "kdr-sudoers-")
# Files copied out after every run whether or not they changed.
ALWAYS_COPY = ["/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/hostname", "/etc/hosts"]
COPY_LIMIT = 4 << 20

# The installer's run log.
RUN_LOG = "/var/log/kdr-install.log"

# Packages the installer installs from files; their dpkg status is recorded.
DPKG_PACKAGES = ["kdr-agent", "rustdesk"]


def must_be_inside():
    if os.environ.get("KDR_SANDBOX") != "1" or not os.path.exists("/run/kdr-sandbox/inside"):
        sys.exit("machine.py: refusing to run outside scripts/sandbox")


# ---------------------------------------------------------------------------------------------
# Machine state


def _names(st):
    try:
        owner = pwd.getpwuid(st.st_uid).pw_name
    except KeyError:
        owner = str(st.st_uid)
    try:
        group = grp.getgrgid(st.st_gid).gr_name
    except KeyError:
        group = str(st.st_gid)
    return owner, group


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 16), b""):
            h.update(chunk)
    return h.hexdigest()


def describe(path):
    """One entry of a snapshot: kind, mode, owner, group and content digest (or link target)."""
    st = os.lstat(path)
    owner, group = _names(st)
    entry = {"mode": f"{stat.S_IMODE(st.st_mode):04o}", "owner": owner, "group": group}
    if stat.S_ISREG(st.st_mode):
        entry.update(kind="file", size=st.st_size, sha256=_digest(path))
    elif stat.S_ISDIR(st.st_mode):
        entry.update(kind="dir")
    elif stat.S_ISLNK(st.st_mode):
        entry.update(kind="link", target=os.readlink(path))
    else:
        entry.update(kind="other")
    return entry


def snapshot(roots=STATE_ROOTS):
    """Every path below `roots` with its description."""
    out = {}
    for root in roots:
        if not os.path.lexists(root):
            continue
        out[root] = describe(root)
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                path = os.path.join(dirpath, name)
                try:
                    out[path] = describe(path)
                except FileNotFoundError:
                    pass
    return out


def diff(before, after):
    """{path: (old entry or None, new entry or None)} for every path that differs."""
    changes = {}
    for path in sorted(set(before) | set(after)):
        old, new = before.get(path), after.get(path)
        if old != new:
            changes[path] = (old, new)
    return changes


def written():
    """Every path written inside the sandbox so far, from the overlays' upper layers."""
    layers = os.path.dirname(os.path.dirname(UPPER))
    if not os.path.isdir(layers):
        sys.exit(f"machine.py: no overlay layers at {layers}; has scripts/sandbox changed?")
    paths = []
    for top in sorted(os.listdir(layers)):
        upper = UPPER.format(top)
        for dirpath, dirnames, filenames in os.walk(upper):
            for name in dirnames + filenames:
                paths.append("/" + top + os.path.join(dirpath, name)[len(upper):])
    return sorted(paths)


def temp_leftovers(paths):
    return [p for p in paths if os.path.basename(p).startswith(TEMP_PREFIXES) and os.path.lexists(p)]


def foreign_writes(paths):
    return [p for p in paths if p.startswith(tuple(r + "/" for r in FOREIGN_ROOTS)) and os.path.lexists(p)]


def dpkg_status(packages=DPKG_PACKAGES):
    """{package: "Status / Version"} from the dpkg database, for installed-from-file packages."""
    result = {}
    try:
        text = open("/var/lib/dpkg/status", encoding="utf-8", errors="replace").read()
    except OSError:
        return result
    for para in text.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in para.splitlines() if ": " in line and not line.startswith(" "))
        if fields.get("Package") in packages:
            result[fields["Package"]] = f"{fields.get('Status', '')} / {fields.get('Version', '')}"
    return result


def dpkg_journal():
    """The entries of the real dpkg's journal: none unless dpkg was interrupted."""
    try:
        return sorted(n for n in os.listdir("/var/lib/dpkg/updates") if n.isdigit())
    except FileNotFoundError:
        return []


def dpkg_audit():
    """What `dpkg --audit` says about the real dpkg's packages: nothing when all is well."""
    return subprocess.run(["dpkg", "--audit"], capture_output=True, text=True).stdout


def stub_state():
    """The stand-ins' state: units, packages, capabilities, RustDesk and mesh agent records."""
    out = {}
    for dirpath, _, filenames in os.walk(STUB_STATE):
        for name in filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, STUB_STATE)
            # The tests' own knobs, and the package lists the simulated archive serves.
            if rel.startswith(("hooks/", "apt-mirror/")) or rel in ("apt-updated", "fail"):
                continue
            with open(path, "rb") as f:
                out[rel] = f.read().decode("utf-8", "replace")
    return dict(sorted(out.items()))


def read_calls():
    try:
        with open(STUB_LOG, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def host_state():
    """What scripts/host-snapshot records of this (simulated) machine."""
    proc = subprocess.run([os.path.join(ROOT, "scripts", "host-snapshot"), "save", "/dev/stdout"],
                          capture_output=True, text=True, check=True)
    return proc.stdout


def machine_state():
    """Everything a command that must change nothing could change: the installer's files, the run
    log, the stand-ins' state and the host snapshot's view."""
    return {"files": snapshot(STATE_ROOTS + [RUN_LOG]), "stubs": stub_state(), "host": host_state()}


def copy_out(paths, dest):
    for path in paths:
        if not os.path.isfile(path) or os.path.islink(path) or os.path.getsize(path) > COPY_LIMIT:
            continue
        target = os.path.join(dest, path.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(path, target)


# ---------------------------------------------------------------------------------------------
# Accounts (read from copies of the account files, so the checks can use them too)


def read_table(path):
    """Lines of a colon-separated account file, keyed by their first field."""
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields and fields[0]:
                rows[fields[0]] = fields
    return rows


def accounts(etc):
    """{user: {uid, gid, home, shell, groups, hash}} from passwd, group and shadow below `etc`."""
    passwd = read_table(os.path.join(etc, "passwd"))
    groups = read_table(os.path.join(etc, "group"))
    shadow = read_table(os.path.join(etc, "shadow"))
    gid_names = {g[2]: name for name, g in groups.items()}
    out = {}
    for name, p in passwd.items():
        member_of = sorted(g for g, row in groups.items() if name in row[3].split(","))
        out[name] = {
            "uid": int(p[2]),
            "gid": int(p[3]),
            "group": gid_names.get(p[3], p[3]),
            "home": p[5],
            "shell": p[6],
            "groups": member_of,
            "hash": shadow.get(name, [name, ""])[1],
        }
    return out


def password_matches(password, hashed):
    """Whether `hashed` (a shadow field) is the hash of `password`."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return hashed.startswith("$") and crypt.crypt(password, hashed) == hashed


# ---------------------------------------------------------------------------------------------
# The simulated backend


def _opener():
    return urllib.request.build_opener(urllib.request.ProxyHandler({}))


def admin(target, method="POST"):
    req = urllib.request.Request(ADMIN + target, method=method, data=b"" if method == "POST" else None)
    with _opener().open(req, timeout=10) as resp:
        return json.loads(resp.read() or b"null")


def program(build, name):
    """How to start a program of `build`: directly, or through the emulator wrapper that a
    build for another architecture has in run/."""
    wrapper = os.path.join(build, "run", name)
    return wrapper if os.path.exists(wrapper) else os.path.join(build, name)


def start_backend(build, fixtures, settings, log_path):
    """Starts the simulated backend: HTTPS on 127.0.0.1:443, its admin API on ADMIN_PORT."""
    port_file = "/run/kdr-e2e-backend.ports"
    args = [
        program(build, "kdr-mock-backend"),
        "--tls-listen", "127.0.0.1:443",
        "--listen", f"127.0.0.1:{ADMIN_PORT}",
        "--cert", os.path.join(fixtures, "ca", "server.pem"),
        "--key", os.path.join(fixtures, "ca", "server.key"),
        "--files", os.path.join(fixtures, "files"),
        "--port-file", port_file,
    ]
    for key, value in settings.items():
        for v in value if isinstance(value, list) else [value]:
            args.append(f"--{key}={v}")
    log = open(log_path, "wb")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log)
    deadline = time.monotonic() + 15
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            sys.exit(f"machine.py: the simulated backend did not start (see {log_path})")
        time.sleep(0.05)
    return proc


def stop_backend(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()


# ---------------------------------------------------------------------------------------------
# Installer runs


def installer_env():
    """The environment of an operator's root shell: no proxy, no setting overridden, no CA override."""
    drop = {"KDR_BASE_URL", "KDR_ADMIN_URL", "KDR_KIOSK_PASSWORD", "SSL_CERT_FILE", "SSL_CERT_DIR",
            "DISPLAY", "WAYLAND_DISPLAY"}
    env = {k: v for k, v in os.environ.items() if k not in drop and not k.lower().endswith("_proxy")}
    env.update(HOME="/root", LANG="C.UTF-8", USER="root", LOGNAME="root")
    return env


# The installer started from a terminal of the kiosk account's own session, as a technician does
# where the machine's only administrator is named customer: its shell, the leader of a session
# of its own, leaves a job running in that session (its process ID in KIOSK_SESSION_JOB) and
# starts the installer through sudo.
KIOSK_SESSION_JOB = "/dev/shm/kdr-e2e-kiosk-session-job"
FROM_KIOSK_SESSION = ("setsid", "--wait", "setpriv", "--reuid=customer", "--regid=customer", "--init-groups", "/bin/sh", "-c",
                      f'sleep 600 </dev/null >/dev/null 2>&1 & echo $! >{KIOSK_SESSION_JOB}; exec sudo -n "$@"', "sh")
# The groups that administer a machine; no process of the kiosk account may hold one after a run.
ADMIN_GROUPS = ("sudo", "admin", "wheel", "lxd", "docker", "disk", "adm", "lpadmin", "sambashare")

# A bounded run (a check among a hostile user's files): killed after this long, and its address
# space capped, so that a read without end fails there instead of filling this machine.
BOUNDED_SECONDS = 30
BOUNDED_MEMORY = 1 << 30


def _cap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (BOUNDED_MEMORY, BOUNDED_MEMORY))


def run_installer(exe, args, stdin_text, capture=True, bounded=False, kill=None, timeline=False, prefix=()):
    """Runs the installer; the result holds its exit status, time and peak memory, and whether
    it had to be killed (only a `bounded` run is). With `kill` ({"after_line": k, "then":
    seconds}) ends it and every process it started with SIGKILL, as a crash or a pulled plug
    would, that long after its k-th line of output; with `timeline` records when each line of
    output ended. `prefix` comes before the installer's command line (see FROM_KIOSK_SESSION)."""
    os.umask(0o022)
    started = time.monotonic()
    if kill is not None or timeline:
        return _run_watched(exe, args, stdin_text, kill, started)
    pipe = subprocess.PIPE if capture else None
    proc = subprocess.Popen([*prefix, exe, *args], stdin=subprocess.PIPE, stdout=pipe, stderr=pipe, env=installer_env(),
                            cwd="/root", preexec_fn=_cap_memory if bounded else None)
    output = {}
    readers = [threading.Thread(target=lambda k=k, f=f: output.__setitem__(k, f.read()))
               for k, f in (("out", proc.stdout), ("err", proc.stderr)) if f]
    for t in readers:
        t.start()
    try:
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
    except BrokenPipeError:
        pass
    # Its peak memory is the high-water mark the kernel keeps for the program since it started
    # (Popen returns once it has), looked at while it runs: the child's resource usage would
    # count this process's memory too, which the child had until it started the program.
    killed = False
    peak = 0
    while proc.poll() is None:
        peak = max(peak, _high_water_kib(proc.pid))
        if bounded and time.monotonic() - started > BOUNDED_SECONDS:
            proc.kill()
            killed = True
            proc.wait()
            break
        time.sleep(0.02)
    for t in readers:
        t.join()
    result = {"rc": proc.returncode, "seconds": round(time.monotonic() - started, 3), "max_rss_kib": peak,
              "killed": killed}
    return result, output.get("out", b""), output.get("err", b"")


def _high_water_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _run_watched(exe, args, stdin_text, kill, started):
    proc = subprocess.Popen([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=installer_env(), cwd="/root", start_new_session=True)
    out, err, lines = bytearray(), bytearray(), []
    progress = threading.Condition()

    def read(stream, buf, ends):
        while data := os.read(stream.fileno(), 65536):
            with progress:
                buf += data
                if ends is not None:
                    ends.extend([round(time.monotonic() - started, 3)] * data.count(b"\n"))
                progress.notify_all()
        with progress:
            progress.notify_all()

    readers = [threading.Thread(target=read, args=(proc.stdout, out, lines), daemon=True),
               threading.Thread(target=read, args=(proc.stderr, err, None), daemon=True)]
    for t in readers:
        t.start()
    proc.stdin.write(stdin_text.encode())
    proc.stdin.close()
    killed = False
    if kill is not None:
        with progress:
            while len(lines) < kill["after_line"] and proc.poll() is None:
                progress.wait(0.05)
        deadline = time.monotonic() + kill["then"]
        while proc.poll() is None and time.monotonic() < deadline:
            time.sleep(min(0.01, max(0.0, deadline - time.monotonic())))
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            killed = True
    proc.wait()
    for t in readers:
        t.join(30)
    result = {"rc": proc.returncode, "seconds": round(time.monotonic() - started, 3), "lines": lines}
    if kill is not None:
        result["killed"] = killed
    return result, bytes(out), bytes(err)


def run_on_terminal(exe, args, columns):
    """Runs the installer as on an operator's console: a pseudo-terminal `columns` wide is its
    standard input, output and error. Returns its result and every byte it wrote there."""
    os.umask(0o022)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))
    started = time.monotonic()
    proc = subprocess.Popen([exe, *args], stdin=slave, stdout=slave, stderr=slave, cwd="/root",
                            env=dict(installer_env(), TERM="xterm"), start_new_session=True)
    os.close(slave)
    out = bytearray()
    while True:
        ready, _, _ = select.select([master], [], [], 0.2)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # EIO: nothing holds the terminal open any more
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    rc = proc.wait()
    return {"rc": rc, "seconds": round(time.monotonic() - started, 3)}, bytes(out), b""


def record_run(outdir, name, baseline, result, out, err, calls_before, requests_before, foreign_before):
    """Writes what one run did and left: transcript, calls, state, files changed so far."""
    d = os.path.join(outdir, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "stdout"), "wb") as f:
        f.write(out)
    with open(os.path.join(d, "stderr"), "wb") as f:
        f.write(err)
    snap = snapshot()
    calls = read_calls()
    requests = admin("/admin/requests", "GET")
    paths = written()
    record = {
        **result,
        "calls": calls[calls_before:],
        "requests": requests[requests_before:],
        "backend": admin("/admin/state", "GET"),
        "stubs": stub_state(),
        "dpkg": dpkg_status(),
        "dpkg_journal": dpkg_journal(),
        "leftovers": temp_leftovers(paths),
        "foreign": [p for p in foreign_writes(paths) if p not in foreign_before],
        "hostname": open("/proc/sys/kernel/hostname").read().strip(),
        "kiosk_sudo": sudo_rights("customer"),
        # Before the tries, which leave a credential of their own.
        "kiosk_sudo_cached": os.path.exists("/run/sudo/ts/customer"),
        "kiosk_admin_processes": admin_processes("customer"),
    }
    record["kiosk_sudo_tries"] = sudo_tries("customer")
    subprocess.run(["rm", "-f", "/run/sudo/ts/customer"], check=True)
    with open(os.path.join(d, "run.json"), "w") as f:
        json.dump(record, f, indent=1)
    with open(os.path.join(d, "snapshot.json"), "w") as f:
        json.dump(snap, f)
    changed = [p for p, (_, new) in diff(baseline, snap).items() if new and new["kind"] == "file"]
    copy_out(sorted(set(changed) | set(ALWAYS_COPY)), os.path.join(d, "files"))
    return snap, len(calls), len(requests)


def sudo_rights(user):
    """What `sudo -l` says `user` may run, or None when there is no such account."""
    if subprocess.run(["id", user], capture_output=True).returncode != 0:
        return None
    r = subprocess.run(["sudo", "-n", "-l", "-U", user], capture_output=True, text=True)
    return r.stdout.strip()


def sudo_tries(user, password="brisk-harbour"):
    """What sudo answers `user` asking, with its password, to run a command: from a process with
    the account's groups, and from one that still holds sudo and adm (a session older than the
    run). None when there is no such account."""
    if subprocess.run(["id", user], capture_output=True).returncode != 0:
        return None
    tries = {}
    for label, groups in (("its groups", "--init-groups"), ("holding sudo and adm", "--groups=sudo,adm")):
        r = subprocess.run(["setpriv", f"--reuid={user}", f"--regid={user}", groups, "/bin/sh", "-c",
                            'printf "%s\\n" "$0" | sudo -S -p "" true', password],
                           capture_output=True, text=True, timeout=60)
        tries[label] = {"rc": r.returncode, "output": (r.stdout + r.stderr).strip()}
    return tries


def admin_processes(user):
    """The processes of `user` that hold an administrators' group: "<command> (<groups>)"."""
    try:
        uid = pwd.getpwnam(user).pw_uid
    except KeyError:
        return []
    gids = {}
    for name in ADMIN_GROUPS:
        try:
            gids[grp.getgrnam(name).gr_gid] = name
        except KeyError:
            pass
    found = []
    for pid in sorted((int(p) for p in os.listdir("/proc") if p.isdigit())):
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if fields.get("State", "").startswith("Z") or str(uid) not in fields.get("Uid", "").split():
            continue
        held = [gids[g] for g in map(int, fields.get("Groups", "").split() + fields.get("Gid", "").split()[:1]) if g in gids]
        if held:
            found.append(f"{fields.get('Name', '?')} ({', '.join(sorted(set(held)))})")
    return found


def refuse(lines):
    """Makes the stand-ins fail the calls named in `lines` (see scripts/sandbox-stubs/lib.sh)."""
    path = os.path.join(STUB_STATE, "fail")
    if lines:
        with open(path, "w") as f:
            f.write(lines)
    elif os.path.exists(path):
        os.remove(path)


def session(plan_path, outdir):
    """Runs a plan: {"backend": {setting: value}, "setup": [shell command],
    "runs": [{"name", "stdin", "args", "admin": [target], "stub_fail": lines or "" or None,
              "before": [shell command], "during": shell command, "after": [shell command],
              "same_state": bool, "bounded": bool, "kill": {"after_line", "then"}, "timeline": bool,
              "audit": bool, "terminal": columns, "from_kiosk_session": bool}]}.
    "setup" commands make the machine what the scenario needs before its baseline is taken;
    "before" commands change the machine before the run, "after" commands once it is recorded;
    "during" runs as the kiosk account for as long as the run does; with "same_state" the
    machine's state before and after the run is recorded; a "bounded" run is limited in time and
    memory, "kill" ends the run at that moment and "timeline" records when each line of its
    output ended (see run_installer); "audit" records what `dpkg --audit` says afterwards; with
    "terminal" the run has a pseudo-terminal that wide instead of pipes, and its "stdout" is all
    it wrote there; "from_kiosk_session" starts the installer from a terminal of the kiosk
    account's own session (FROM_KIOSK_SESSION)."""
    with serving(plan_path, outdir) as plan:
        run_plan(plan["build"], plan["runs"], outdir, plan.get("setup", ()))


@contextlib.contextmanager
def serving(plan_path, outdir):
    """The plan at plan_path, with the stand-in backend it asks for running meanwhile."""
    must_be_inside()
    with open(plan_path) as f:
        plan = json.load(f)
    os.makedirs(outdir, exist_ok=True)
    backend = start_backend(plan["build"], plan["fixtures"], plan.get("backend", {}), os.path.join(outdir, "backend.log"))
    try:
        yield plan
    finally:
        stop_backend(backend)


def machines(plan_path, outdir):
    """Runs the runs of several machines one after the other: {"backend": {...}, "machines":
    [{"name", "runs": [as for session]}]}. Each machine starts as this sandbox's own was set up,
    with writes of its own that are thrown away after it (overlays on the sandbox's, in a mount
    namespace of its own) and a host name of its own; one backend serves them all. What each
    left is kept below OUTDIR/<name>, as session keeps it."""
    with serving(plan_path, outdir) as plan:
        for m in plan["machines"]:
            subprocess.run(["unshare", "--mount", "--uts", "--propagation", "private", sys.executable,
                            os.path.abspath(__file__), "machine", plan_path, outdir, m["name"]], check=True)
            shutil.rmtree(MACHINES, ignore_errors=True)


# The writes of the machine that `machines` runs now.
MACHINES = "/run/kdr-e2e-machine"


def one_machine(plan_path, outdir, name):
    """One machine of `machines`, in the mount and UTS namespaces made for it."""
    global UPPER
    with open(plan_path) as f:
        plan = json.load(f)
    runs = next(m["runs"] for m in plan["machines"] if m["name"] == name)
    tops = sorted(os.listdir(os.path.dirname(os.path.dirname(UPPER))))
    for top in tops:
        upper, work = f"{MACHINES}/{top}/upper", f"{MACHINES}/{top}/work"
        os.makedirs(upper)
        os.makedirs(work)
        subprocess.run(["mount", "-t", "overlay", f"kdr-e2e-{top}", "-o",
                        f"lowerdir=/{top},upperdir={upper},workdir={work}", f"/{top}"], check=True)
    UPPER = MACHINES + "/{}/upper"
    os.chmod("/tmp", 0o1777)
    run_plan(plan["build"], runs, os.path.join(outdir, name))


def run_plan(build, runs, outdir, setup=()):
    """Runs `setup`, then `runs` (see session) on this machine and records what each one did and
    left."""
    os.makedirs(outdir, exist_ok=True)
    for command in setup:
        subprocess.run(["/bin/sh", "-c", command], check=True)
    baseline = snapshot()
    with open(os.path.join(outdir, "baseline.json"), "w") as f:
        json.dump(baseline, f)
    copy_out(ALWAYS_COPY, os.path.join(outdir, "baseline-files"))
    calls_before, requests_before = len(read_calls()), len(admin("/admin/requests", "GET"))
    foreign_before = set(foreign_writes(written()))
    for run in runs:
        for target in run.get("admin", []):
            admin(target)
        if run.get("stub_fail") is not None:
            refuse(run["stub_fail"])
        for command in run.get("before", []):
            subprocess.run(["/bin/sh", "-c", command], check=True)
        d = os.path.join(outdir, run["name"])
        os.makedirs(d, exist_ok=True)
        if run.get("same_state"):
            with open(os.path.join(d, "state-before.json"), "w") as f:
                json.dump(machine_state(), f)
        during = None
        if run.get("during"):
            # As the kiosk account, alone in its process group so that all of it can be ended.
            during = subprocess.Popen(["setpriv", "--reuid=customer", "--regid=customer", "--init-groups",
                                       "/bin/sh", "-c", run["during"]], start_new_session=True)
            time.sleep(0.2)
        try:
            if run.get("terminal"):
                result, out, err = run_on_terminal(program(build, "kdr-install"), run.get("args", []),
                                                   run["terminal"])
            else:
                result, out, err = run_installer(program(build, "kdr-install"), run.get("args", []),
                                                 run.get("stdin", ""), bounded=run.get("bounded", False),
                                                 kill=run.get("kill"), timeline=run.get("timeline"),
                                                 prefix=FROM_KIOSK_SESSION if run.get("from_kiosk_session") else ())
        finally:
            if during:
                os.killpg(during.pid, 9)
                during.wait()
        if run.get("audit"):
            result["dpkg_audit"] = dpkg_audit()
        if run.get("same_state"):
            with open(os.path.join(d, "state-after.json"), "w") as f:
                json.dump(machine_state(), f)
        if run.get("kill") is not None:
            # What a run cut short left is judged by the run after it: kept here is only how
            # far it got. The commands and requests it made are its own, not the next run's.
            for name, data in (("stdout", out), ("stderr", err)):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(data)
            with open(os.path.join(d, "run.json"), "w") as f:
                json.dump(result, f, indent=1)
            calls_before, requests_before = len(read_calls()), len(admin("/admin/requests", "GET"))
            continue
        if os.path.exists(RUN_LOG):
            shutil.copyfile(RUN_LOG, os.path.join(d, "kdr-install.log"))
            with open(os.path.join(d, "kdr-install.log.json"), "w") as f:
                json.dump(describe(RUN_LOG), f)
        _, calls_before, requests_before = record_run(outdir, run["name"], baseline, result, out, err,
                                                      calls_before, requests_before, foreign_before)
        for command in run.get("after", []):
            subprocess.run(["/bin/sh", "-c", command], check=True)


# ---------------------------------------------------------------------------------------------
# Demo


def approve_when_pending(delay, stop):
    """Waits for the machine's enrolment intent, then approves it `delay` seconds later."""
    while not stop.is_set():
        machines = admin("/admin/state", "GET").get("machines", {})
        pending = [mid for mid, m in machines.items() if m.get("status") == "pending"]
        if pending:
            if stop.wait(delay):
                return
            admin("/admin/approve?machine_id=" + urllib.request.quote(pending[0]))
            # One write, and on a terminal the installer's status line (how long it has waited)
            # erased first: the installer redraws it meanwhile.
            erase = "\r\x1b[K" if sys.stdout.isatty() else ""
            sys.stdout.write(erase + "\n[demo] An administrator approves the machine in the admin console (here: the\n"
                             "[demo] stand-in backend's admin API). The installer notices at its next poll.\n\n")
            sys.stdout.flush()
            return
        stop.wait(0.2)


def demo(outdir):
    must_be_inside()
    build = os.environ["KDR_E2E_BUILD"]
    fixtures = os.environ["KDR_E2E_FIXTURES"]
    os.makedirs(outdir, exist_ok=True)
    baseline = snapshot()
    copy_out(ALWAYS_COPY, os.path.join(outdir, "baseline-files"))
    calls_before, stubs_before = len(read_calls()), stub_state()
    # Served slowly, the RustDesk stand-in (1 MiB) takes about four seconds, long enough for its
    # progress to show on the terminal, as a real download's does.
    backend = start_backend(build, fixtures, {"rate": str(256 * 1024)}, os.path.join(outdir, "backend.log"))
    stop = threading.Event()
    approver = threading.Thread(target=approve_when_pending, args=(4, stop), daemon=True)
    approver.start()
    try:
        print("[demo] root@operator-desktop:~# kdr-install\n", flush=True)
        result, _, _ = run_installer(program(build, "kdr-install"), [], "", capture=False)
    finally:
        stop.set()
        stop_backend(backend)
    print(f"\n[demo] kdr-install exited with status {result['rc']} after {result['seconds']:.1f} s.\n")
    after = snapshot()
    copy_out(ALWAYS_COPY, os.path.join(outdir, "final-files"))
    report(baseline, after, os.path.join(outdir, "baseline-files", "etc"), os.path.join(outdir, "final-files", "etc"),
           stubs_before, read_calls()[calls_before:])
    show_run_log()

    host = open("/proc/sys/kernel/hostname").read().strip()
    print(f"\n[demo] Is the machine still as provisioned? `kdr-install check` compares without changing anything.")
    print(f"[demo] root@{host}:~# kdr-install check\n", flush=True)
    checked, _, _ = run_installer(program(build, "kdr-install"), ["check"], "", capture=False)
    print(f"\n[demo] kdr-install check exited with status {checked['rc']} (0: nothing would change).")
    return result["rc"] or checked["rc"]


def show_run_log(tail=12):
    """Where the run log is, and how the run it holds ended."""
    st = describe(RUN_LOG)
    with open(RUN_LOG, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    print(f"\nRun log for support: {RUN_LOG} (mode {st['mode']}, {st['owner']}:{st['group']}, {len(lines)} lines)")
    print(f"  ... its last {tail} lines:")
    for line in lines[-tail:]:
        print(f"  {line}")


def report(before, after, etc_before, etc_after, stubs_before, calls):
    """Prints what changed on the machine: accounts, files, services, packages, commands."""
    print("What changed on the simulated machine")
    print("=====================================")
    old, new = accounts(etc_before), accounts(etc_after)
    print("\nAccounts")
    for name in sorted(new):
        a = new[name]
        if name in old and old[name] == a:
            continue
        what = "new" if name not in old else "changed"
        password = "password set" if a["hash"].startswith("$") else "no password"
        groups = " ".join(a["groups"]) or "-"
        print(f"  {what:8} {name:10} uid {a['uid']:<5} home {a['home']:<16} shell {a['shell']:<10} "
              f"groups: {groups}; {password}")

    print("\nFiles and directories (mode, owner:group)")
    account_files = {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid", "/etc/subgid"}
    for path, (was, now) in diff(before, after).items():
        if path.rstrip("-") in account_files:
            continue
        if now is None:
            print(f"  removed                          {path}")
            continue
        what = "added" if was is None else "changed"
        extra = f"  {now['size']} bytes" if now["kind"] == "file" else ("/" if now["kind"] == "dir" else "")
        if now["kind"] == "link":
            extra = f" -> {now['target']}"
        print(f"  {what:8} {now['mode']} {now['owner'] + ':' + now['group']:<20} {path}{extra}")
    print("  (account files /etc/passwd, group, shadow, gshadow, subuid, subgid: updated by useradd/chpasswd)")

    stubs = stub_state()
    print("\nServices (stand-in systemctl)")
    units = sorted({k.split("/", 1)[1].rsplit(".", 1)[0] for k in stubs if k.startswith("units/")})
    for unit in units:
        flags = [f for f in ("enabled", "active") if f"units/{unit}.{f}" in stubs]
        print(f"  {unit:12} {' '.join(flags)}")

    print("\nPackages")
    shown = {"installed": "installed", "config-files": "removed", "purged": "not installed", "": "not installed"}
    for key, value in stubs.items():
        if not key.startswith("packages/"):
            continue
        was, now = shown[stubs_before.get(key, "").strip()], shown[value.strip()]
        if now != was:
            print(f"  {key.split('/', 1)[1]:22} {was} -> {now}   (stand-in apt-get)")
    for name, status in dpkg_status().items():
        print(f"  {name:22} {status}   (installed from its .deb by dpkg)")

    print(f"\nCommands the installer ran through the stand-ins ({len(calls)})")
    for line in calls:
        print(f"  {line}")


def main(argv):
    if len(argv) == 4 and argv[1] == "session":
        session(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "machines":
        machines(argv[2], argv[3])
        return 0
    if len(argv) == 5 and argv[1] == "machine":
        one_machine(argv[2], argv[3], argv[4])
        return 0
    if len(argv) == 3 and argv[1] == "demo":
        return demo(argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
