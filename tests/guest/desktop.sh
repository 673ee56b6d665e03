# The kiosk's screen on the provisioned guest, for tests/guest/two-boots and
# tests/guest/desktop-loop (source it after scripts/vm/lib.sh; it adds to the caller's `failures`,
# calls its `phase` and `checks`, and reads `root`).
#
#   desktop_start DIR DISK NAME   boot DISK to the desktop (graphical.target) as vm_start does and
#                                 wait for the page (desktop_page)
#   desktop_page NAME             from now (the power-on, or the start of the graphical target),
#                                 screenshots every 1.5 s until Firefox shows the waiting page
#                                 full-screen (under emulation the desktop needs the machine to
#                                 itself to start in good time), then one every 30 s in the
#                                 background
#   desktop_checks                the rest of what the screen and the session must show; call
#                                 it at the end of that boot, so that GNOME's idle time passes
#                                 while the boot's other work runs
#   desktop_app                   start the stand-in measurement app; the page must move on to it
#   desktop_probe_table [PROBE...]  the probe table (tests/guest/probes): what a customer at the
#                                 keyboard, a crash or an update could do to the kiosk
#   desktop_finish                (exit trap) stop taking screenshots; show them if the run
#                                 ended before desktop_checks
#
# The checks: within desktop_page_limit seconds of power-on, Firefox shows the waiting page
# full-screen with nothing over it (no greeter, welcome window, dialog, notification, bar or
# overview), and on the way there no screenshot shows an ordinary Firefox window (tab bar, address
# bar); it stays so while the boot's other work runs; customer's automatic X11 session holds the
# settings its autostart entries make (in-guest/desktop-session); after GNOME's default idle time
# the page is still there, neither locked nor blank; once the stand-in measurement app on port
# 5000 answers, the page moves on to it within desktop_app_limit seconds; then the probe table,
# each probe judged by the kiosk's rule (the page or the app back within 20 s, nothing else on the
# screen for longer; see tests/guest/probes). tests/guest/screen judges every screenshot; they
# are kept as PNG in build/vm/screens/<run> with their verdicts in verdicts.tsv (the last ten
# runs). KDR_GUEST_BROKEN_AUTOLOGIN=1 (read by scripts/vm/prepare-image) keeps GDM from reading the
# installer's file, to see these checks fail; KDR_GUEST_PROBES="PROBE..." runs only those probes
# ("none": no probe); without it the whole table runs. Under emulation a restarted Firefox takes
# minutes to paint: the probes that end Firefox wait for it (see tests/guest/probes) and cost the
# run those minutes.

# Measured (two vCPUs under emulation on two shared cores): the page filled the screen 4 to 7
# minutes after power-on; the limits leave room for a slower, busier machine.
desktop_page_limit=${KDR_GUEST_PAGE_LIMIT:-1200}
# The page asks for the app every few seconds; under emulation beside a busy machine it moved on
# 60 to 184 s after the app's start. The limit only catches a page that never moves on.
desktop_app_limit=900
desktop_idle_default=300 # org.gnome.desktop.session idle-delay, GNOME's default

desktop_dir=
desktop_name=
desktop_t0=
desktop_watcher=
desktop_page_at=
desktop_explained=
desktop_summarised=
desktop_tool=${BASH_SOURCE[0]%/*}/probes

# The screenshots of this run, beside the last ones.
desktop_shots() {
  local top=$root/build/vm/screens
  desktop_dir=$top/$(date +%Y%m%d-%H%M%S)
  mkdir -p "$desktop_dir"
  ls -1d "$top"/*/ | head -n -10 | xargs -r rm -rf
}

# desktop_tool ARGS...: tests/guest/probes on this run's screen and screenshots.
desktop_tool() {
  "$desktop_tool" --qmp "$vm_qmp" --dir "$desktop_dir" --name "$desktop_name" --since "$desktop_t0" \
    --ssh "$(vm_ssh_command)" "$@"
}

# Whole seconds since power-on.
desktop_now() { echo $((${EPOCHREALTIME%.*} - ${desktop_t0%.*})); }

# desktop_shot LABEL: one screenshot now; prints its verdict line (seconds since power-on, kind,
# numbers, description, file).
desktop_shot() {
  desktop_tool shot "$1" 2>&1 || printf '%s\terror\t-\tno screenshot\t-\n' "$(desktop_now)"
}

