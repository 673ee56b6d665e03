# Checks run inside the guest machine. Each check is one line of the table that calls it:
#   check LABEL COMMAND...
# prints "ok   LABEL" or "FAIL LABEL: <what the command said>", and the script that sources this
# file ends with status 1 when any check failed.
failed=0

check() {
  local label=$1 out
  shift
  if out=$("$@" 2>&1); then
    printf 'ok   %s\n' "$label"
  else
    printf 'FAIL %s: %s\n' "$label" "$(printf '%s' "$out" | tail -n 8 | tr '\n' '|' | sed 's/|$//; s/|/ | /g')"
    failed=1
  fi
}

# Shown for a reader of the log, not judged: warnings of this boot other than the kernel's
# and those of the test's own ssh sessions.
journal_warnings() {
  echo "journal warnings of this boot:"
  journalctl -b -p warning -q --no-pager -o short | grep -v -e ' kernel: ' -e ' sshd\[[0-9]*\]: pam_' |
    sed 's/^/     /' | tail -n 30
}

finish() {
  exit $failed
}

# --- small predicates the tables use

enabled() { systemctl is-enabled "$1"; }

# A service just (re)started may need a moment to settle.
active() {
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    systemctl is-active --quiet "$1" && return 0
    sleep 1
  done
  systemctl status --no-pager --lines=5 "$1"
  return 1
}

no_failed_units() {
  local units
  units=$(systemctl list-units --failed --no-legend --plain)
  [ -z "$units" ] || { echo "$units"; return 1; }
}

# same WHAT GOT WANT: GOT is WANT, and not empty: two missing values are equal, and a check must
# fail when what it checks is absent.
same() {
  [ -n "$3" ] && [ "$2" = "$3" ] || { echo "$1: got '$2', want '$3'"; return 1; }
}

# The access ID the installer recorded is an ID (digits, not a message of RustDesk's) and the
# one RustDesk itself reports.
rustdesk_id_recorded() {
  local recorded reported
  recorded=$(cat /home/korvane/.kdr-rustdesk-id) || return 1
  reported=$(rustdesk --get-id) || { echo "rustdesk --get-id: $reported"; return 1; }
  [[ $recorded =~ ^[0-9]+$ ]] || { echo "recorded RustDesk ID '$recorded' is not an ID"; return 1; }
  same "RustDesk ID" "$recorded" "$reported"
}

has_line() { # has_line PATTERN COMMAND...: COMMAND's output has a line matching PATTERN
  local pattern=$1 out
  shift
  out=$("$@" 2>&1) || { echo "$out"; return 1; }
  grep -Eq -- "$pattern" <<<"$out" || { echo "no line like /$pattern/ in: $out"; return 1; }
}

# The files in the manifest (path mode owner:group sha256-or-"-") are as listed.
files_as_listed() {
  local path mode owner sum got bad=0
  while read -r path mode owner sum; do
    [ -n "$path" ] || continue
    if [ ! -f "$path" ]; then
      echo "$path is missing"; bad=1; continue
    fi
    got=$(stat -c '%a %U:%G' "$path")
    if [ "$got" != "${mode#0} $owner" ]; then
      echo "$path: mode and owner '$got', want '${mode#0} $owner'"; bad=1
    fi
    if [ "$sum" != - ] && [ "$(sha256sum <"$path" | cut -d' ' -f1)" != "$sum" ]; then
      echo "$path: content differs"; bad=1
    fi
  done <"$1"
  return $bad
}

# The installer's temporary and partial files (written files, the sudoers check, the run log's
# trim, downloads) wherever it writes: none may outlive a run.
leftovers() {
  find /etc /home /root /tmp /var /usr/local /opt -xdev \( -name '.kdr-write-*' -o -name 'kdr-write-*' \
    -o -name 'kdr-sudoers-*' -o -name '.kdr-install.log-*' -o -name '*.part' \) -print 2>/dev/null
}
