"""A network namespace of its own for each scenario.

Inside a fresh network namespace only a loopback interface exists: the
stand-in's fixed ports cannot collide with another run on this machine, and no
scenario can reach the network. X (Xvfb's abstract sockets) and the private
session bus live there too, because the whole scenario is started inside.
As root a plain `unshare --net` does; other users need a user namespace with
themselves mapped to root in it. Where neither works the scenarios run as
before, on the machine's own loopback, and say so.
"""

import os
import shutil
import subprocess

INSIDE_ENV = "YELT_E2E_NETNS"   # set in a scenario process started inside its namespace
PROBE_TIMEOUT_S = 10


def _candidates():
    if os.geteuid() == 0:
        # Root in a container without CAP_SYS_ADMIN may still make a user namespace.
        return [["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]]
    return [["unshare", "--user", "--map-root-user", "--net"]]


def inside():
    """Whether this process was started inside a scenario's own namespace."""
    return os.environ.get(INSIDE_ENV) == "1"


def prefix():
    """(command prefix that starts a program in a fresh network namespace, None), or (None, why not)."""
    for tool, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if shutil.which(tool) is None:
            return None, f"{tool} ({package}) is not installed"
    why = ""
    for cmd in _candidates():
        try:
            probe = subprocess.run([*cmd, "ip", "link", "set", "lo", "up"], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=PROBE_TIMEOUT_S)
        except (OSError, subprocess.TimeoutExpired) as e:
            why = str(e)
            continue
        if probe.returncode == 0:
            return cmd, None
        why = probe.stderr.decode(errors="replace").strip() or f"{cmd[0]} ended with status {probe.returncode}"
    return None, why


def bring_up_loopback():
    """Brings up lo in the namespace this process runs in; the error text, or None."""
    try:
        done = subprocess.run(["ip", "link", "set", "lo", "up"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=PROBE_TIMEOUT_S)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if done.returncode != 0:
        return done.stderr.decode(errors="replace").strip() or f"ip ended with status {done.returncode}"
    return None


def real_root():
    """Whether this process is root of the machine, not only root of a user namespace."""
    if os.geteuid() != 0:
        return False
    try:
        with open("/proc/self/uid_map", encoding="ascii") as f:
            first = f.readline().split()
    except OSError:
        return True
    return first[:3] == ["0", "0", "4294967295"]
