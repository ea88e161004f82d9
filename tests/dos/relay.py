"""Joins the DOSBox line to kivo-host and types at the host's prompt on the user's behalf.

Nothing outside DOSBox can type into KIVO, so this sits in the middle of the line: every byte
passes unchanged both ways, and a command is put into the stream towards kivo-host as if the
user had typed it into KIVO. A command is typed only at a prompt, and the next one only after
kivo-host has reported the end of the transfer on its standard error (a prompt could also be
found by chance inside the data of a transfer).
"""

import select
import socket
import subprocess
import time

PROMPT = b"\r\n> "
COMMAND_TIMEOUT = 120  # one 100 KB transfer takes about 10 s at 115200 bit/s


class HostRelay:
    def __init__(self, binary, directory, line, log_path, options=()):
        self.binary = binary
        self.options = list(options)  # more kivo-host options, such as faults
        self.directory = directory
        self.line = line
        self.proc = None
        self.sock = None
        self.log_path = log_path  # kivo-host's standard error

    def __enter__(self):
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [self.binary, "--listen", "127.0.0.1:0", "--dir", self.directory] + self.options,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log)
        # It prints the address it listens on once it does.
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        address = self.proc.stdout.readline().decode().strip() if ready else ""
        if ":" not in address:
            raise RuntimeError(f"kivo-host did not say where it listens: {self.host_log()}")
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.from_host = b""  # everything kivo-host sent, in order
        return self

    def host_log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def _pump(self, until, timeout):
        """Relays both ways until until() holds; False on time-out."""
        deadline = time.monotonic() + timeout
        dos = self.line.conn
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([self.sock, dos], [], [], min(left, 0.2))
            for s in ready:
                chunk = s.recv(65536)
                if not chunk:
                    raise EOFError("the line closed during the relay")
                if s is self.sock:
                    dos.sendall(chunk)
                    self.line.sent += chunk
                    self.from_host += chunk
                else:
                    self.line.received += chunk
                    self.sock.sendall(chunk)
        return True

    def at_prompt(self):
        # The host sends nothing after its prompt until a command comes.
        return self.from_host.endswith(PROMPT)

    def run(self, commands):
        """Types each command at a prompt and waits for the transfer it starts to end."""
        for command in commands:
            if not self._pump(self.at_prompt, COMMAND_TIMEOUT):
                raise RuntimeError(f"no prompt before {command!r}: {self.host_log()}")
            reports = self.host_log().count("\n")
            self.sock.sendall(command.encode() + b"\r")
            done = self._pump(lambda: self.host_log().count("\n") > reports, COMMAND_TIMEOUT)
            if not done:
                raise RuntimeError(f"{command!r} did not end: {self.host_log()}")
        self._pump(self.at_prompt, 10)
        return self.host_log()

    def __exit__(self, *exc):
        if self.sock is not None:
            self.sock.close()
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        self.proc.stdout.close()
        return False
