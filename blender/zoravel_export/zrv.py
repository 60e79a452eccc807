"""Running the zrv command line: where it is, and its output as report
lines. No Blender here, so it can be read and tried on its own."""
from __future__ import annotations

import os
import shutil
import subprocess
from typing import List, Sequence, Tuple

# zrv exits 0 when it wrote its output, 2 when it refused; an import of a
# large character takes seconds, a hung one is stopped.
TIMEOUT_SECONDS = 300


class ZrvMissing(Exception):
    pass


def find(configured: str) -> str:
    """The zrv to run: the one the add-on's preferences name, else zrv on PATH."""
    if configured:
        path = os.path.abspath(os.path.expanduser(configured))
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise ZrvMissing(f"zrv: {path} (the add-on's preferences) is not an executable file")
        return path
    found = shutil.which("zrv")
    if not found:
        raise ZrvMissing("zrv: not found on PATH; set its path in the add-on's preferences "
                         "(Edit > Preferences > Add-ons > Zoravel)")
    return found


def run(zrv: str, args: Sequence[str]) -> Tuple[int, List[Tuple[str, str]]]:
    """Runs zrv with `args`; returns its exit status and every line it printed
    as (level, text): a line zrv marks "warning:" is a warning, others it
    prints on stdout information, those on stderr a warning when it succeeded
    and an error when it did not. The words are zrv's own, passed on whole."""
    try:
        done = subprocess.run([zrv, *args], capture_output=True, text=True, errors="replace",
                              timeout=TIMEOUT_SECONDS, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return -1, [("ERROR", f"zrv {args[0]}: stopped after {TIMEOUT_SECONDS} s without an answer")]
    except OSError as e:
        return -1, [("ERROR", f"zrv: cannot run {zrv}: {e.strerror}")]
    lines = [("WARNING" if line.lower().startswith("warning:") else "INFO", line)
             for line in done.stdout.splitlines() if line.strip()]
    problem = "WARNING" if done.returncode == 0 else "ERROR"
    lines += [(problem, line) for line in done.stderr.splitlines() if line.strip()]
    if done.returncode != 0 and not any(level == "ERROR" for level, _ in lines):
        lines.append(("ERROR", f"zrv {args[0]} failed (exit status {done.returncode})"))
    return done.returncode, lines