desktop_start() {
  desktop_shots
  # The desktop under emulation is what the time limits below are about; the compilers and
  # tests that share this machine with it meanwhile can wait.
  vm_target=graphical.target vm_nice=-10
  vm_start "$@"
  vm_target=multi-user.target vm_nice=0
  desktop_page "$3"
}

desktop_page() {
  local line
  desktop_name=$1
  [ -n "$desktop_dir" ] || desktop_shots
  desktop_t0=$EPOCHREALTIME
  echo "guest: waiting for the kiosk page on the screen (at most ${desktop_page_limit} s); screenshots in $desktop_dir"
  # The desktop needs the machine to itself to start in good time under emulation: the boot's
  # other work waits until the page is there (or the time is up).
  line=$(desktop_tool start "$desktop_page_limit" 2>&1 | tail -n 1)
  if [ "$(cut -f2 <<<"$line")" = page ]; then
    desktop_page_at=$(cut -f1 <<<"$line")
    echo "guest: the waiting page filled the screen ${desktop_page_at%.*} s after power-on"
  else
    failures+=("desktop: Firefox did not show the waiting page full-screen within $desktop_page_limit s of power-on; the screen showed $(desktop_shown "$line")")
  fi
  while IFS= read -r line; do
    failures+=("desktop: on the way to the page, the screen showed an ordinary Firefox window: $(desktop_shown "$line")")
  done < <(desktop_verdicts | awk -F'\t' '$2 == "browser"')
  phase "$desktop_name (power-on to the kiosk page)"
  (
    trap - EXIT INT TERM
    while kill -0 "$vm_pid" 2>/dev/null; do
      sleep 30
      [ -S "$vm_qmp" ] && desktop_shot watch >/dev/null
    done
  ) </dev/null >/dev/null 2>&1 &
  desktop_watcher=$!
}

desktop_stop_watching() {
  [ -n "$desktop_watcher" ] || return 0
  kill "$desktop_watcher" 2>/dev/null || true
  wait "$desktop_watcher" 2>/dev/null || true
  desktop_watcher=
}

# The verdicts so far: seconds, kind, numbers, description, file.
desktop_verdicts() { cat "$desktop_dir/verdicts.tsv" 2>/dev/null || true; }

# desktop_wait_for KIND LIMIT LABEL: takes a screenshot every 10 s until one is KIND, for at
# most LIMIT seconds after power-on; prints the verdict line of the last one.
desktop_wait_for() {
  local line
  while :; do
    line=$(desktop_shot "$3")
    [ "$(cut -f2 <<<"$line")" != "$1" ] || break
    [ "$(desktop_now)" -lt "$2" ] || break
    kill -0 "$vm_pid" 2>/dev/null || break
    sleep 10
  done
  printf '%s\n' "$line"
}

# What a verdict line says the screen showed, for a failure message.
desktop_shown() { awk -F'\t' '{printf "%s at %d s (%s; %s)", $4, $1, $3, $5}' <<<"$1"; }

# desktop_explain: when the page never showed, what the session was doing instead (once, as soon
# as ssh answers): the details in the log, their summary with the failures, which is all a
# reader of the end of the log sees.
desktop_explain() {
  local out
  [ -z "$desktop_page_at" ] && [ -z "$desktop_explained" ] || return 0
  desktop_explained=yes
  # Copied in afresh: a disk made by an older run may carry older in-guest scripts.
  out=$(tar -C "${BASH_SOURCE[0]%/*}/in-guest" -c kiosk-state | vm_ssh 60 tar -C /root/guest -x &&
    vm_ssh 60 /root/guest/kiosk-state </dev/null 2>&1) || true
  echo "guest: the kiosk session $(desktop_now) s after power-on, without the page:"
  sed '1d; s/^/  /' <<<"$out"
  failures+=("desktop: the session $(desktop_now) s after power-on: $(sed -n '1s/^summary: //p' <<<"$out")")
}

