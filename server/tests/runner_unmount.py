#!/usr/bin/env python3
"""The headless runner (tools/kelvo_runner) on a photo folder whose file system is unmounted and
mounted again: a USB disk or a network share unplugged leaves its mount point behind as an empty
folder, which must not empty the library.

    python3 runner_unmount.py RUNNER WORKDIR [PHOTOS]

A tmpfs holding PHOTOS photos (6 when not given) is mounted on WORKDIR/disk, the runner is started
on WORKDIR/data with that folder as its source, and then:

    the file system is unmounted: the runner says the folder is unavailable, its assets leave
        the list, and the source's index and stores stay on disk untouched;
    the runner is restarted while it is away: the same, from the index kept;
    a new tmpfs holding the same files (same bytes, same times) is mounted there: every photo is
        listed again under its id, no photo file is opened and no store is written.

Then the same runner on three other file systems that go and come back, each mounted before the
runner starts, unmounted while it runs and mounted again, with what the phone lists while it is
away, the stores on disk, the log lines and the time until every photo is back printed:

    a folder bound onto the photo folder (mount --bind, the same device): as the disk above, the
        folder unavailable, index and stores kept, nothing read again;
    a disk on a sub-folder of the photo folder: the sub-folder named unavailable and its photos
        out of the list within seconds, listed again once it is back;
    the same with the sub-folder a photo folder of its own too.

Last, a photo folder that is a btrfs subvolume (a device of its own inside the disk's mount), its
file-system record as the rule before the mount rule kept it (the folder itself), emptied while
the runner is stopped: the next start lists it empty, says nothing of it being unavailable and
keeps the record the mount gives. Skipped, saying why, where a btrfs disk cannot be made.

It mounts in a mount namespace of its own (it runs itself again under unshare --mount
--propagation private), so that a run killed halfway leaves nothing mounted on the machine.
Needs root to mount; exits with 77 saying why when it cannot mount. Exit status 0 when every check
passed. What it saw (log lines, files on disk, times) is printed as it goes.
"""

import hashlib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from link_phone import PhotoPhone, check, failures, jpeg_size, pair, pair_value, quad, reconnect  # noqa: E402
from runner_process import OpenCounter, RunnerProcess, different_photos, disk_image, logged_name  # noqa: E402

# Every wait of this script ends after this long.
WAIT_S = 60
# The exit status of a run that could not mount.
SKIP = 77
# Set in the run made in the private mount namespace, so that it does not make another.
PRIVATE_MOUNTS = 'KELVO_TEST_PRIVATE_MOUNTS'
# The four digits the phone of link_phone.py shows.
PASSCODE_RULE = 'passcode:2345'
THUMBNAIL = pair_value(64, 48)


def photo_pool(workdir, count):
    photos = different_photos(workdir, count, WAIT_S)
    check(len(photos) == count, 'enough different photos: %d' % len(photos))
    return photos


def fill(folder, photos):
    """The photos under fixed names and last-write times, so that a second fill gives the same
    files."""
    for n, data in enumerate(photos):
        path = os.path.join(folder, 'p%03d.jpg' % n)
        with open(path, 'wb') as f:
            f.write(data)
        stamp = 1600000000 * 10**9 + n * 60 * 10**9 + 123456700
        os.utime(path, ns=(stamp, stamp))


def mount_tmpfs(target):
    return subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=64m', 'kelvo-test-disk', target],
                          capture_output=True, text=True)


def unmount(target):
    return subprocess.run(['umount', target], capture_output=True, text=True)


def move_into_place(stage, target):
    """Moves the mount at stage onto target; where mounts cannot be moved (a shared parent) it is
    bound there instead."""
    if subprocess.run(['mount', '--move', stage, target], capture_output=True).returncode == 0:
        return True
    bound = subprocess.run(['mount', '--bind', stage, target], capture_output=True, text=True)
    return bound.returncode == 0 and unmount(stage).returncode == 0


def is_mount(path):
    return os.path.ismount(path)


