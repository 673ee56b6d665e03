# The kiosk's screen on the provisioned guest, for tests/guest/two-boots (source it after
# scripts/vm/lib.sh; it adds to the caller's `failures` and `phases` through `phase`).
#
#   desktop_start DIR DISK NAME   boot DISK to the desktop (graphical.target) as vm_start does,
#                                 wait until Firefox shows the waiting page full-screen (under
#                                 emulation the desktop needs the machine to itself to start
#                                 in good time), then keep taking screenshots in the background
#   desktop_checks                the rest of what the screen and the session must show; call
#                                 it at the end of that boot, so that GNOME's idle time passes
#                                 while the boot's other work runs
#   desktop_finish                (exit trap) stop taking screenshots; show them if the run
#                                 ended before desktop_checks
#
# The checks: within desktop_page_limit seconds of power-on, Firefox shows the waiting page
# full-screen with nothing over it (no greeter, welcome window, dialog, notification, bar or
# overview); it stays so while the boot's other work runs; customer's automatic X11 session
# holds the settings its autostart entries make (in-guest/desktop-session); after GNOME's
# default idle time the page is still there, neither locked nor blank; and once the stand-in
# measurement app on port 5000 answers, the page moves on to it within desktop_app_limit
# seconds. tests/guest/screen judges every screenshot; all of them are kept as PNG in
# build/vm/screens/<run> with their verdicts in verdicts.tsv (the last ten runs).
# KDR_GUEST_BROKEN_AUTOLOGIN=1 (read by scripts/vm/prepare-image) keeps GDM from reading the
# installer's file, to see these checks fail.

# Measured (two vCPUs under emulation on two shared cores): the page filled the screen 4 to 7
# minutes after power-on; the limits leave room for a slower, busier machine.
desktop_page_limit=${KDR_GUEST_PAGE_LIMIT:-1200}
desktop_app_limit=180
desktop_idle_default=300 # org.gnome.desktop.session idle-delay, GNOME's default

desktop_dir=
desktop_name=
desktop_t0=
desktop_watcher=
desktop_page_at=
desktop_summarised=
desktop_screen=${BASH_SOURCE[0]%/*}/screen

# The screenshots of this run, beside the last ones.
desktop_shots() {
  local top=$root/build/vm/screens
  desktop_dir=$top/$(date +%Y%m%d-%H%M%S)
  mkdir -p "$desktop_dir"
  ls -1d "$top"/*/ | head -n -10 | xargs -r rm -rf
}

# desktop_shot LABEL: one screenshot now; prints its verdict line
# (seconds since power-on, kind, numbers, description, file) and adds it to verdicts.tsv.
desktop_shot() {
  local t=$((SECONDS - desktop_t0)) file verdict
  file=$desktop_dir/$desktop_name-$(printf '%04d' "$t")s-$1.png
  verdict=$("$desktop_screen" shot "$vm_qmp" "$file" 2>&1) || verdict=$(printf 'error\t-\t%s' "$verdict")
  printf '%s\t%s\t%s\n' "$t" "$verdict" "$file" | tee -a "$desktop_dir/verdicts.tsv"
}

