#!/bin/bash
# Records what the Linux resolver-browser prints for scanners: avahi-daemon on a private
# message bus in a network namespace of its own, two scanners (sim/peers/mdns_responder.py)
# in a peer namespace behind an "eth0" and an "enp3s0" link; the first says goodbye, the
# second when its input ends.
# Needs avahi-daemon and avahi-utils (not in the test packages: no test runs them).
# Run as root: record-avahi-browse.sh > avahi-browse.recorded.txt
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
if [ "${1:-}" != inside ]; then
  exec unshare --net --mount --propagation private "$0" inside
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The peer namespace: held by a sleeping child.
unshare --net sleep 600 &
peer=$!
pids+=("$peer")
sleep 0.2
peerns() { nsenter --net=/proc/$peer/ns/net "$@"; }

ip link set lo up
ip link add eth0 type veth peer name p0 netns "$peer"
ip link add enp3s0 type veth peer name p1 netns "$peer"
ip addr add 10.64.0.1/24 dev eth0
ip addr add 10.65.0.1/24 dev enp3s0
ip link set eth0 up
ip link set enp3s0 up
peerns ip link set lo up
peerns ip addr add 10.64.0.2/24 dev p0
peerns ip addr add 10.65.0.2/24 dev p1
peerns ip link set p0 up
peerns ip link set p1 up

# A private system bus and the daemon's own run folder.
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done

cat > "$work/avahi.conf" <<CONF
[server]
host-name=recorder
use-ipv4=yes
use-ipv6=yes
allow-interfaces=eth0,enp3s0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=no
publish-hinfo=no
publish-workstation=no
publish-domain=no
CONF
avahi-daemon -f "$work/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title -s 2>"$work/avahi.log" &
pids+=($!)
for _ in $(seq 50); do avahi-browse -a -t -p -k >/dev/null 2>&1 && break; sleep 0.2; done

# The scanners: a name with a blank on the eth0 side, a second one on the enp3s0 side.
coproc first { peerns /usr/bin/python3 -u "$root/sim/peers/mdns_responder.py" --address 10.64.0.2 --instance "My Scan" \
  --port 5000 --txt vid=04A9 --txt pid=1234 --txt sn=SN0001 --txt mdl=Model-1 --txt mfg=Maker \
  --txt displayname=Front-Desk --txt lockportin=5001 --txt eventportin=5002; }
pids+=("$first_PID")
read -r -t 20 ready <&"${first[0]}"
peerns /usr/bin/python3 -u "$root/sim/peers/mdns_responder.py" --address 10.65.0.2 --instance Scan2 --port 6000 \
  --txt vid=0x4a9 --txt pid=0x5678 --txt sn=SN0002 </dev/null > "$work/second.out" 2>&1 &
pids+=($!)

avahi-browse -p -r -k _scanner._tcp > "$work/browse.txt" 2>"$work/browse.err" &
browse=$!
pids+=("$browse")
for _ in $(seq 100); do [ "$(grep -c '^=' "$work/browse.txt" || true)" -ge 2 ] && break; sleep 0.1; done
echo goodbye >&"${first[1]}"
for _ in $(seq 100); do grep -q '^-' "$work/browse.txt" && break; sleep 0.1; done
sleep 1
kill "$browse"
wait "$browse" 2>/dev/null || true
cat "$work/browse.txt"
