"""The headless runner as a child process, shared by the runner scripts: its log lines are read
on a thread of their own as they come, so a wait looks at lines in order, with a deadline."""

import ctypes
import ctypes.util
import os
import queue
import re
import signal
import struct
import subprocess
import threading
import time

IN_OPEN = 0x00000020
IN_ISDIR = 0x40000000
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000


def logged_name(text):
    """A path as the runner logs it, its escapes undone (foundation/log_text.h: a control byte as
    \\xNN, the backslash as \\\\), as os.fsdecode reads the name on disk."""
    return re.sub(r'\\(\\|x[0-9a-f]{2})', lambda m: '\\' if m.group(1) == '\\' else chr(int(m.group(1)[1:], 16)),
                  text)


def different_photos(workdir, count, timeout):
    """Up to count JPEG files' bytes, each of a picture of its own: the library shows one picture
    kept under two names once, so the photos differ in their image data, not only in their names.
    Fewer when ffmpeg's test pattern gave fewer different ones; the caller checks."""
    pool = os.path.join(workdir, 'pool')
    os.makedirs(pool)
    subprocess.run(['ffmpeg', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
                    '-frames:v', str(2 * count), os.path.join(pool, 'f%03d.jpg')], check=True, timeout=timeout)
    photos, sizes = [], set()
    for name in sorted(os.listdir(pool)):
        with open(os.path.join(pool, name), 'rb') as f:
            data = f.read()
        if len(data) not in sizes:
            sizes.add(len(data))
            photos.append(data)
    return photos[:count]


def disk_image(path, size, mkfs, package):
    """A sparse file of size bytes made into a file system by the mkfs command (its words, the
    image's path added last); None when made, else why not, for a scenario to skip saying so."""
    with open(path, 'wb') as f:
        f.truncate(size)
    try:
        made = subprocess.run(mkfs + [path], capture_output=True, text=True)
    except FileNotFoundError:
        return '%s is not installed (%s)' % (mkfs[0], package)
    return None if made.returncode == 0 else '%s failed: %s' % (mkfs[0], made.stderr.strip())


class OpenCounter:
    """Counts the opens of the files (not folders) directly in a folder, as the kernel reports them;
    the watch follows the folder's inode wherever it is mounted. OSError when they cannot be
    counted."""

    def __init__(self, folder):
        self.libc = ctypes.CDLL(ctypes.util.find_library('c'), use_errno=True)
        self.fd = self.libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0 or self.libc.inotify_add_watch(self.fd, os.fsencode(folder), IN_OPEN) < 0:
            error = ctypes.get_errno()
            self.close()
            raise OSError(error, 'the opens of %s cannot be counted' % folder)
        self.opens = 0

    def count(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.opens
            at = 0
            while at + 16 <= len(data):
                _, mask, _, length = struct.unpack_from('iIII', data, at)
                if mask & IN_OPEN and not mask & IN_ISDIR:
                    self.opens += 1
                at += 16 + length

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


class RunnerProcess:
    def __init__(self, args):
        self.lines = queue.Queue()
        self.log = []  # the lines looked at so far
        self.stamps = []  # (when it came, line), kept by the reading thread
        # Paths are logged as their bytes on disk: read back as os.fsdecode reads a name.
        self.proc = subprocess.Popen(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors='surrogateescape')
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip('\n')
            self.stamps.append((time.monotonic(), line))
            self.lines.put(line)
        self.lines.put(None)

    def next_line(self, matches, seconds):
        """What matches(line) gives for the first line from now on for which it gives anything;
        None when no such line came in time or the runner ended."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.log.append(line)
            found = matches(line)
            if found:
                return found
        return None

    def read_to_end(self, seconds):
        """Takes every line up to the end of the output: once the process has ended, its last
        lines may still be in the pipe, not yet read by the reading thread."""
        self.next_line(lambda line: None, seconds)

    def said(self, text):
        """Whether a line read so far, or waiting to be read, holds the text."""
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is None:
                break
            self.log.append(line)
        return any(text in line for line in self.log)

    def stop(self, seconds):
        """SIGTERM, then SIGKILL if it has not ended in time; the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def kill(self):
        self.proc.kill()
        self.proc.wait()