class Runner(RunnerProcess):
    """The runner as a child process. What its log said last is kept as the lines are read: the
    asset count of the last library line and the ids listed after it, what was said of each
    folder's reach, the link port."""

    def __init__(self, program, workdir, *folders):
        self.count, self.ids, self.reach, self.port = None, set(), {}, None
        self.reach_lines = []
        super().__init__([program, '--data-dir=' + os.path.join(workdir, 'data')] +
                         ['--source=' + folder for folder in folders] +
                         ['--link-port=0', '--video-port=0', '--no-announce', '--log-assets',
                          '--confirm-pairing=' + PASSCODE_RULE])

    def _take(self, line):
        m = re.search(r'library (?:ready|changed): (\d+) assets', line)
        if m:
            self.count, self.ids = int(m.group(1)), set()
            print('  runner: ' + line, flush=True)
        m = re.search(r' asset (\w+) ', line)
        if m:
            self.ids.add(m.group(1))
        m = re.search(r'folder (.*) is (unavailable: .*|available again)$', line)
        if m:
            self.reach[logged_name(m.group(1))] = m.group(2)
            self.reach_lines.append(line)
            print('  runner: ' + line, flush=True)
        m = re.search(r'listening on port (\d+)', line)
        if m:
            self.port = int(m.group(1))

    def wait_until(self, what, holds, seconds=WAIT_S):
        """Reads lines until holds() is true; false (and a failed check) when it did not in time."""
        end = time.monotonic() + seconds
        while not holds():
            left = end - time.monotonic()
            if left <= 0 or not self.next_line(lambda line: self._take(line) or True, left):
                check(False, '%s in time; the log: %r' % (what, self.log[-20:]))
                return False
        return True

    def listed(self, count):
        return self.count == count and len(self.ids) == count

    def stop(self):
        return super().stop(WAIT_S)


def thumbnails(port, phone_id, keys):
    """{asset id: thumbnail bytes} of every listed photo, asked by the paired phone."""
    p, d = reconnect(port, phone_id, *keys)
    check(d.get(1) is True, 'the phone reconnects: %r' % d)
    svc = PhotoPhone(p)
    svc.call(1, [quad(1, 1, 0, 0)])
    check(svc.call(2)[0] == 0, 'hello')
    got = {}
    for record in svc.library():
        code, answer = svc.call(11, [record['id'], True, THUMBNAIL])
        data = answer.get(0) if code == 0 and answer else None
        check(data and jpeg_size(data), 'a thumbnail of %s' % record['name'])
        got[record['id'].hex()] = data
    p.close()
    return got


def source_folders(workdir):
    support = os.path.join(workdir, 'data', 'Library', 'Application Support')
    found = sorted(n for n in os.listdir(support) if n.startswith('src-')) if os.path.isdir(support) else []
    return [os.path.join(support, n) for n in found]


def source_folder(workdir):
    found = source_folders(workdir)
    check(len(found) == 1, 'one source folder: %r' % found)
    return found[0] if found else None


def stores(folder):
    """The stores of a source folder by kind: the index, "hdr" records and thumbnails."""
    files = snapshot(folder)
    return {'assets.db': 'assets.db' in files,
            'hdr': any(n.startswith('hdr') for n in files),
            'thumbnail files': sum(1 for n in files if n.startswith(os.path.join('dyn', 'thumbs')))}


def snapshot(folder):
    """Every file below the folder: relative path -> (size, modification ns, sha1)."""
    files = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            st = os.stat(path)
            with open(path, 'rb') as f:
                digest = hashlib.sha1(f.read()).hexdigest()
            files[os.path.relpath(path, folder)] = (st.st_size, st.st_mtime_ns, digest)
    return files


def show(files):
    for name in sorted(files):
        size, _, digest = files[name]
        print('    %-24s %8d bytes  sha1 %s' % (name, size, digest[:12]), flush=True)


