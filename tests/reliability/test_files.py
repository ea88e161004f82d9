"""What a host can do to the user's files through the names it chooses, against the real kivo.

Links: every name resolves beneath kivo's working directory and through no symbolic link, for
a download and an upload alike, whether the kernel resolves it (openat2) or kivo walks the name
itself (a kernel without openat2, played by a seccomp filter that answers it with ENOSYS).

Backups: a download never destroys a file of the same name: the old one is moved aside to the
next numbered backup NAME.~N~ first, so it survives a failed download and a hard link's other
names keep their content."""

import ctypes
import errno
import os
import re
import unittest

from kivo_e2e import Host, Kivo, read_file, sanitizer_report, syscall_fails, write_file

BANNER = b"KIVO version 1.1"
CANNOT_CREATE = b"** Cannot open file...aborting **"
CANNOT_FIND = b"** Cannot find that file **"
SYS_OPENAT2 = 437  # the same number on every architecture that has it


def without_openat2():
    """In the child before exec: openat2 fails with ENOSYS, as on a kernel older than 5.6, and
    a check that it took."""
    syscall_fails(SYS_OPENAT2, errno.ENOSYS)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_OPENAT2, -100, b".", None, 0) != -1 or ctypes.get_errno() != errno.ENOSYS:
        raise OSError("openat2 still answers under the filter")


def snapshot(root):
    """Every entry below root: (relative path, 'link to X' / file content / 'dir')."""
    out = []
    for d, dirs, files in os.walk(root):
        for n in sorted(dirs + files):
            p = os.path.join(d, n)
            if os.path.islink(p):
                what = "link to " + os.readlink(p)
            elif os.path.isdir(p):
                what = "dir"
            else:
                with open(p, "rb") as f:
                    what = f.read()
            out.append((os.path.relpath(p, root), what))
    return sorted(out)


class FileCase(unittest.TestCase):
    def session(self, kivo):
        host = Host(kivo)
        self.assertTrue(kivo.wait_screen(BANNER, 10))
        self.assertTrue(host.negotiate(crc=True), kivo.screen)
        return host

    def finish(self, kivo):
        kivo.type(b"\x1b")
        self.assertEqual(kivo.wait_exit(10)[:2], (0, 0), kivo.screen)
        self.assertFalse(sanitizer_report(kivo.errors.decode("latin-1")), kivo.errors)


class Links(FileCase):
    SECRET = b"outside, never to be read or written"
    INNER = b"a file in a real subdirectory"
    NEW = b"downloaded" * 100
    # (direction, name, result, message). The last two show that names through real
    # directories still work.
    CASES = [
        ("D", b"sub/x", "FE", CANNOT_CREATE),  # sub: a link to a directory outside
        ("D", b"sub/secret.txt", "FE", CANNOT_CREATE),
        ("D", b"link.txt", "FE", CANNOT_CREATE),  # link.txt: a link to a file outside
        ("D", b"real/up/x", "FE", CANNOT_CREATE),  # real/up: a link back to the directory
        ("U", b"link.txt", "FE", CANNOT_FIND),
        ("U", b"sub/secret.txt", "FE", CANNOT_FIND),
        ("U", b"real/up/real/inner.txt", "FE", CANNOT_FIND),
        ("D", b"real/new.bin", "ok", None),
        ("U", b"real/inner.txt", INNER, None),
    ]

    def fixture(self, kivo):
        outside = os.path.join(kivo.root, "outside")
        os.mkdir(outside)
        write_file(os.path.join(outside, "secret.txt"), self.SECRET)
        os.mkdir(os.path.join(kivo.dir, "real"))
        write_file(os.path.join(kivo.dir, "real", "inner.txt"), self.INNER)
        os.symlink(outside, os.path.join(kivo.dir, "sub"))
        os.symlink(os.path.join(outside, "secret.txt"), os.path.join(kivo.dir, "link.txt"))
        os.symlink("..", os.path.join(kivo.dir, "real", "up"))
        return outside

    def test_no_name_resolves_through_a_link(self):
        for resolver, preexec in (("openat2", None), ("walk", without_openat2)):
            for direction, name, result, message in self.CASES:
                with self.subTest(resolver=resolver, direction=direction, name=name), \
                        Kivo(preexec=preexec) as kivo:
                    outside = self.fixture(kivo)
                    before = snapshot(kivo.root)
                    host = self.session(kivo)
                    if direction == "D":
                        got = host.download(name, self.NEW)
                    else:
                        got = host.upload(name)
                    self.assertEqual(got, result, kivo.screen)
                    if message is not None:
                        self.assertTrue(kivo.wait_screen(message, 5), kivo.screen)
                    after = snapshot(kivo.root)
                    if result == "ok":
                        self.assertEqual(read_file(os.path.join(kivo.dir, "real", "new.bin")),
                                         self.NEW)
                        after.remove(("work/real/new.bin", self.NEW))
                    self.assertEqual(after, before)
                    self.assertEqual(read_file(os.path.join(outside, "secret.txt")), self.SECRET)
                    self.finish(kivo)