desktop_checks() {
  local line idle_at session_at
  desktop_stop_watching
  if [ -z "$desktop_page_at" ]; then # desktop_page said why
    desktop_explain
    desktop_summary
    return 0
  fi

  # 1. The session, from inside.
  checks "desktop session" desktop-session

  # 2. Past GNOME's default idle time in the session (no input has come since it started) the
  #    page is still there: not dimmed, blanked or locked. Screenshots go on meanwhile.
  session_at=$(vm_ssh 60 'loginctl show-session "$(loginctl show-seat seat0 -p ActiveSession --value)" -p TimestampMonotonic --value' </dev/null 2>/dev/null || true)
  idle_at=$((${session_at:-0} / 1000000 + desktop_idle_default + 60))
  if [ "$(desktop_now)" -lt "$idle_at" ]; then
    echo "guest: watching the page until ${idle_at} s after power-on, a minute past GNOME's idle time"
    while [ $(($(desktop_now) + 30)) -lt "$idle_at" ]; do
      desktop_shot watch >/dev/null
      sleep 30
    done
    sleep $((idle_at - $(desktop_now))) 2>/dev/null || true
  fi
  line=$(desktop_shot idle)
  [ "$(cut -f2 <<<"$line")" = page ] ||
    failures+=("desktop: past GNOME's idle time the page was gone; the screen showed $(desktop_shown "$line")")

  # 3. Nothing came over the page or took its place from its first showing until now.
  while IFS= read -r line; do
    failures+=("desktop: after the page had shown, the screen showed $(desktop_shown "$line")")
  done < <(desktop_verdicts | awk -F'\t' -v t="$desktop_page_at" '$1 > t && $2 != "page"')

  # 4. The measurement app starts answering on port 5000: the page moves on to it.
  if desktop_app; then
    phase "desktop: session, idle time, the app"
    # 5. What a customer at the keyboard, a crash or an update could do.
    # shellcheck disable=SC2086
    desktop_probe_table ${KDR_GUEST_PROBES:-}
  fi
  desktop_summary
}

desktop_app() {
  local started line
  if ! vm_ssh 60 systemctl start kdr-guest-measurement-app.service </dev/null; then
    failures+=("desktop: the stand-in measurement app did not start")
    return 1
  fi
  started=$(desktop_now)
  line=$(desktop_wait_for app $((started + desktop_app_limit)) app)
  if [ "$(cut -f2 <<<"$line")" != app ]; then
    failures+=("desktop: the page did not move on to the measurement app within $desktop_app_limit s of its start; the screen showed $(desktop_shown "$line")")
    return 1
  fi
  echo "guest: the page moved on to the measurement app $(($(cut -f1 <<<"$line" | cut -d. -f1) - started)) s after it started"
}

# desktop_probe_table [PROBE...]: the probes (all, or those named; "none": none); each failed
# probe is a failure.
desktop_probe_table() {
  local line
  [ "${1:-}" != none ] || return 0
  echo "guest: the probes (what a customer at the keyboard, a crash or an update could do)"
  # Copied in afresh: a disk made by an older run may carry older in-guest scripts.
  tar -C "${BASH_SOURCE[0]%/*}/in-guest" -c kiosk-observer | vm_ssh 60 tar -C /root/guest -x ||
    { failures+=("probes: the in-guest observer could not be copied in"); return 0; }
  while IFS= read -r line; do
    printf '  %s\n' "$line"
    case $line in
      "FAIL "*) failures+=("desktop: ${line#FAIL }") ;;
    esac
  done < <(desktop_tool run "$@" 2>&1 || true)
  phase "desktop: the probes"
}

# The screenshots at which the screen changed, and where all of them are.
desktop_summary() {
  desktop_stop_watching
  desktop_summarised=yes
  echo "guest: screenshots (seconds after power-on, verdict, file), where the screen changed:"
  desktop_verdicts | awk -F'\t' '$4 != last {printf "  %5d s  %-7s  %s  %s\n     %s\n", $1, $2, $3, $5, $4; last = $4}'
  echo "guest: all $(desktop_verdicts | wc -l) screenshots and their verdicts: $desktop_dir"
}

# For the caller's exit trap: the screenshots of a run that ended early are shown too.
desktop_finish() {
  desktop_stop_watching
  [ -z "$desktop_dir" ] || [ -n "$desktop_summarised" ] || desktop_summary
}