def run(program, workdir, count, runners):
    disk = os.path.join(workdir, 'disk')
    stage = os.path.join(workdir, 'stage')
    os.makedirs(disk)
    os.makedirs(stage)
    if os.geteuid() != 0:
        print('SKIPPED: mounting a file system needs root')
        return SKIP
    mounted = mount_tmpfs(disk)
    if mounted.returncode != 0:
        print('SKIPPED: a tmpfs cannot be mounted here: ' + mounted.stderr.strip())
        return SKIP
    photos = photo_pool(workdir, count)
    fill(disk, photos)
    unavailable = 'unavailable: its file system is not mounted'

    print('runner started on %s with %d photos' % (disk, count), flush=True)
    r = Runner(program, workdir, disk)
    runners.append(r)
    r.wait_until('every photo listed', lambda: r.listed(count) and r.port)
    ids = set(r.ids)
    src = source_folder(workdir)
    if not src or failures:
        return 1
    phone_id = os.urandom(16)
    keys = pair(r.port, phone_id, reject_first=False)
    first = thumbnails(r.port, phone_id, keys)
    check(len(first) == count and set(first) == ids, 'a thumbnail of every photo')

    print('unmounting %s' % disk, flush=True)
    gone = unmount(disk)
    check(gone.returncode == 0, 'the disk is unmounted: ' + gone.stderr.strip())
    r.wait_until('the folder unavailable and its photos left out',
                 lambda: r.reach.get(disk) == unavailable and r.count == 0)
    away = thumbnails(r.port, phone_id, keys)
    print('listed to the phone while unmounted: %d photos' % len(away), flush=True)
    check(not away, 'no photo is listed while the disk is away')
    print('the source folder while unmounted:', flush=True)
    show(snapshot(src))
    check(r.stop() == 0, 'the runner stops cleanly')
    kept = snapshot(src)
    check('assets.db' in kept and any(n.startswith(os.path.join('dyn', 'thumbs')) for n in kept),
          'the index and the thumbnails are kept: %r' % sorted(kept))

    print('restarting the runner while the disk is away', flush=True)
    r = Runner(program, workdir, disk)
    runners.append(r)
    r.wait_until('the folder unavailable at the start', lambda: r.reach.get(disk) == unavailable and r.count == 0)
    check(snapshot(src) == kept, 'a start while the disk is away keeps the index and the stores as they were')

    # The same files on a new file system, made aside and moved into place whole, as a disk
    # appears with its content.
    mounted = mount_tmpfs(stage)
    check(mounted.returncode == 0, 'a second tmpfs is mounted: ' + mounted.stderr.strip())
    fill(stage, photos)
    opens = OpenCounter(stage)
    check(move_into_place(stage, disk), 'the disk is mounted again')
    mounted_at = time.monotonic()
    print('mounted again at %s' % disk, flush=True)
    r.wait_until('every photo back', lambda: r.reach.get(disk) == 'available again' and r.listed(count))
    listed_at = next((at for at, line in r.stamps if at >= mounted_at and 'library changed: %d assets' % count in line),
                     time.monotonic())
    print('all %d photos listed %.2f s after the mount, said available %.2f s after it' %
          (count, listed_at - mounted_at, time.monotonic() - mounted_at), flush=True)
    check(r.ids == ids, 'the same photos are back under the same ids')
    again = thumbnails(r.port, phone_id, keys)
    check(again == first, 'the thumbnails served are the ones made before')
    read = opens.count()
    opens.close()
    print('photo files opened since the mount: %d' % read, flush=True)
    check(read == 0, 'no photo was read again')
    check(r.stop() == 0, 'the runner stops cleanly')
    after = snapshot(src)
    print('the source folder once back and stopped:', flush=True)
    show(after)
    check(after == kept, 'no store was written again: no thumbnail made anew, no record changed')
    return 1 if failures else 0


# The file systems that go from inside a photo folder or as a folder bound onto it: what goes
# (bound onto the photo folder, or a disk on its sub-folder "usb"), whether "usb" is a photo folder
# of its own too, and whether the disk's photos are read again once it is back (they left the
# photo folder's list when it went).
INSIDE_CASES = [
    ('a folder bound onto the photo folder', 'bound', False, False),
    ('a disk on a sub-folder', 'sub-folder', False, True),
    ('a disk on a photo folder inside another', 'sub-folder', True, True),
]
# The photos of the photo folder itself beside a disk on its sub-folder.
OWN_PHOTOS = 2


def bind(source, target):
    return subprocess.run(['mount', '--bind', source, target], capture_output=True, text=True)


