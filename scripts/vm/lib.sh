# Shell functions to run one guest machine under qemu and drive it over ssh. Source it from
# bash; it keeps its state in the vm_* variables. qemu stays a child of the sourcing script, so
# a test runner that ends the script's process tree ends the machine too, and vm_stop (call it
# from an EXIT trap) ends it on every other way out.
#
#   vm_start DIR DISK [NAME [KERNEL_ARG...]]
#                              boot DISK (qcow2) with DIR/vmlinuz and DIR/initrd.img to the
#                              systemd target vm_target (default multi-user.target: no
#                              desktop), adding the KERNEL_ARGs to the kernel command line; the
#                              serial console goes to DIR/NAME.serial.log and qemu's QMP socket
#                              (screenshots) is DIR/NAME.qmp
#   vm_wait_ssh SECONDS        wait until root can log in over ssh
#   vm_ssh SECONDS ARGS...     run a command in the guest as root, for at most SECONDS (its
#                              status passes through; 124 when it took too long)
#   vm_ssh_command             the ssh command vm_ssh runs, without the time limit, for a shell
#   vm_poweroff SECONDS        power the guest off and wait for qemu to end
#   vm_cut                     cut the power: end qemu at once, no shutdown, nothing more written
#   vm_stop                    end qemu now if it is still running

vm_pid=
vm_target=multi-user.target
vm_nice=0 # the machine's scheduling priority on this one (nice), for its every thread
vm_qmp=
vm_ssh_port=
vm_admin_port=
vm_key=
vm_watchdog=

# A port on 127.0.0.1 that is free now.
vm_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

vm_start() {
  local dir=$1 disk=$2 name=${3:-guest}
  shift $(($# < 3 ? $# : 3))
  vm_ssh_port=$(vm_free_port)
  vm_admin_port=$(vm_free_port)
  vm_qmp=$dir/$name.qmp
  rm -f "$dir/$name.serial.log" "$vm_qmp"
  # The disk's cache mode and a power cut (vm_cut): the guest sees a disk with a write cache
  # and flushes it as it would a real one. "unsafe" only spares the fsync on this machine when
  # it does: qemu still writes the guest's data and its own qcow2 metadata out to this
  # machine's kernel on every flush, and this machine outlives the guest. So a cut loses what
  # a real one may lose, writes the guest had not flushed, keeps what it had, and leaves the
  # qcow2 file consistent (a cut may leak clusters; qemu-img check tells).
  # KVM exists on these machines but hangs a guest; software emulation is slower but sound.
  # Two vCPUs translated on two threads, with a translation cache of a gigabyte: the desktop's
  # code (the shell, Firefox, the software renderer) does not fit in less, and with 256 MiB
  # every Firefox start translated much of it again. No AVX: this qemu's AVX2 is new, and the
  # software renderer crashed the shell in it (llvmpipe, SIGSEGV in vpgatherdd); without AVX it
  # takes its SSE paths. Measured on a machine slowed to 0.6 of a core, from the desktop's start:
  # the page after 358 s (256 MiB, AVX), 205 s (a gigabyte), 199 s (and no AVX); the desktop
  # probes 1278, 624 and 539 s. qemu's own memory grows from 1.7 to 2.7 GB.
  # The desktop draws on the standard VGA card; nobody looks at it but QMP's screenshots.
  nice -n "$vm_nice" qemu-system-x86_64 -accel tcg,thread=multi,tb-size=1024 \
    -cpu max,avx=off,avx2=off,fma=off,f16c=off -smp 2 -m 2048 -nodefaults \
    -vga std -display none -qmp "unix:$vm_qmp,server=on,wait=off" \
    -serial "file:$dir/$name.serial.log" -no-reboot \
    -kernel "$dir/vmlinuz" -initrd "$dir/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet systemd.unit=$vm_target $*" \
    -drive "file=$disk,if=virtio,format=qcow2,cache=unsafe" \
    -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$vm_ssh_port-:22,hostfwd=tcp:127.0.0.1:$vm_admin_port-:8080" \
    -device virtio-net-pci,netdev=n0 -device virtio-rng-pci \
    </dev/null >"$dir/$name.qemu.log" 2>&1 &
  vm_pid=$!
  # Should this script be killed without running its traps, the machine goes with it.
  local parent=$$ pid=$vm_pid
  (
    trap - EXIT
    while kill -0 "$parent" 2>/dev/null; do
      kill -0 "$pid" 2>/dev/null || exit 0
      sleep 2
    done
    kill -9 "$pid" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  vm_watchdog=$!
}

vm_ssh() {
  local seconds=$1
  shift
  vm_ssh_args
  timeout "$seconds" "${vm_ssh_argv[@]}" "$@"
}

# The ssh command that vm_ssh runs, without its time limit: in the array vm_ssh_argv, or quoted
# for a shell (vm_ssh_command).
vm_ssh_args() {
  vm_ssh_argv=(ssh -q -i "$vm_key" -p "$vm_ssh_port" -o BatchMode=yes -o StrictHostKeyChecking=no
    -o UserKnownHostsFile=/dev/null -o ConnectTimeout=10 -o ServerAliveInterval=15
    -o ServerAliveCountMax=8 root@127.0.0.1)
}
vm_ssh_command() {
  vm_ssh_args
  printf '%q ' "${vm_ssh_argv[@]}"
}

vm_wait_ssh() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$vm_pid" 2>/dev/null || { echo "qemu ended before the guest answered on ssh" >&2; return 1; }
    vm_ssh 30 true </dev/null 2>/dev/null && return 0
    sleep 2
  done
  echo "the guest did not answer on ssh within $1 s" >&2
  return 1
}

vm_poweroff() {
  local deadline=$((SECONDS + $1))
  vm_ssh 30 systemctl poweroff </dev/null >/dev/null 2>&1 || true
  while kill -0 "$vm_pid" 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "the guest did not power off within $1 s" >&2
      vm_stop
      return 1
    fi
    sleep 1
  done
  vm_stop
}

# SIGKILL: qemu gets no chance to write out what it holds, as a machine whose plug is pulled.
vm_cut() {
  if [ -n "$vm_pid" ]; then
    kill -9 "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
  fi
  vm_stop
}

vm_stop() {
  if [ -n "$vm_pid" ] && kill -0 "$vm_pid" 2>/dev/null; then
    kill "$vm_pid" 2>/dev/null
    for _ in 1 2 3 4 5; do kill -0 "$vm_pid" 2>/dev/null || break; sleep 1; done
    kill -9 "$vm_pid" 2>/dev/null || true
    wait "$vm_pid" 2>/dev/null || true
  fi
  vm_pid=
  if [ -n "$vm_watchdog" ]; then
    kill "$vm_watchdog" 2>/dev/null || true
    wait "$vm_watchdog" 2>/dev/null || true
    vm_watchdog=
  fi
}
