# Shared by the sandbox stubs (sourced, not run). The stubs stand in for programs that cannot
# work in a container; each one logs its call and keeps its state in plain files:
#
#   $KDR_SANDBOX_LOG                  one line per stub call: the program and its arguments
#                                     (arguments with unusual characters single-quoted)
#   $KDR_SANDBOX_STATE/fail           calls that must fail: each line is a list of words; a call
#                                     whose argument vector contains them in that order (other
#                                     words may stand between) exits with status 1, e.g.
#                                     "systemctl enable telegraf" or "apt-get install telegraf"
#   $KDR_SANDBOX_STATE/stays-inactive units that start/restart leave inactive, one a line
#   $KDR_SANDBOX_STATE/units/<unit>.enabled, .active    systemctl state (".service" dropped)
#   $KDR_SANDBOX_STATE/packages/<name>  "installed", "half-configured" (its setup hook has not
#                                     finished) or "config-files": apt-get's packages, which
#                                     dpkg-query reports; other names go to the real one
#   $KDR_SANDBOX_STATE/hooks/<name>.postinst   run with bash when apt-get installs <name>
#                                     and it was not installed yet (the package's own setup;
#                                     like a maintainer script it must bear being run again)
#   /var/lib/dpkg/updates/<number>    the real dpkg's journal: while it holds an entry, apt-get
#                                     refuses to install or remove, as apt does
#   $KDR_SANDBOX_STATE/apt-mirror/    package lists as a server has them: when present, apt-get
#                                     update copies those missing into /var/lib/apt/lists, and
#                                     apt-get install <name> fails ("no installation candidate")
#                                     unless a *_Packages list there names it
#   $KDR_SANDBOX_STATE/setcap         "<path> <caps>" per file (getcap reports it)
#   $KDR_SANDBOX_STATE/rustdesk/      id (printed by --get-id), options/<key>, password.sha256,
#                                     silent (when present --password prints nothing)
#   $KDR_SANDBOX_STATE/gsettings/<schema> <key>   the value set last
#   $KDR_SANDBOX_STATE/timedatectl/   can-ntp, ntp, synchronized ("yes" or "no"; yes when
#                                     missing) as "timedatectl show" reports them, and
#                                     synchronized-after (N: the next N calls say "no", then yes)
#
# A stub refuses to run outside the sandbox, so it can never change the host.

if [ ! -e /run/kdr-sandbox/inside ]; then
  echo "$(basename "$0"): sandbox stub: refusing to run outside scripts/sandbox" >&2
  exit 125
fi

state=${KDR_SANDBOX_STATE:-/var/lib/kdr-sandbox}
stub_logfile=${KDR_SANDBOX_LOG:-/var/log/kdr-sandbox/calls.log}

# stub_log <program> <args...>: appends one line to the log; arguments with unusual
# characters are single-quoted. (Forks are slow on some machines: no subshells here.)
stub_log() {
  local line="" a q
  for a in "$@"; do
    if [[ "$a" =~ ^[A-Za-z0-9_@%+=:,./-]+$ ]]; then
      q=$a
    else
      q="'${a//\'/\'\\\'\'}'"
    fi
    line+="${line:+ }$q"
  done
  stub_dir "${stub_logfile%/*}"
  printf '%s\n' "$line" >>"$stub_logfile"
}

# stub_dir <dir>: makes sure the directory exists.
stub_dir() {
  [ -d "$1" ] || mkdir -p "$1"
}

# stub_fail <program> <args...>: exits 1 when a line of $state/fail matches the call.
stub_fail() {
  [ -f "$state/fail" ] || return 0
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    [ -n "${line// /}" ] || continue
    local -a want
    read -r -a want <<<"$line"
    local i=0 a
    for a in "$@"; do
      if [ $i -lt ${#want[@]} ] && [ "$a" = "${want[$i]}" ]; then
        i=$((i + 1))
      fi
    done
    if [ $i -eq ${#want[@]} ]; then
      echo "$1: failed in the sandbox as told ($line)" >&2
      exit 1
    fi
  done <"$state/fail"
}

# stub_real <program>: the path of the distribution's own program of that name.
stub_real() {
  local d
  for d in /usr/sbin /usr/bin /sbin /bin; do
    if [ -x "$d/$1" ]; then
      echo "$d/$1"
      return 0
    fi
  done
  echo "$1: the real program is not installed" >&2
  return 1
}