def run_inside(program, workdir, what, kind, nested, read_again, photos, runners):
    """One of INSIDE_CASES in a folder of its own: True when it could mount."""
    print('\n== %s' % what, flush=True)
    pics = os.path.join(workdir, 'pics')
    usb = os.path.join(pics, 'usb')
    real = os.path.join(workdir, 'real')
    stage = os.path.join(workdir, 'stage')
    for folder in (usb, real, stage):
        os.makedirs(folder)
    own = [] if kind == 'bound' else photos[:OWN_PHOTOS]
    disk_photos = photos[len(own):]
    count = len(own) + len(disk_photos)
    for n, data in enumerate(own):
        with open(os.path.join(pics, 'own%d.jpg' % n), 'wb') as f:
            f.write(data)
    target = pics if kind == 'bound' else usb
    away_folder = target

    def mount(counting):
        """Mounts the disk's photos at target; an OpenCounter of their folder when counting."""
        if kind == 'bound':
            if not counting:
                fill(real, disk_photos)
            opens = OpenCounter(real) if counting else None
            return bind(real, pics).returncode == 0, opens
        if mount_tmpfs(stage).returncode != 0:
            return False, None
        fill(stage, disk_photos)
        opens = OpenCounter(stage) if counting else None
        return move_into_place(stage, usb), opens

    mounted, _ = mount(False)
    if not mounted:
        print('SKIPPED: cannot mount for %s' % what)
        return False
    folders = [pics, usb] if nested else [pics]
    r = Runner(program, workdir, *folders)
    runners.append(r)
    r.wait_until('every photo listed', lambda: r.listed(count) and r.port)
    phone_id = os.urandom(16)
    keys = pair(r.port, phone_id, reject_first=False)
    first = thumbnails(r.port, phone_id, keys)
    check(len(first) == count, 'a thumbnail of every photo')

    unmounted_at = time.monotonic()
    gone = unmount(target)
    check(gone.returncode == 0, 'unmounted: ' + gone.stderr.strip())
    unavailable = 'unavailable: its file system is not mounted'
    r.wait_until('the folder unavailable and its photos left out',
                 lambda: r.reach.get(away_folder) == unavailable and r.count == len(own), seconds=WAIT_S)
    told = next((at for at, line in r.stamps if at >= unmounted_at and away_folder + ' is unavailable' in line),
                time.monotonic())
    left = next((at for at, line in r.stamps if at >= unmounted_at and 'library changed: %d assets' % len(own) in line),
                time.monotonic())
    away = thumbnails(r.port, phone_id, keys)
    print('  listed to the phone while unmounted: %d of %d photos (%.2f s to leave the list, told %.2f s after '
          'the unmount)' % (len(away), count, left - unmounted_at, told - unmounted_at), flush=True)
    check(len(away) == len(own), 'only the photo folder\'s own photos are listed while the disk is away')
    for folder in source_folders(workdir):
        print('  stores of %s while unmounted: %r' % (os.path.basename(folder), stores(folder)), flush=True)
    if kind == 'bound':
        kept = stores(source_folder(workdir))
        check(kept['assets.db'] and kept['hdr'] and kept['thumbnail files'] > 0, 'the index and stores are kept: %r' % kept)

    mounted, opens = mount(True)
    check(mounted, 'mounted again')
    mounted_at = time.monotonic()
    r.wait_until('every photo back', lambda: away_folder not in r.reach or r.reach[away_folder] == 'available again')
    r.wait_until('every photo listed again', lambda: r.listed(count))
    listed_at = next((at for at, line in r.stamps if at >= mounted_at and 'library changed: %d assets' % count in line),
                     time.monotonic())
    read = opens.count()
    opens.close()
    print('  all %d photos listed %.2f s after the mount; photo files opened since: %d' %
          (count, listed_at - mounted_at, read), flush=True)
    for line in r.reach_lines:
        print('  log: ' + line.strip(), flush=True)
    check((read > 0) == read_again, '%s read again' % ('photos are' if read_again else 'no photo is'))
    again = thumbnails(r.port, phone_id, keys)
    check(set(again) == set(first), 'the same photos are back under the same ids')
    check(r.stop() == 0, 'the runner stops cleanly')
    while is_mount(target):
        if unmount(target).returncode != 0:
            break
    return True


# A btrfs disk's image: sparse, above the least mkfs.btrfs makes with its default profiles.
BTRFS_IMAGE_BYTES = 128 << 20


def read_record(path):
    try:
        with open(path, 'rb') as f:
            return os.fsdecode(f.read())
    except OSError as e:
        return '(%s)' % e.strerror


