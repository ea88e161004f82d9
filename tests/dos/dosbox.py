"""Runs DOS programs in a headless DOSBox whose COM1 is a null-modem link to this process.

DOSBox connects as a TCP client to a port this process listens on (127.0.0.1 only), with
transparent:1 so that every byte passes unchanged and no modem-line escapes are mixed in.
The emulated CPU's speed is DOSBox's cycles setting: `max`, or `fixed N` (N instructions a
millisecond; 2000 is about a 286); KIVO_DOSBOX_CYCLES sets it for every run that names none.
Each run gets a fresh temporary folder as drive C:, a private HOME and SDL's dummy drivers, and
runs under `timeout`, since a DOS program that faults hangs DOSBox instead of ending it. Files
that the DOS side wrote are read only after DOSBox has exited: it may buffer writes to a
mounted folder until then.
"""

import os
import select
import shutil
import socket
import subprocess
import tempfile
import time

CONF = """\
[sdl]
output=surface
waitonerror=false
[cpu]
core=auto
cycles={cycles}
[mixer]
nosound=true
[speaker]
pcspeaker=false
[dos]
keyboardlayout=none
[serial]
serial1=nullmodem server:127.0.0.1 port:{port} transparent:1 txdelay:0
serial2=dummy
[autoexec]
mount c "{drive}"
c:
{commands}
exit
"""


class Line:
    """The host's end of the null-modem link, with bounded reads and a record of both ways."""

    def __init__(self, conn):
        self.conn = conn
        self.buffered = b""
        self.received = b""  # everything DOS sent, in order
        self.sent = b""

    def send(self, data):
        self.conn.sendall(data)
        self.sent += data

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([self.conn], [], [], left)
        if not ready:
            return False
        chunk = self.conn.recv(65536)
        if not chunk:
            raise EOFError("DOSBox closed the line")
        self.buffered += chunk
        self.received += chunk
        return True

    def read_exactly(self, n, timeout):
        deadline = time.monotonic() + timeout
        while len(self.buffered) < n:
            if not self._fill(deadline):
                break
        data, self.buffered = self.buffered[:n], self.buffered[n:]
        return data

    def read_until(self, marker, timeout):
        """Bytes up to and including marker; whatever came, if the time ran out first."""
        deadline = time.monotonic() + timeout
        while marker not in self.buffered:
            if not self._fill(deadline):
                data, self.buffered = self.buffered, b""
                return data
        end = self.buffered.index(marker) + len(marker)
        data, self.buffered = self.buffered[:end], self.buffered[end:]
        return data

    def drain(self, quiet):
        """Everything that arrives until the line has been quiet for `quiet` seconds."""
        while self._fill(time.monotonic() + quiet):
            pass
        data, self.buffered = self.buffered, b""
        return data


class DosBox:
    """with DosBox(files, commands) as box: box.line is the link; box.finish() waits for the
    end and returns drive C: as a path."""

    def __init__(self, files, commands, timeout=120, cycles=None):
        self.cycles = cycles or os.environ.get("KIVO_DOSBOX_CYCLES") or "max"
        self.files = files  # name on drive C: -> path on this machine
        self.commands = commands
        self.timeout = timeout
        self.dir = tempfile.mkdtemp(prefix="kivo-dosbox-")
        self.drive = os.path.join(self.dir, "c")
        self.line = None
        self.proc = None

    def __enter__(self):
        dosbox = shutil.which("dosbox")
        if dosbox is None:
            raise RuntimeError("dosbox is not installed")
        os.makedirs(self.drive)
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        for name, path in self.files.items():
            shutil.copyfile(path, os.path.join(self.drive, name))
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        conf = os.path.join(self.dir, "dosbox.conf")
        with open(conf, "w") as f:
            f.write(CONF.format(port=port, drive=self.drive, cycles=self.cycles,
                                commands="\n".join(self.commands)))
        env = dict(os.environ, HOME=home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
        self.log = open(os.path.join(self.dir, "dosbox.log"), "wb")
        self.proc = subprocess.Popen(
            ["timeout", "-k", "5", str(self.timeout), dosbox, "-conf", conf, "-noconsole"],
            cwd=self.dir, env=env, stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)
        listener.settimeout(30)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            self.proc.kill()
            raise RuntimeError("DOSBox did not connect its COM1 within 30 s")
        finally:
            listener.close()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.line = Line(conn)
        return self

    def finish(self):
        """Waits for DOSBox to end by itself (within its timeout) and returns drive C:."""
        try:
            code = self.proc.wait(timeout=self.timeout + 10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        if code == 124 or code == 137:
            raise RuntimeError(f"DOSBox did not finish within {self.timeout} s (hung program?)")
        return self.drive

    def read(self, name):
        with open(os.path.join(self.drive, name), "rb") as f:
            return f.read()

    def __exit__(self, *exc):
        if self.line is not None:
            self.line.conn.close()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        if os.environ.get("KIVO_KEEP_DOSBOX"):
            print(f"DOSBox folder kept: {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False
