"""Which processes listen on a TCP port, read from the kernel's tables (Linux).

A test that checks a daemon let its port go cannot ask with a bind: the suite runs many workers at once, each
starting daemons and servers on loopback ports, and one of them may have taken the port a moment after our
daemon ended. What the test means is "none of OUR processes still listens there", so it asks the kernel who
does: the listening sockets of /proc/net/tcp and /proc/net/tcp6 by port (state 0A), then the processes
holding each socket's inode among their open files.
"""

from __future__ import annotations

import os
import re
from pathlib import Path

LISTEN = "0A"


def _listening_inodes(port: int) -> set[str]:
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except FileNotFoundError:  # no IPv6 in this kernel
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == LISTEN and int(local.rsplit(":", 1)[1], 16) == port and inode != "0":
                inodes.add(inode)
    return inodes


def listening_pids(port: int) -> set[int]:
    """The ids of the processes that hold a socket listening on TCP `port` (any local address).

    Processes this user may not look into (another user's, unless run as root) are not seen.
    """
    links = {f"socket:[{inode}]" for inode in _listening_inodes(port)}
    found: set[int] = set()
    if not links:
        return found
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            for fd in os.scandir(f"/proc/{entry.name}/fd"):
                if os.readlink(fd.path) in links:
                    found.add(int(entry.name))
                    break
        except OSError:  # ended meanwhile, or not ours to look into
            continue
    return found


def _names_folder(pid: int, folder: Path) -> bool:
    try:
        environment = Path(f"/proc/{pid}/environ").read_bytes()
    except OSError:
        return False
    # The folder itself or a path in it, not a sibling whose name starts the same ("daemon" and "daemon2").
    return re.search(re.escape(os.fsencode(folder)) + rb"(?=/|\x00|$)", environment) is not None


def ours_listening(port: int, folder: Path) -> set[int]:
    """The processes listening on `port` whose environment names `folder`: the daemon child run there (its
    home and data folders are in it) and whatever its scripts started, which inherit that environment."""
    return {pid for pid in listening_pids(port) if _names_folder(pid, Path(folder).absolute())}