def run_btrfs(program, workdir, photos, runners):
    """The btrfs subvolume emptied while the runner is stopped; False when no btrfs disk can be
    made here (said why)."""
    print('\n== a btrfs subvolume, its record kept by its device, emptied while the runner is stopped', flush=True)
    disk = os.path.join(workdir, 'btrfs')
    image = os.path.join(workdir, 'btrfs.img')
    os.makedirs(disk)
    why = disk_image(image, BTRFS_IMAGE_BYTES, ['mkfs.btrfs', '-q'], 'btrfs-progs')
    if why:
        print('SKIPPED: ' + why)
        return False
    mounted = subprocess.run(['mount', '-t', 'btrfs', '-o', 'loop', image, disk], capture_output=True, text=True)
    if mounted.returncode != 0:
        print('SKIPPED: a btrfs image cannot be mounted through a loop device: ' + mounted.stderr.strip())
        return False
    folder = os.path.join(disk, 'photos')
    made = subprocess.run(['btrfs', 'subvolume', 'create', folder], capture_output=True, text=True)
    check(made.returncode == 0, 'a subvolume is made: ' + made.stderr.strip())
    if made.returncode != 0:
        return True
    fill(folder, photos)
    r = Runner(program, workdir, folder)
    runners.append(r)
    r.wait_until('every photo listed', lambda: r.listed(len(photos)))
    check(r.stop() == 0, 'the runner stops cleanly')
    record = os.path.join(source_folder(workdir), 'fs-root')
    print('  fs-root as the mount rule keeps it: %s' % read_record(record), flush=True)
    with open(record, 'wb') as f:
        f.write(os.fsencode(folder))
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    print('  fs-root set to the folder itself, as the device rule kept it, and the folder emptied', flush=True)

    r = Runner(program, workdir, folder)
    runners.append(r)
    r.wait_until('the library ready', lambda: r.count is not None)
    # Kept again by the scan that finds the folder there; never, when it is taken for a disk gone.
    end = time.monotonic() + WAIT_S
    while read_record(record) != disk and time.monotonic() < end:
        r.next_line(lambda line: r._take(line), 0.05)
    print('  next start: %d photos listed; fs-root %s; said of the folder: %r; stores %r' %
          (r.count, read_record(record), r.reach_lines, stores(os.path.dirname(record))), flush=True)
    check(read_record(record) == disk, 'the record is kept again as the mount gives it')
    check(r.count == 0 and folder not in r.reach, 'the emptied folder is listed empty, not told unavailable')
    check(r.stop() == 0, 'the runner stops cleanly')
    unmount(disk)
    return True


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__)
        return 2
    if os.geteuid() == 0 and os.environ.get(PRIVATE_MOUNTS) != '1':
        unshare = ['unshare', '--mount', '--propagation', 'private']
        try:
            tried = subprocess.run(unshare + ['true'], capture_output=True, text=True)
        except FileNotFoundError:
            print('SKIPPED: unshare is not installed: a private mount namespace cannot be made')
            return SKIP
        if tried.returncode != 0:
            print('SKIPPED: a private mount namespace cannot be made here: ' + tried.stderr.strip())
            return SKIP
        env = dict(os.environ, **{PRIVATE_MOUNTS: '1'})
        return subprocess.run(unshare + [sys.executable, os.path.abspath(__file__)] + argv[1:], env=env).returncode
    program, workdir = argv[1], argv[2]
    count = int(argv[3]) if len(argv) == 4 else 6
    runners = []
    try:
        result = run(program, workdir, count, runners)
        if result != 0:
            return result
        photos = photo_pool(os.path.join(workdir, 'inside-photos'), count + OWN_PHOTOS) if not failures else []
        for n, (what, kind, nested, read_again) in enumerate(INSIDE_CASES):
            if failures or not run_inside(program, os.path.join(workdir, 'inside%d' % n), what, kind, nested,
                                          read_again, photos, runners):
                break
        if not failures:
            run_btrfs(program, os.path.join(workdir, 'btrfs-case'), photos[:OWN_PHOTOS], runners)
        return 1 if failures else 0
    finally:
        for r in runners:
            if r.proc.poll() is None:
                r.kill()
        for target in (os.path.join(workdir, 'disk'), os.path.join(workdir, 'stage'),
                       os.path.join(workdir, 'btrfs-case', 'btrfs')):
            while is_mount(target):
                if subprocess.run(['umount', '-l', target]).returncode != 0:
                    break


if __name__ == '__main__':
    sys.exit(main(sys.argv))
