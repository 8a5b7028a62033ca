#!/usr/bin/env python3
"""The headless runner (tools/kelvo_runner) on a photo folder and a data folder that go wrong.

    python3 runner_folder.py SCENARIO RUNNER WORKDIR

Each scenario starts the runner on WORKDIR/data with WORKDIR/photos as its source, ports of the
system's choosing and no announcement, and reads its log. Exit status 0 when every check passed.

    busy      a photo is added every half second and the adds never pause for the settle wait:
              photos are listed while the adds go on, the first within the watch's report bound
    retry     a photo that cannot be read at the first scan is listed once its mode allows it,
              while the runner runs
    unreadable  photos that cannot be read are told in one line, with their count and the first
              paths, and not again while their number stays; a line says when all can be read
    settings  server.cfg is a folder: the runner names the file, says what to do and ends with
              an error, having written nothing
    second    second starts on a data folder a runner holds: beside it one ends with status 1
              naming the folder and the holder, having written nothing; after the holder was
              killed outright one runs
    lockfile  the data folder's kelvo.lock is a folder, a FIFO, a file of mode 000 the runner's
              user does not own (when started by root), a symbolic link, a hard link to a file of
              the user's, or a symbolic link in a folder the user may write but not read (mode
              0300); or the system refuses the lock (ENOLCK, as a share without locks does, made
              so by a system call filter): a runner never runs on the folder without the lock: a
              link or a hard link is replaced by a file of its own (what it pointed at, or the
              other file, untouched) and a second runner beside it ends naming the first; anything
              else ends the runner with status 1, naming the file, the error and what to do,
              having written nothing
    names     a data folder, a photo folder and photos whose names hold a newline, a tab, an escape
              character, a backslash and bytes that are not UTF-8: every line the runner writes
              stays one line, and each name comes back whole once its escapes are undone; a second
              runner on that data folder names it whole, and a restart on it finds the photo folder
              in server.cfg again, adds no other and lists the photo
    datadisk  the data folder's own disk (a tmpfs) is unmounted while the runner runs (umount -l,
              which leaves the empty mount point at the path): the runner says so in one line
              naming the folder and ends with status 1 within seconds, writing nothing at the
              path; a runner started afterwards takes the folder as usual. Needs root, and runs
              itself again in a mount namespace of its own; exit status 77 when it cannot mount
    datamounts  the data folder ("above/data" on a disk of its own) seen through another mount while
              the runner runs: its disk, itself or a folder above it bound onto itself (bind and
              rbind), as sandboxes do: the runner runs on, serves, lists a photo added afterwards
              and writes its index; put out of its path while the runner writes, a sub-folder disk
              of the photo folder bound and unbound every 0.15 s (its disk unmounted, another
              folder bound there, a copy of it swapped in by rename, removed): the runner ends
              with status 1 saying so, and nothing is made, replaced or removed at the path from
              the change on. Needs root, and runs itself again in a mount namespace of its own;
              exit status 77 when it cannot mount
    lost      server.cfg cut short, of garbage or empty: the runner says where it kept it, what
              was lost and how to have it back, once; the old index folder stays, and a readable
              copy put back brings the folder back under its old ids
    readonly  the data folder (a tmpfs) made read-only while the runner runs (bound read-only onto
              itself: a remount of the tmpfs is refused while the runner holds files open for
              writing), then writable again, twice: each time one line names the folder and the
              cause at the first save that fails, and no other while it lasts, and one says so
              once a save succeeds again; the photos added meanwhile are in the index the next save
              writes, as a restart that reads no photo shows
    full      the same with the data folder's disk (a small tmpfs) filled full and made room on
    fserror   the data folder's ext4 disk (errors=remount-ro) meets an error while the runner runs,
              as a failing disk does: one line names the folder and the cause, and no other; after
              a check of the disk (e2fsck) the next start lists every photo and says nothing of it.
              Needs a loop device
    pairfull  a phone (link_phone.py's) pairs with a runner whose passcode rule confirms one
              pairing, while its data folder's disk (a small tmpfs) is full: the pairing is refused
              before the phone holds any keys (the passcode withdrawn and the session ended, no
              server proof), one line says the pairing was not kept and why, and the rule counts
              it as none; once there is room the phone pairs, and its keys reconnect after a
              restart
    startrefused  a data folder whose settings cannot be written at start, its file system read-only
              (a tmpfs mounted so) or its disk full, new or holding the folders the runner makes
              (of their own mode, or of a wider one it would narrow): the runner ends with status 1
              in one line naming the settings file and the cause as the running runner names it
    danglink  the data folder is a symbolic link whose target is missing, named by --data-dir, by
              KELVO_DATA_DIR, or lying above the default one: the runner names the link and its
              target as the link holds it, makes nothing and ends with status 1; a link whose target
              is there is used as a folder
"""

import ctypes
import errno
import glob
import os
import platform
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
from runner_process import OpenCounter, RunnerProcess, different_photos, disk_image, logged_name  # noqa: E402
import link_phone  # noqa: E402

# Every wait of this script ends after this long.
WAIT_S = 60
# The pace of the busy folder's adds: well inside the settle wait of 3 s.
ADD_PACE_S = 0.5
# The folder watch reports at the latest this long after a change, however busy the folder.
REPORT_BOUND_S = 10

# The user a runner started by root runs as where a file's mode must keep it out.
NOBODY = 65534
# The exit status of a scenario that cannot run here; it says why.
SKIP = 77
# Set in the run made in a private mount namespace, so that it does not make another.
PRIVATE_MOUNTS = 'KELVO_TEST_PRIVATE_MOUNTS'
# The runner looks at its data folder every second: it tells a folder gone well inside this.
GONE_BOUND_S = 10
# The first words of this script's own command that runs a program with locks refused (see
# refuse_locks); the program and its arguments follow.
REFUSING_LOCKS = '--exec-with-locks-refused'
# The system call filter's view of this machine: its audit architecture and flock's number.
FLOCK_CALLS = {'x86_64': (0xC000003E, 73), 'aarch64': (0xC00000B7, 32)}

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED: ' + what, flush=True)
    return ok


def photo_pool(workdir, count):
    photos = different_photos(workdir, count, WAIT_S)
    check(len(photos) == count, 'enough different photos: %d' % len(photos))
    return photos


def add_photo(folder, name, data, mode=0o644):
    """Written beside the folder and moved in, so that it appears whole."""
    temp = os.path.join(os.path.dirname(folder), '.' + name)
    with open(temp, 'wb') as f:
        f.write(data)
    os.chmod(temp, mode)
    os.rename(temp, os.path.join(folder, name))