class Backups(FileCase):
    OLD = b"the user's own file"

    def test_a_download_moves_an_existing_file_to_the_next_numbered_backup(self):
        with Kivo() as kivo:
            write_file(os.path.join(kivo.dir, "data.bin"), self.OLD)
            write_file(os.path.join(kivo.dir, "kept.bin"), b"k")
            write_file(os.path.join(kivo.dir, "kept.bin.~1~"), b"one")
            write_file(os.path.join(kivo.dir, "kept.bin.~7~"), b"seven")
            write_file(os.path.join(kivo.dir, "kept.bin.~x~"), b"not a number")
            host = self.session(kivo)
            self.assertEqual(host.download(b"data.bin", b"first"), "ok")
            self.assertEqual(host.download(b"data.bin", b"second"), "ok")
            self.assertEqual(host.download(b"kept.bin", b"new"), "ok")
            self.assertEqual(snapshot(kivo.dir), [
                ("data.bin", b"second"), ("data.bin.~1~", self.OLD), ("data.bin.~2~", b"first"),
                ("kept.bin", b"new"), ("kept.bin.~1~", b"one"), ("kept.bin.~7~", b"seven"),
                ("kept.bin.~8~", b"k"), ("kept.bin.~x~", b"not a number")])
            self.finish(kivo)

    def test_a_failed_download_leaves_the_old_file_in_its_backup(self):
        with Kivo() as kivo:
            write_file(os.path.join(kivo.dir, "data.bin"), self.OLD)
            host = self.session(kivo)
            data = bytes(range(256)) * 12
            self.assertEqual(host.download(b"data.bin", data, 1024, stop_after=2), "stopped")
            host.send_packet(b"FA")  # the host gives up
            self.assertTrue(kivo.wait_screen(b"** Failure packet received...aborting **", 5))
            self.assertEqual(read_file(os.path.join(kivo.dir, "data.bin")), data[:2048])
            self.assertEqual(read_file(os.path.join(kivo.dir, "data.bin.~1~")), self.OLD)
            self.finish(kivo)

    def test_a_hard_link_to_a_file_elsewhere_is_not_written_through(self):
        with Kivo() as kivo:
            original = os.path.join(kivo.root, "original.bin")
            write_file(original, self.OLD)
            os.link(original, os.path.join(kivo.dir, "hard.bin"))
            host = self.session(kivo)
            self.assertEqual(host.download(b"hard.bin", b"from the host"), "ok")
            self.assertEqual(read_file(original), self.OLD)
            self.assertEqual(read_file(os.path.join(kivo.dir, "hard.bin")), b"from the host")
            self.assertTrue(os.path.samefile(original, os.path.join(kivo.dir, "hard.bin.~1~")))
            self.finish(kivo)

    def test_a_file_that_cannot_be_backed_up_is_refused_untouched(self):
        with Kivo() as kivo:
            long_name = b"n" * 252  # "NAME.~1~" would pass the 255 bytes a name may hold
            write_file(os.path.join(kivo.dir.encode(), long_name), self.OLD)
            host = self.session(kivo)
            self.assertEqual(host.download(long_name, b"new"), "FE")
            self.assertTrue(kivo.wait_screen(CANNOT_CREATE, 5), kivo.screen)
            self.assertEqual(snapshot(kivo.dir), [(long_name.decode(), self.OLD)])
            self.finish(kivo)


class LargeFiles(FileCase):
    FIVE_GIB = 5 << 30

    def test_an_upload_past_4_gib_shows_its_true_percent(self):
        with Kivo() as kivo:
            with open(os.path.join(kivo.dir, "big.bin"), "wb") as f:
                f.truncate(self.FIVE_GIB)  # sparse: nothing of it is written
            host = self.session(kivo)
            self.assertEqual(host.upload(b"big.bin", stop_after=3), "stopped")
            # A few blocks of 5 GiB: 0 percent on every line (a size read as 0 or cut to 32 bits
            # shows 100 or more).
            line = re.compile(rb"Block # +\d+, +(\d+) Bytes, at +\d+cps +(\d+)% Complete\r")
            self.assertTrue(kivo.wait(lambda: len(line.findall(bytes(kivo.screen))) >= 3, 5),
                            kivo.screen)
            for position, percent in line.findall(bytes(kivo.screen)):
                self.assertGreater(int(position), 0)
                self.assertEqual(percent, b"0", kivo.screen)

if __name__ == "__main__":
    unittest.main()