desktop_start() {
  local line
  desktop_name=$3
  desktop_shots
  # The desktop under emulation is what the time limits below are about; the compilers and
  # tests that share this machine with it meanwhile can wait.
  vm_target=graphical.target vm_nice=-10
  vm_start "$@"
  vm_target=multi-user.target vm_nice=0
  desktop_t0=$SECONDS
  echo "guest: waiting for the kiosk page on the screen (at most ${desktop_page_limit} s); screenshots in $desktop_dir"
  # The desktop needs the machine to itself to start in good time under emulation: the boot's
  # other work waits until the page is there (or the time is up).
  line=$(desktop_wait_for page "$desktop_page_limit" start)
  if [ "$(cut -f2 <<<"$line")" = page ]; then
    desktop_page_at=$(cut -f1 <<<"$line")
    echo "guest: the waiting page filled the screen ${desktop_page_at} s after power-on"
  else
    failures+=("desktop: Firefox did not show the waiting page full-screen within $desktop_page_limit s of power-on; the screen showed $(desktop_shown "$line")")
  fi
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

# The watcher's verdicts so far: seconds, kind, numbers, description, file.
desktop_verdicts() { cat "$desktop_dir/verdicts.tsv" 2>/dev/null || true; }

# desktop_wait_for KIND LIMIT LABEL: takes a screenshot every 10 s until one is KIND, for at
# most LIMIT seconds after power-on; prints the verdict line of the last one.
desktop_wait_for() {
  local line
  while :; do
    line=$(desktop_shot "$3")
    [ "$(cut -f2 <<<"$line")" != "$1" ] || break
    [ $((SECONDS - desktop_t0)) -lt "$2" ] || break
    kill -0 "$vm_pid" 2>/dev/null || break
    sleep 10
  done
  printf '%s\n' "$line"
}

# What a verdict line says the screen showed, for a failure message.
desktop_shown() { awk -F'\t' '{printf "%s at %d s (%s; %s)", $4, $1, $3, $5}' <<<"$1"; }

desktop_checks() {
  local line idle_at session_at started
  desktop_stop_watching
  if [ -z "$desktop_page_at" ]; then # desktop_start said why
    desktop_summary
    return 0
  fi

  # 1. The session, from inside.
  checks "desktop session" desktop-session

  # 2. Past GNOME's default idle time in the session (no input has come since it started) the
  #    page is still there: not dimmed, blanked or locked. Screenshots go on meanwhile.
  session_at=$(vm_ssh 60 'loginctl show-session "$(loginctl show-seat seat0 -p ActiveSession --value)" -p TimestampMonotonic --value' </dev/null 2>/dev/null || true)
  idle_at=$(( ${session_at:-0} / 1000000 + desktop_idle_default + 60 ))
  if [ $((SECONDS - desktop_t0)) -lt "$idle_at" ]; then
    echo "guest: watching the page until ${idle_at} s after power-on, a minute past GNOME's idle time"
    while [ $((SECONDS - desktop_t0 + 30)) -lt "$idle_at" ]; do
      desktop_shot watch >/dev/null
      sleep 30
    done
    sleep $((idle_at - (SECONDS - desktop_t0))) 2>/dev/null || true
  fi
  line=$(desktop_shot idle)
  [ "$(cut -f2 <<<"$line")" = page ] ||
    failures+=("desktop: past GNOME's idle time the page was gone; the screen showed $(desktop_shown "$line")")

  # 3. Nothing came over the page or took its place from its first showing until now.
  while IFS= read -r line; do
    failures+=("desktop: after the page had shown, the screen showed $(desktop_shown "$line")")
  done < <(desktop_verdicts | awk -F'\t' -v t="$desktop_page_at" '$1 > t && $2 != "page"')

  # 4. The measurement app starts answering on port 5000: the page moves on to it.
  if vm_ssh 60 systemctl start kdr-guest-measurement-app.service </dev/null; then
    started=$((SECONDS - desktop_t0))
    line=$(desktop_wait_for app $((started + desktop_app_limit)) app)
    if [ "$(cut -f2 <<<"$line")" = app ]; then
      echo "guest: the page moved on to the measurement app $(($(cut -f1 <<<"$line") - started)) s after it started"
    else
      failures+=("desktop: the page did not move on to the measurement app within $desktop_app_limit s of its start; the screen showed $(desktop_shown "$line")")
    fi
  else
    failures+=("desktop: the stand-in measurement app did not start")
  fi
  desktop_summary
}

# The screenshots at which the screen changed, and where all of them are.
desktop_summary() {
  desktop_stop_watching
  desktop_summarised=yes
  echo "guest: screenshots (seconds after power-on, verdict, file), where the screen changed:"
  desktop_verdicts | awk -F'\t' '$4 != last {printf "  %5d s  %-5s  %s  %s\n     %s\n", $1, $2, $3, $5, $4; last = $4}'
  echo "guest: all $(desktop_verdicts | wc -l) screenshots and their verdicts: $desktop_dir"
}

# For the caller's exit trap: the screenshots of a run that ended early are shown too.
desktop_finish() {
  desktop_stop_watching
  [ -z "$desktop_dir" ] || [ -n "$desktop_summarised" ] || desktop_summary
}