class Runner(RunnerProcess):
    """The runner as a child process; its log lines are collected as they come."""

    def __init__(self, program, workdir, folder, extra=(), prefix=()):
        source = ['--source=' + folder] if folder else []
        super().__init__(list(prefix) + [program, '--data-dir=' + os.path.join(workdir, 'data')] + source +
                         ['--link-port=0', '--video-port=0', '--no-announce', '--log-assets'] + list(extra))

    def wait_for(self, pattern, seconds=WAIT_S):
        """The match of the first line (from now on) that matches; None when none came in time."""
        match = self.next_line(lambda line: re.search(pattern, line), seconds)
        check(match, 'runner logged /%s/ in time; its log: %r' % (pattern, self.log[-20:]))
        return match

    def stop(self):
        """SIGTERM; the exit status."""
        return super().stop(WAIT_S)


def scenario_busy(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    photos = photo_pool(workdir, int(WAIT_S / ADD_PACE_S))
    r = Runner(program, workdir, folder)
    r.wait_for(r'library ready: 0 assets')
    adding = threading.Event()
    adding.set()
    added = []

    def add():
        while adding.is_set() and len(added) < len(photos):
            n = len(added)
            add_photo(folder, 'p%03d.jpg' % n, photos[n])
            added.append(time.monotonic())
            time.sleep(ADD_PACE_S)

    adder = threading.Thread(target=add)
    adder.start()
    match = r.wait_for(r'library changed: ([1-9]\d*) assets')
    listed_at = time.monotonic()
    still_adding = adder.is_alive()
    adding.clear()
    adder.join()
    if match:
        first = added[0]
        print('first photo listed %.1f s after the first add, %d of %d added' % (listed_at - first, int(match.group(1)),
                                                                                len(added)), flush=True)
        check(still_adding, 'photos are listed while the adds go on')
        # The bound, the indexing of a few photos, and room for a slow machine.
        check(listed_at - first < REPORT_BOUND_S + WAIT_S / 2, 'the first photo is listed within the bound')
    check(r.stop() == 0, 'the runner stops cleanly')


def bound_by_modes(workdir):
    """The prefix that runs the runner so that a file's mode keeps it out: root reads a file of
    mode 000 anyway, so a runner started by root runs as nobody, on a data folder of its own."""
    if os.geteuid() != 0:
        return ()
    os.chmod(workdir, 0o755)
    data = os.path.join(workdir, 'data')
    os.makedirs(data)
    os.chown(data, NOBODY, NOBODY)
    return ('setpriv', '--reuid=%d' % NOBODY, '--regid=%d' % NOBODY, '--clear-groups', '--')


def scenario_retry(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    photos = photo_pool(workdir, 2)
    add_photo(folder, 'open.jpg', photos[0])
    add_photo(folder, 'shut.jpg', photos[1], mode=0)
    r = Runner(program, workdir, folder, (), bound_by_modes(workdir))
    r.wait_for(r'library ready: 1 assets')
    os.chmod(os.path.join(folder, 'shut.jpg'), 0o644)
    r.wait_for(r'library changed: 2 assets')
    r.wait_for(r'asset \w+ .*shut\.jpg')
    check(r.stop() == 0, 'the runner stops cleanly')


def scenario_unreadable(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    photos = photo_pool(workdir, 6)
    shut = ['shut%d.jpg' % i for i in range(4)]
    add_photo(folder, 'open.jpg', photos[0])
    for i, name in enumerate(shut):
        add_photo(folder, name, photos[1 + i], mode=0)
    r = Runner(program, workdir, folder, (), bound_by_modes(workdir))
    told = r'(\d+) photos? cannot be read \(no permission or I/O error\): (.*)'
    match = r.wait_for(told)
    if match:
        check(match.group(1) == '4', 'all four are counted: %r' % match.group(0))
        named = [logged_name(p) for p in match.group(2).split(' and ')[0].split(', ')]
        check(len(named) == 3 and len(set(named)) == 3 and
              all(os.path.dirname(p) == folder and os.path.basename(p) in shut for p in named) and
              match.group(2).endswith(' and 1 more'), 'the first three are named, the rest counted: %r' %
              match.group(2))
    # A scan that finds them unreadable again, with ticks of the status poll in between, tells
    # nothing new; so does every tick until the number changes.
    add_photo(folder, 'more.jpg', photos[5])
    r.wait_for(r'library changed: 2 assets')
    for name in shut:
        os.chmod(os.path.join(folder, name), 0o644)
    r.wait_for(r'all photos can be read again')
    if not r.said('library changed: 6 assets'):
        r.wait_for(r'library changed: 6 assets')
    told_lines = [line for line in r.log if re.search(told, line)]
    check(len(told_lines) == 1, 'the unreadable photos are told once: %r' % told_lines)
    check(r.stop() == 0, 'the runner stops cleanly')


def scenario_settings(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    support = os.path.join(workdir, 'data', 'Library', 'Application Support')
    config = os.path.join(support, 'server.cfg')
    os.makedirs(os.path.join(config, 'inside'))
    r = Runner(program, workdir, folder)
    match = r.wait_for(r'could not be created: (.*)')
    if match:
        check(config in match.group(1) and 'Move it' in match.group(1), 'the file and what to do are named: %r' %
              match.group(1))
    try:
        code = r.proc.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        r.proc.kill()
        code = 0
    check(code != 0, 'the runner ends with an error')
    check(sorted(os.listdir(support)) == ['server.cfg'] and os.listdir(config) == ['inside'],
          'nothing is written beside or into it: %r' % sorted(os.listdir(support)))


def listing(folder):
    """Every entry below the folder with its kind, size and last changes."""
    rows = []
    for top, dirs, files in os.walk(folder):
        for name in dirs + files:
            st = os.lstat(os.path.join(top, name))
            rows.append((os.path.join(top, name), st.st_mode, st.st_size, st.st_mtime_ns, st.st_ctime_ns))
    return sorted(rows)


def ended(r):
    """The runner's exit status once it ended by itself; None when it does not in time."""
    try:
        code = r.proc.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        r.kill()
        return None
    r.read_to_end(WAIT_S)
    return code


def scenario_second(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    data = os.path.join(workdir, 'data')
    holder = Runner(program, workdir, folder)
    holder.wait_for(r'listening on port')
    # Held still, the holder writes nothing: whatever changes in the folder is the second's.
    holder.proc.send_signal(signal.SIGSTOP)
    # The signal only asks: a write under way goes on until the holder has stopped.
    _, status = os.waitpid(holder.proc.pid, os.WUNTRACED)
    check(os.WIFSTOPPED(status), 'the holder is held still')
    before = listing(data)
    second = Runner(program, workdir, folder)
    code = ended(second)
    after = listing(data)
    holder.proc.send_signal(signal.SIGCONT)
    said = 'the data folder %s is in use by kelvo_runner (process %d)' % (data, holder.proc.pid)
    second.said('')  # every line it wrote is read
    print('runner beside runner: exit status %s: %s' % (code, ' | '.join(second.log)), flush=True)
    check(code == 1, 'the second runner ends with status 1: %r' % code)
    check(second.said('kelvo_runner: ' + said), 'the second names the folder and the holder: %r' % second.log)
    check(not second.said('server id'), 'the second starts no server')
    check(after == before, 'the second writes nothing in the data folder')
    check(holder.stop() == 0, 'the holder runs on and stops cleanly')

    # Killed outright, the holder leaves nothing that keeps the next one out.
    killed = Runner(program, workdir, folder)
    killed.wait_for(r'listening on port')
    killed.kill()
    after_kill = Runner(program, workdir, folder)
    after_kill.wait_for(r'listening on port')
    print('start after kill -9 of the holder: %s' % ' | '.join(after_kill.log), flush=True)
    check(not after_kill.said('in use'), 'the start after a kill runs')
    check(after_kill.stop() == 0, 'it stops cleanly')


def refuse_locks():
    """From now on the system refuses this process, and the program it runs next, every flock()
    that asks for an exclusive lock without waiting (LOCK_EX | LOCK_NB), with ENOLCK, as a file
    system without locks does; other calls go through. A seccomp filter: struct seccomp_data holds
    the call's number at 0, the architecture at 4 and the arguments from 16, each 8 bytes, whose
    low half comes first on the little-endian machines named."""
    arch, flock = FLOCK_CALLS[platform.machine()]
    ld, jeq, ret = 0x20, 0x15, 0x06  # BPF_LD|BPF_W|BPF_ABS, BPF_JMP|BPF_JEQ|BPF_K, BPF_RET|BPF_K
    allow, refuse = 0x7fff0000, 0x00050000 | errno.ENOLCK  # SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO
    steps = [(ld, 0, 0, 4), (jeq, 1, 0, arch), (ret, 0, 0, allow), (ld, 0, 0, 0), (jeq, 0, 3, flock),
             (ld, 0, 0, 24), (jeq, 0, 1, 6), (ret, 0, 0, refuse), (ret, 0, 0, allow)]
    code = ctypes.create_string_buffer(b''.join(struct.pack('HBBI', *step) for step in steps))
    program = struct.pack('HxxxxxxP', len(steps), ctypes.addressof(code))
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0 or \
            libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.c_char_p(program), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), 'the system call filter cannot be set')


def as_nobody(workdir, top, data, mode):
    """The prefix that runs the runner so that the data folder's mode binds it: root passes any
    mode, so a runner started by root runs as nobody, on a folder nobody owns."""
    if os.geteuid() != 0:
        return ()
    for folder in (workdir, top):
        os.chmod(folder, 0o755)
    os.chown(data, NOBODY, NOBODY)
    return ('setpriv', '--reuid=%d' % NOBODY, '--regid=%d' % NOBODY, '--clear-groups', '--')


def hard_link(lock):
    with open(lock + '.target', 'w') as f:
        f.write('kept\n')
    os.link(lock + '.target', lock)


def earlier_record(lock):
    """The lock file a runner left on the folder before."""
    with open(lock, 'w') as f:
        f.write('1\n')


def scenario_lockfile(program, workdir):
    remove = '; remove it, then start again'
    # name, what is put in kelvo.lock's place, the folder's mode then, whether the system refuses
    # locks, and what the runner says of the lock file (None: it runs)
    rows = [('folder', lambda lock: os.mkdir(lock), None, False, 'is a folder' + remove),
            ('FIFO', lambda lock: os.mkfifo(lock), None, False, 'is not a plain file' + remove),
            ('dangling symlink', lambda lock: os.symlink(lock + '.nowhere', lock), None, False, None),
            ('symlink to a file', lambda lock: os.symlink(lock + '.target', lock), None, False, None),
            ('hard link to a file', hard_link, None, False, None),
            ('symlink in a folder of mode 0300', lambda lock: os.symlink(lock + '.target', lock), 0o300, False,
             'is a symbolic link, and the folder cannot be read to replace it safely (%s)%s' %
             (os.strerror(errno.EACCES), remove)),
            ('a file system without locks', earlier_record, None, True,
             'cannot be locked (%s); put the folder on a file system that can lock files, then start again' %
             os.strerror(errno.ENOLCK))]
    if os.geteuid() == 0:
        rows.append(('mode 000 of root', None, None, False, 'cannot be opened by this user' + remove))
    if platform.machine() not in FLOCK_CALLS:
        print('-- no system call filter written for %s: locks are not refused here' % platform.machine())
        rows = [row for row in rows if not row[3]]
    for name, place, mode, refused, problem in rows:
        print('-- kelvo.lock: %s' % name, flush=True)
        top = os.path.join(workdir, name.replace(' ', '-'))
        os.makedirs(top)
        prefix = ()
        data = os.path.join(top, 'data')
        lock = os.path.join(data, 'kelvo.lock')
        if place:
            os.makedirs(data)
            place(lock)
        else:
            # Root's file in a folder the runner's user, nobody, can read but not write.
            os.chmod(workdir, 0o755)
            os.chmod(top, 0o755)
            os.makedirs(data, mode=0o755)
            os.chmod(data, 0o755)
            with open(lock, 'w') as f:
                f.write('1\n')
            os.chmod(lock, 0)
            prefix = ('setpriv', '--reuid=%d' % NOBODY, '--regid=%d' % NOBODY, '--clear-groups', '--')
        with open(lock + '.target', 'w') as f:
            f.write('kept\n')
        before = listing(data)
        if mode is not None:
            prefix = as_nobody(workdir, top, data, mode)
            os.chmod(data, mode)
        if refused:
            prefix = (sys.executable, os.path.abspath(__file__), REFUSING_LOCKS)
        first = Runner(program, top, None, (), prefix)
        if problem:
            code = ended(first)
            first.said('')
            os.chmod(data, 0o700)
            print('exit status %s: %s' % (code, ' | '.join(first.log)), flush=True)
            check(code == 1, 'the runner ends with status 1: %r' % code)
            check(first.log == ['kelvo_runner: cannot lock the data folder: %s %s' % (lock, problem)],
                  'the one line names the file and what to do: %r' % first.log)
            check(listing(data) == before, 'nothing is written in the data folder')
            continue
        first.wait_for(r'listening on port')
        print('first runner: %s' % ' | '.join(first.log), flush=True)
        check(os.path.isfile(lock) and not os.path.islink(lock), 'the link is replaced by a file')
        target = os.stat(lock + '.target')
        check(os.stat(lock).st_nlink == 1 and target.st_nlink == 1 and os.stat(lock).st_ino != target.st_ino,
              'the lock file is a file of its own, not the other one')
        with open(lock) as f:
            check(f.read() == '%d\n' % first.proc.pid, 'the lock file holds the runner\'s id')
        with open(lock + '.target') as f:
            check(f.read() == 'kept\n', 'what the link pointed at is untouched')
        check(not os.path.exists(lock + '.nowhere'), 'nothing is made where the link pointed')
        second = Runner(program, top, None)
        code = ended(second)
        second.said('')
        print('second runner: exit status %s: %s' % (code, ' | '.join(second.log)), flush=True)
        check(code == 1 and second.said('the data folder %s is in use by kelvo_runner (process %d)' %
                                        (data, first.proc.pid)), 'the second ends naming the first')
        check(first.stop() == 0, 'the first stops cleanly')


def scenario_names(program, workdir):
    odd = 'a\nforged\tb \x1b[1m \\x0a back\\slash'
    # Bytes that are not UTF-8 in each name, as the system gives them and the command line names
    # them: Latin-1, a stray byte and a sequence cut short; and a character past 16 bits.
    top = os.path.join(workdir, 'top ' + odd + os.fsdecode(b' caf\xe9'))
    folder = os.path.join(top, 'photos ' + odd + os.fsdecode(b' \xff\xe2\x82 \xf0\x9f\x98\x80'))
    os.makedirs(folder)
    photos = photo_pool(workdir, 2)
    odd += os.fsdecode(b' caf\xe9')
    shown, shut = os.path.join(folder, 'shown ' + odd + '.jpg'), os.path.join(folder, 'shut ' + odd + '.jpg')
    add_photo(folder, os.path.basename(shown), photos[0])
    add_photo(folder, os.path.basename(shut), photos[1], mode=0)
    os.chmod(workdir, 0o755)  # a runner started by root runs as nobody below it
    prefix = bound_by_modes(top)
    data = os.path.join(top, 'data')
    r = Runner(program, top, folder, (), prefix)
    r.wait_for(r'library ready: 1 assets')
    unreadable = r.wait_for(r'1 photo cannot be read \(no permission or I/O error\): (.*)')
    gone = folder + ' gone'
    os.rename(folder, gone)
    missing = r.wait_for(r'folder (.*) is unavailable: it is missing')
    os.rename(gone, folder)
    back = r.wait_for(r'folder (.*) is available again')
    beside = Runner(program, top, folder, (), prefix)
    beside_code = ended(beside)
    check(r.stop() == 0, 'the runner stops cleanly')
    r.read_to_end(WAIT_S)
    # Started again on the same data folder: the photo folder comes from server.cfg, and the same
    # folder named again is known, not added a second time.
    again = Runner(program, top, folder, (), prefix)
    again.wait_for(r'library ready: 1 assets')
    check(again.stop() == 0, 'the runner started again stops cleanly')
    again.read_to_end(WAIT_S)
    for what, runner in (('first', r), ('beside it', beside), ('started again', again)):
        print(what + ':', flush=True)
        for line in runner.log:
            print('  ' + ascii(line), flush=True)
        check(all(line.startswith('kelvo_runner: ') for line in runner.log),
              'every line is one line of the runner\'s (%s)' % what)

    def named(runner, pattern):
        """The names of the lines that match, their escapes undone."""
        return {logged_name(m.group(1)) for m in (re.search(pattern, line) for line in runner.log) if m}

    check(named(r, r'^kelvo_runner: data folder (.*)$') == {data}, 'the data folder is named whole')
    check(named(r, r'^kelvo_runner: source added: (.*)$') == {folder}, 'the photo folder is named whole')
    check(named(r, r'^kelvo_runner: asset \w+ (.*)$') == {shown}, 'the photo is named whole')
    for match, path, what in ((unreadable, shut, 'the unreadable photo'), (missing, folder, 'the missing folder'),
                              (back, folder, 'the folder back')):
        check(match and logged_name(match.group(1)) == path, what + ' is named whole')
    check(beside_code == 1 and named(beside, r'^kelvo_runner: the data folder (.*) is in use by kelvo_runner \(process %d\)$'
                                     % r.proc.pid) == {data},
          'a second runner on the data folder ends naming it whole: exit status %r' % beside_code)
    check(named(again, r'^kelvo_runner: data folder (.*)$') == {data}, 'the runner started again takes the same data folder')
    check(not named(again, r'^kelvo_runner: source added: (.*)$'), 'the runner started again adds no photo folder')
    check(named(again, r'^kelvo_runner: asset \w+ (.*)$') == {shown}, 'the runner started again lists the photo')


def scenario_datadisk(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    for n, photo in enumerate(photo_pool(workdir, 3)):
        add_photo(folder, 'p%d.jpg' % n, photo)
    data = os.path.join(workdir, 'data')
    os.makedirs(data)
    mounted = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'kelvo-test-data', data],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print('SKIPPED: a tmpfs cannot be mounted here: ' + mounted.stderr.strip(), flush=True)
        return SKIP
    first = Runner(program, workdir, folder)
    try:
        first.wait_for(r'library ready: 3 assets')
        first.wait_for(r'listening on port')
        check(sorted(os.listdir(data)) == ['Documents', 'Library', 'kelvo.lock'], 'the runner works on its disk: %r' %
              sorted(os.listdir(data)))
        unmounted = subprocess.run(['umount', '-l', data], capture_output=True, text=True)
        check(unmounted.returncode == 0 and not os.path.ismount(data), 'the disk is gone: %s' % unmounted.stderr)
        pulled = time.monotonic()
        said = first.wait_for(r'data folder .* is gone')
        code = ended(first) if said else None
        took = time.monotonic() - pulled
        print('runner on the disk: exit status %s %.1f s after the unmount: %s' % (code, took, ' | '.join(first.log[-2:])),
              flush=True)
        line = ('kelvo_runner: the data folder %s is gone (its file system was unmounted, or another folder took its '
                'place): ending without writing there' % data)
        check(said and first.log[-1] == line, 'one line names the folder, and nothing follows it: %r' % first.log[-3:])
        check(code == 1, 'the runner ends with status 1: %r' % code)
        check(took < GONE_BOUND_S, 'it ends within %d s of the unmount: %.1f s' % (GONE_BOUND_S, took))
        check(os.listdir(data) == [], 'nothing is written at the path: %r' % listing(data))
    finally:
        if first.proc.poll() is None:
            first.kill()
        while os.path.ismount(data) and subprocess.run(['umount', '-l', data]).returncode == 0:
            pass
    second = Runner(program, workdir, folder)
    second.wait_for(r'library ready: 3 assets')
    second.wait_for(r'listening on port')
    print('runner started afterwards: %s' % ' | '.join(second.log[:2]), flush=True)
    with open(os.path.join(data, 'kelvo.lock')) as f:
        check(f.read() == '%d\n' % second.proc.pid, 'the next runner holds the folder at the path')
    check(second.stop() == 0, 'the next runner stops cleanly')


# The pace of the sub-folder disk's binds and unbinds while the data folder is swapped.
CHURN_PACE_S = 0.15


def mount(*args):
    done = subprocess.run(['mount'] + list(args), capture_output=True, text=True)
    check(done.returncode == 0, 'mount %s: %s' % (' '.join(args), done.stderr.strip()))
    return done.returncode == 0


def mount_points():
    """Where something is mounted (os.path.ismount does not see a folder bound onto itself)."""
    with open('/proc/self/mountinfo') as f:
        return {line.split()[4].replace('\\040', ' ') for line in f}


def unmount_all(*targets):
    """Everything mounted on the targets, mounts below the one over another included."""
    while any(t in mount_points() and subprocess.run(['umount', '-l', t]).returncode == 0 for t in targets):
        pass


def serves(port):
    try:
        with socket.create_connection(('127.0.0.1', port), timeout=WAIT_S):
            return True
    except OSError:
        return False


def written_since(folder, when_ns):
    """Files below the folder written since then."""
    return [row[0] for row in listing(folder) if stat.S_ISREG(row[1]) and row[3] >= when_ns]


class Churn:
    """A folder bound on a sub-folder of the photo folder and unbound, every CHURN_PACE_S, until
    stopped: the runner walks and saves all along."""

    def __init__(self, disk, target):
        self.disk, self.target, self.done = disk, target, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            subprocess.run(['mount', '--bind', self.disk, self.target], capture_output=True)
            self.done.wait(CHURN_PACE_S / 2)
            subprocess.run(['umount', '-l', self.target], capture_output=True)
            self.done.wait(CHURN_PACE_S / 2)

    def stop(self):
        self.done.set()
        self.thread.join()
        unmount_all(self.target)


def scenario_datamounts(program, workdir):
    photos = photo_pool(workdir, 12)
    folder = os.path.join(workdir, 'photos')
    os.makedirs(os.path.join(folder, 'sub'))
    churned = os.path.join(workdir, 'churned')
    os.makedirs(churned)
    for n, photo in enumerate(photos[:3]):
        add_photo(folder, 'p%d.jpg' % n, photo)
        add_photo(churned, 'c%d.jpg' % n, photos[3 + n])
    top = os.path.join(workdir, 'top')
    disk = os.path.join(top, 'disk')
    above = os.path.join(disk, 'above')
    data = os.path.join(above, 'data')
    other = os.path.join(workdir, 'other')

    def swap_in_copy():
        copy = data + '-copy'
        subprocess.run(['cp', '-a', data, copy], check=True)
        before = listing(copy)
        os.rename(data, data + '-away')
        os.rename(copy, data)
        return [(row[0].replace(copy, data, 1),) + row[1:] for row in before]

    def bind_other():
        os.makedirs(other)
        check(mount('--bind', other, data), 'another folder bound at the path')
        return []

    def remove():
        subprocess.run(['rm', '-rf', data], check=True)
        return None

    def unmount_disk():
        check(subprocess.run(['umount', '-l', disk]).returncode == 0, 'the disk is unmounted')
        return None

    same = [('its disk bound onto itself', ['--bind', disk, disk]),
            ('the data folder bound onto itself', ['--bind', data, data]),
            ('a folder above it bound onto itself', ['--bind', above, above]),
            ('a folder above it bound onto itself (rbind)', ['--rbind', above, above]),
            ('a folder above its disk bound onto itself with the disk (rbind)', ['--rbind', top, top])]
    gone = [('its disk unmounted (lazily)', unmount_disk),
            ('another folder bound at the path', bind_other),
            ('a copy swapped in by rename', swap_in_copy),
            ('removed', remove)]
    added = 3
    for name, change in same + gone:
        print('-- %s' % name, flush=True)
        os.makedirs(disk, exist_ok=True)
        mounted = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'kelvo-test-data', disk],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            print('SKIPPED: a tmpfs cannot be mounted here: ' + mounted.stderr.strip(), flush=True)
            return SKIP
        os.makedirs(data)
        r = Runner(program, above, folder)
        churn = None
        try:
            r.wait_for(r'library ready: %d assets' % added)
            port = r.wait_for(r'listening on port (\d+)')
            if not port:
                continue
            if callable(change):
                churned_since = time.time_ns()
                churn = Churn(churned, os.path.join(folder, 'sub'))
                # The runner busy writing its index as the sub-folder's photos come and go, when the
                # folder goes.
                while not written_since(data, churned_since) and r.proc.poll() is None:
                    r.next_line(lambda line: None, 0.05)
                check(written_since(data, churned_since), 'the runner writes as the photos come and go')
                after = change()
                said = r.wait_for(r'data folder .* is gone')
                code = ended(r) if said else None
                churn.stop()
                churn = None
                print('runner: exit status %s: %s' % (code, ' | '.join(r.log[-1:])), flush=True)
                check(code == 1, 'the runner ends with status 1: %r' % code)
                line = ('kelvo_runner: the data folder %s is gone (its file system was unmounted, or another folder took '
                        'its place): ending without writing there' % data)
                check(said and r.log[-1] == line, 'one line names the folder, and nothing follows it: %r' % r.log[-3:])
                now = listing(other) if name.startswith('another') else listing(data) if after is not None else None
                if after is None:
                    check(not os.path.lexists(data), 'nothing is made at the path: %r' % (
                        listing(data) if os.path.isdir(data) else data))
                else:
                    check(now == after, 'nothing is made, replaced or removed at the path: %r' % sorted(
                        set(now) ^ set(after)))
                continue
            check(mount(*change), 'mounted')
            when = time.time_ns()
            add_photo(folder, 'p%d.jpg' % added, photos[6 + added - 3])
            added += 1
            r.wait_for(r'asset \w+ .*p%d\.jpg' % (added - 1))
            check(serves(int(port.group(1))), 'the runner serves on its port')
            # Listed after the settle wait of 3 s: three of its once-a-second looks at the folder
            # passed since the mount.
            while not written_since(data, when) and r.proc.poll() is None:
                r.next_line(lambda line: None, 0.2)
            check(written_since(data, when), 'the runner writes its index in the folder')
            check(r.proc.poll() is None and not r.said('is gone'), 'the runner runs on: %r' % r.log[-3:])
            print('runner runs on, serves, listed p%d.jpg and wrote %d files since the mount' % (
                added - 1, len(written_since(data, when))), flush=True)
            check(r.stop() == 0, 'the runner stops cleanly')
            check(not r.said('could not be written'), 'its settings are saved at the stop: %r' % r.log[-3:])
        finally:
            if churn:
                churn.stop()
            if r.proc.poll() is None:
                r.kill()
            unmount_all(data, above, top, disk)
            subprocess.run(['rm', '-rf', other, data + '-away'])
            if os.path.isdir(disk):
                subprocess.run(['rm', '-rf', disk])
    return None


LOST_LINE = (r'server\.cfg could not be used and was set aside as (.*): (.*) it held are no longer known; stop the '
             r'runner and put that copy back as (.*) to restore them')


def scenario_lost(program, workdir):
    photo = photo_pool(workdir, 1)[0]
    damages = [('cut', lambda good: good[:len(good) // 2]), ('garbage', lambda good: bytes(range(256)) * 4),
               ('empty', lambda good: b'')]
    for name, damage in damages:
        print('-- server.cfg %s' % name, flush=True)
        top = os.path.join(workdir, name)
        folder = os.path.join(top, 'photos')
        os.makedirs(folder)
        add_photo(folder, 'one.jpg', photo)
        r = Runner(program, top, folder)
        asset = r.wait_for(r'asset (\w+) ')
        check(r.stop() == 0, 'the first runner stops cleanly')
        support = os.path.join(top, 'data', 'Library', 'Application Support')
        config = os.path.join(support, 'server.cfg')
        with open(config, 'rb') as f:
            good = f.read()
        sources = sorted(glob.glob(os.path.join(support, 'src-*')))
        check(len(sources) == 1, 'one index folder: %r' % sources)
        damaged = damage(good)
        with open(config, 'wb') as f:
            f.write(damaged)

        # No folder on the command line: what comes back, comes back from the copy.
        r = Runner(program, top, None)
        told = r.wait_for(LOST_LINE)
        r.wait_for(r'library ready: 0 assets')
        check(r.stop() == 0, 'the runner on the damaged settings stops cleanly')
        if told:
            print(told.group(0), flush=True)
            check(told.group(1) == config + '.bad', 'the copy is named by its full path: %r' % told.group(1))
            # No phone was paired: only the folders went.
            check(told.group(2) == 'the photo folders', 'what was lost: %r' % told.group(2))
            check(told.group(3) == config, 'where it goes back: %r' % told.group(3))
        with open(config + '.bad', 'rb') as f:
            check(f.read() == damaged, 'the copy holds what was found')
        check(sorted(glob.glob(os.path.join(support, 'src-*'))) == sources, 'the old index folder stays')

        r = Runner(program, top, None)
        r.wait_for(r'library ready: 0 assets')
        check(r.stop() == 0 and not r.said('set aside'), 'the loss is told once: %r' % r.log)

        # The copy, once it can be read again (mended, say), put back while the runner is stopped.
        with open(config + '.bad', 'wb') as f:
            f.write(good)
        os.replace(config + '.bad', config)
        r = Runner(program, top, None)
        back = r.wait_for(r'asset (\w+) ')
        check(back and asset and back.group(1) == asset.group(1), 'the photo is back under its old id')
        check(r.stop() == 0, 'the runner on the copy stops cleanly')
        check(sorted(glob.glob(os.path.join(support, 'src-*'))) == sources, 'under its old index folder')


SAVES_REFUSED = r'^kelvo_runner: the data folder (.*) cannot be written: (.*)$'
SAVES_BACK = r'^kelvo_runner: the data folder (.*) can be written again$'
# The data folder's disk where it is to be filled: room for the index of a few photos.
SMALL_DISK = '8m'


def mount_data_disk(data, size):
    os.makedirs(data)
    mounted = subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=' + size, 'kelvo-test-data', data],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print('SKIPPED: a tmpfs cannot be mounted here: ' + mounted.stderr.strip(), flush=True)
    return mounted.returncode == 0


def read_until(r, what, holds):
    """Reads the runner's lines until holds() is true; false (a failed check) when it is not in time."""
    end = time.monotonic() + WAIT_S
    while not holds():
        if time.monotonic() > end or not r.next_line(lambda line: True, end - time.monotonic()):
            return check(False, '%s in time; the log: %r' % (what, r.log[-20:]))
    return True


def told(r, pattern, since=0):
    return [re.search(pattern, line) for line in r.log[since:] if re.search(pattern, line)]


def photo_folder(workdir, count, first):
    """WORKDIR/photos holding the first of count different photos (p0.jpg, ...); the folder and
    every photo, for the scenario to add the rest."""
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder)
    photos = photo_pool(workdir, count)
    for n in range(first):
        add_photo(folder, 'p%d.jpg' % n, photos[n])
    return folder, photos


def refused_saves(program, workdir, refuse, allow, cause):
    """The runner on a data disk whose saves refuse() makes fail and allow() lets through again,
    twice; cause is the words the runner gives for it."""
    data = os.path.join(workdir, 'data')
    folder, photos = photo_folder(workdir, 9, 3)
    r = Runner(program, workdir, folder)
    try:
        r.wait_for(r'library ready: 3 assets')
        count = 3
        for spell in (1, 2):
            since = len(r.log)
            refuse()
            print('-- spell %d: saves refused (%s)' % (spell, cause), flush=True)
            # Two changes, each saved: the first save that fails is told, and nothing after it.
            for _ in range(2):
                add_photo(folder, 'p%d.jpg' % count, photos[count])
                count += 1
                read_until(r, 'the library lists %d photos' % count,
                           lambda: r.said('library changed: %d assets' % count))
            read_until(r, 'the refusal told', lambda: told(r, SAVES_REFUSED, since))
            allow()
            # The next save writes what could not be written, and says so.
            add_photo(folder, 'p%d.jpg' % count, photos[count])
            count += 1
            read_until(r, 'saves told to work again', lambda: told(r, SAVES_BACK, since))
            refused = told(r, SAVES_REFUSED, since)
            for line in r.log[since:]:
                if 'data folder' in line:
                    print('  ' + line, flush=True)
            check(len(refused) == 1 and refused[0].group(1) == data and refused[0].group(2) == cause,
                  'one line names the folder and the cause: %r' % [m.group(0) for m in refused])
            back = told(r, SAVES_BACK, since)
            check(len(back) == 1 and back[0].group(1) == data, 'one line says the folder can be written again')
            read_until(r, 'the library lists %d photos' % count, lambda: r.said('library changed: %d assets' % count))
        check(r.stop() == 0, 'the runner stops cleanly')
    finally:
        if r.proc.poll() is None:
            r.kill()
        allow()
    # Every photo added while the saves failed is in the index the next save wrote: a restart reads
    # no photo again.
    opens = OpenCounter(folder)
    again = Runner(program, workdir, folder)
    again.wait_for(r'library ready: %d assets' % count)
    read = opens.count()
    opens.close()
    print('restart: %d photos listed, %d photo files opened' % (count, read), flush=True)
    check(read == 0, 'no photo is read again at the restart: %d opened' % read)
    check(not again.said('cannot be written'), 'the restart says nothing of the data folder: %r' % again.log)
    check(again.stop() == 0, 'the restarted runner stops cleanly')


def scenario_readonly(program, workdir):
    data = os.path.join(workdir, 'data')
    if not mount_data_disk(data, '64m'):
        return SKIP

    bound = []

    def refuse():
        # A remount of the tmpfs itself is refused while the runner holds files open for writing;
        # bound read-only onto itself, the folder refuses every file made or replaced at its path.
        bound.append(mount('--bind', data, data))
        check(bound[-1] and mount('-o', 'remount,bind,ro', data), 'the folder is read-only')

    def allow():
        if bound and bound.pop():
            check(subprocess.run(['umount', data]).returncode == 0, 'the read-only bind is taken away')

    try:
        refused_saves(program, workdir, refuse, allow, 'its file system is read-only')
    finally:
        unmount_all(data)
    return None


def fill_disk(filler):
    """Every page the disk has left, written into the filler (unbuffered, so the last write takes
    what fits): the next save's first byte finds no room."""
    with open(filler, 'ab', buffering=0) as f:
        block = bytes(1 << 16)
        try:
            while True:
                f.write(block)
        except OSError as e:
            check(e.errno == errno.ENOSPC, 'the disk is filled: %s' % e)


def scenario_full(program, workdir):
    data = os.path.join(workdir, 'data')
    if not mount_data_disk(data, SMALL_DISK):
        return SKIP
    filler = os.path.join(data, 'filler')

    def refuse():
        fill_disk(filler)

    def allow():
        if os.path.exists(filler):
            os.remove(filler)

    try:
        refused_saves(program, workdir, refuse, allow, 'its disk is full')
    finally:
        unmount_all(data)
    return None


# The data folder's ext4 disk: room for the runner's files, sparse.
EXT4_IMAGE_BYTES = 64 << 20


def scenario_fserror(program, workdir):
    image = os.path.join(workdir, 'ext4.img')
    disk = os.path.join(workdir, 'disk')
    data = os.path.join(disk, 'data')
    os.makedirs(disk)
    why = disk_image(image, EXT4_IMAGE_BYTES, ['mkfs.ext4', '-q'], 'e2fsprogs')
    if why:
        print('SKIPPED: ' + why, flush=True)
        return SKIP

    def mount_image():
        return subprocess.run(['mount', '-t', 'ext4', '-o', 'loop,errors=remount-ro', image, disk],
                              capture_output=True, text=True)

    mounted = mount_image()
    if mounted.returncode != 0:
        print('SKIPPED: an ext4 image cannot be mounted through a loop device: ' + mounted.stderr.strip(), flush=True)
        return SKIP
    device = os.path.basename(subprocess.run(['findmnt', '-no', 'SOURCE', '--mountpoint', disk], capture_output=True,
                                             text=True).stdout.strip())
    trigger = '/sys/fs/ext4/%s/trigger_fs_error' % device
    if not os.path.exists(trigger):
        unmount_all(disk)
        print('SKIPPED: this kernel cannot be made to meet an ext4 error (%s is missing)' % trigger, flush=True)
        return SKIP
    folder, photos = photo_folder(workdir, 6, 3)
    r = Runner(program, disk, folder)
    try:
        r.wait_for(r'library ready: 3 assets')
        r.wait_for(r'listening on port')
        with open(trigger, 'w') as f:
            f.write('1')
        print('-- an error met on %s: %s' % (device, subprocess.run(['findmnt', '-no', 'OPTIONS', '--mountpoint', disk],
                                                                    capture_output=True, text=True).stdout.strip()),
              flush=True)
        for n in range(3, 6):
            add_photo(folder, 'p%d.jpg' % n, photos[n])
            read_until(r, 'the library lists %d photos' % (n + 1),
                       lambda: r.said('library changed: %d assets' % (n + 1)))
        read_until(r, 'the refusal told', lambda: told(r, SAVES_REFUSED))
        check(r.stop() == 0, 'the runner stops')
        refused = told(r, SAVES_REFUSED)
        for line in r.log:
            if 'data folder' in line or 'server.cfg' in line:
                print('  ' + line, flush=True)
        check(len(refused) == 1 and refused[0].group(1) == data and
              refused[0].group(2) == 'its file system is read-only',
              'one line names the folder and the cause: %r' % [m.group(0) for m in refused])
    finally:
        if r.proc.poll() is None:
            r.kill()
        unmount_all(disk)
    checked = subprocess.run(['e2fsck', '-fy', image], capture_output=True, text=True)
    check(checked.returncode in (0, 1), 'the disk is checked and mended: e2fsck status %d' % checked.returncode)
    check(mount_image().returncode == 0, 'the disk is mounted again')
    try:
        again = Runner(program, disk, folder)
        again.wait_for(r'library ready: 6 assets')
        again.wait_for(r'listening on port')
        check(not again.said('cannot be written'), 'the next start says nothing of the data folder: %r' % again.log)
        check(again.stop() == 0, 'the next start stops cleanly')
    finally:
        unmount_all(disk)
    return None


def pairing_told(port, phone_id):
    """A pairing of the phone with a runner that confirms it, up to the server's proof or the
    session's end: the passcode states the phone was told, in order, and the proof (None when the
    session ended without one)."""
    pairing = link_phone.Pairing(port, phone_id)
    check(pairing.taken, 'the pairing request is taken: %r' % pairing.answer)
    flags = []
    while True:
        try:
            kind, d = pairing.p.receive_session()
        except (EOFError, OSError, AssertionError):
            pairing.p.close()
            return flags, None
        if kind != link_phone.CONFIRM_STATE:
            pairing.p.close()
            return flags, d if kind == link_phone.SERVER_PROOF else {'kind': kind}
        flags.append(d.get(1))


def scenario_pairfull(program, workdir):
    data = os.path.join(workdir, 'data')
    if not mount_data_disk(data, SMALL_DISK):
        return SKIP
    filler = os.path.join(data, 'filler')
    folder, _ = photo_folder(workdir, 1, 1)
    phone_id = os.urandom(16)
    not_kept = r'^kelvo_runner: pairing of "Test phone" not kept: (.*)$'
    try:
        # The digits of link_phone.py's passcode data (12345).
        r = Runner(program, workdir, folder, ['--confirm-pairing=passcode:2345'])
        r.wait_for(r'library ready: 1 assets')
        port = int(r.wait_for(r'listening on port (\d+)').group(1))
        fill_disk(filler)
        flags, proof = pairing_told(port, phone_id)
        print('the disk full: the phone was told the passcode states %r, %s' %
              (flags, 'then a proof' if proof else 'then the end'), flush=True)
        check(proof is None and flags and flags[-1] is False and True in flags,
              'refused before the proof: the passcode withdrawn, then the end: %r %r' % (flags, proof))
        said = r.wait_for(not_kept)
        check(said and said.group(1) == 'its keys cannot be written into the data folder %s: its disk is full' % data,
              'the line says why: %r' % (said and said.group(0)))

        check(r.wait_for(r'passcode rule open again'), 'the pairing not kept is none of the rule\'s')
        os.remove(filler)
        key1, key2 = link_phone.pair(port, phone_id, reject_first=False)
        r.wait_for(r'1 phones linked, 1 paired')
        check(r.stop() == 0, 'the runner stops cleanly')
        check(len(told(r, not_kept)) == 1, 'one line in all tells a pairing not kept: %r' % r.log)
        again = Runner(program, workdir, folder, ['--confirm-pairing=never'])
        port = int(again.wait_for(r'listening on port (\d+)').group(1))
        p, d = link_phone.reconnect(port, phone_id, key1, key2)
        p.close()
        check(d.get(1) is True, 'the keys of the pairing kept reconnect after a restart: %r' % d)
        check(again.stop() == 0, 'the restarted runner stops cleanly')
    finally:
        unmount_all(data)
    failures.extend(link_phone.failures)
    return None


def scenario_startrefused(program, workdir):
    support = os.path.join('Library', 'Application Support')
    read_only = ('its file system is read-only', 'Make sure it can be written to')
    full = ('its disk is full', 'Make room on that disk')
    rows = [
        # what, the mode of the folders made beforehand (None: none), the cause and the remedy said
        ('a new data folder on a read-only file system', None, read_only),
        ('the folders the runner makes, on a read-only file system', 0o700, read_only),
        ('folders open to others, on a read-only file system', 0o755, read_only),
        ('a new data folder on a full disk', None, full),
        ('the folders the runner makes, on a full disk', 0o700, full),
    ]
    for n, (what, mode, (cause, remedy)) in enumerate(rows):
        data = os.path.join(workdir, 'row%d' % n, 'data')
        if not mount_data_disk(data, SMALL_DISK):
            return SKIP
        try:
            if mode is not None:
                for folder in ('Documents', os.path.join('Library', 'Caches'), support):
                    os.makedirs(os.path.join(data, folder), mode)
            if cause == read_only[0]:
                mount('-o', 'remount,ro', data)
            else:
                fill_disk(os.path.join(data, 'filler'))
            done = subprocess.run([program, '--data-dir=' + data, '--link-port=0', '--video-port=0', '--no-announce'],
                                  capture_output=True, text=True, timeout=WAIT_S, errors='surrogateescape')
            lines = (done.stdout + done.stderr).splitlines()
            print('%s: exit status %d: %s' % (what, done.returncode, ' | '.join(lines)), flush=True)
            said = ('kelvo_runner: the photo server could not be created: The settings file %s cannot be written: '
                    '%s. %s, then start again.' % (os.path.join(data, support, 'server.cfg'), cause, remedy))
            check(done.returncode == 1, '%s: the runner ends with status 1' % what)
            check(said in lines, '%s: the settings file and the cause are named: %r' % (what, lines))
        finally:
            unmount_all(data)
    return None


def dangling_start(program, env, args):
    """A start of the runner that ends by itself: its exit status and its lines."""
    done = subprocess.run([program, '--link-port=0', '--video-port=0', '--no-announce'] + args, env=env,
                          capture_output=True, text=True, timeout=WAIT_S, errors='surrogateescape')
    return done.returncode, (done.stdout + done.stderr).splitlines()


def scenario_danglink(program, workdir):
    home = os.path.join(workdir, 'home')
    os.makedirs(os.path.join(home, '.local'))
    link = os.path.join(workdir, 'data')
    target = os.path.join(workdir, 'disk', 'kelvo')
    os.symlink(target, link)
    # The default data folder below a link (~/.local/share), whose target is held relative.
    os.symlink('../gone/share', os.path.join(home, '.local', 'share'))
    base = {k: v for k, v in os.environ.items() if k not in ('KELVO_DATA_DIR', 'XDG_DATA_HOME')}
    advice = '; make that folder, or point the link at another, then start again'
    rows = [
        ('--data-dir', dict(base, HOME=home), ['--data-dir=' + link],
         'the data folder %s is a symbolic link to %s, which is missing' % (link, target)),
        ('KELVO_DATA_DIR', dict(base, HOME=home, KELVO_DATA_DIR=link), [],
         'the data folder %s is a symbolic link to %s, which is missing' % (link, target)),
        ('the default, below a link', dict(base, HOME=home), [],
         'the data folder %s/.local/share/kelvo lies in %s/.local/share, a symbolic link to ../gone/share, which is '
         'missing' % (home, home)),
    ]
    for name, env, args, said in rows:
        code, lines = dangling_start(program, env, args)
        print('%s: exit status %d: %s' % (name, code, ' | '.join(lines)), flush=True)
        check(code == 1, '%s: the runner ends with status 1' % name)
        check(lines == ['kelvo_runner: ' + said + advice],
              '%s: one line names the link and its target: %r' % (name, lines))
    check(sorted(os.listdir(workdir)) == ['data', 'home'] and os.listdir(home) == ['.local'],
          'nothing is made: %r' % listing(workdir))
    # A link whose target is there is a folder like any other.
    os.makedirs(target)
    r = Runner(program, workdir, None)
    r.wait_for(r'listening on port')
    check(r.said('kelvo_runner: data folder %s' % link), 'the runner runs on the link: %r' % r.log[:2])
    check(r.stop() == 0, 'the runner on the link stops cleanly')
    check(os.path.exists(os.path.join(target, 'Library', 'Application Support', 'server.cfg')),
          'its files are in the folder the link names')
    return None


SCENARIOS = {'busy': scenario_busy, 'retry': scenario_retry, 'unreadable': scenario_unreadable,
             'settings': scenario_settings, 'second': scenario_second, 'lockfile': scenario_lockfile,
             'names': scenario_names, 'datadisk': scenario_datadisk, 'datamounts': scenario_datamounts,
             'lost': scenario_lost, 'readonly': scenario_readonly, 'full': scenario_full,
             'fserror': scenario_fserror, 'pairfull': scenario_pairfull, 'startrefused': scenario_startrefused,
             'danglink': scenario_danglink}
# Scenarios that mount: they run in a mount namespace of their own, so that a run killed halfway
# leaves nothing mounted on the machine.
MOUNTING = {'datadisk', 'datamounts', 'readonly', 'full', 'fserror', 'pairfull', 'startrefused'}


def in_private_mounts(argv):
    """None when this run may mount (it is in a private mount namespace); else the exit status of
    this same run made again in one, or SKIP when none can be made or mounting needs root."""
    if os.environ.get(PRIVATE_MOUNTS) == '1':
        return None
    if os.geteuid() != 0:
        print('SKIPPED: mounting a file system needs root', flush=True)
        return SKIP
    unshare = ['unshare', '--mount', '--propagation', 'private']
    try:
        tried = subprocess.run(unshare + ['true'], capture_output=True, text=True)
    except FileNotFoundError:
        print('SKIPPED: unshare is not installed: a private mount namespace cannot be made', flush=True)
        return SKIP
    if tried.returncode != 0:
        print('SKIPPED: a private mount namespace cannot be made here: ' + tried.stderr.strip(), flush=True)
        return SKIP
    env = dict(os.environ, **{PRIVATE_MOUNTS: '1'})
    return subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + argv[1:], env=env).returncode


def main(argv):
    if len(argv) > 2 and argv[1] == REFUSING_LOCKS:
        refuse_locks()
        os.execvp(argv[2], argv[2:])
    run = SCENARIOS.get(argv[1]) if len(argv) == 4 else None
    if not run:
        print(__doc__)
        return 2
    if argv[1] in MOUNTING:
        aside = in_private_mounts(argv)
        if aside is not None:
            return aside
    result = run(*argv[2:])
    if result is not None:
        return result
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
