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
"""

import os
import re
import subprocess
import sys
import threading
import time
from runner_process import RunnerProcess  # noqa: E402

# Every wait of this script ends after this long.
WAIT_S = 60
# The pace of the busy folder's adds: well inside the settle wait of 3 s.
ADD_PACE_S = 0.5
# The folder watch reports at the latest this long after a change, however busy the folder.
REPORT_BOUND_S = 10

# The user a runner started by root runs as where a file's mode must keep it out.
NOBODY = 65534

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAILED: ' + what, flush=True)
    return ok


def photo_pool(workdir, count):
    """count JPEG files' bytes, each of a picture of its own: the library shows one picture kept
    under two names once, so the photos differ in their image data, not only in their names."""
    pool = os.path.join(workdir, 'pool')
    os.makedirs(pool)
    subprocess.run(['ffmpeg', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10',
                    '-frames:v', str(2 * count), os.path.join(pool, 'f%03d.jpg')], check=True, timeout=WAIT_S)
    photos, sizes = [], set()
    for name in sorted(os.listdir(pool)):
        with open(os.path.join(pool, name), 'rb') as f:
            data = f.read()
        if len(data) not in sizes:
            sizes.add(len(data))
            photos.append(data)
    check(len(photos) >= count, 'enough different photos: %d' % len(photos))
    return photos[:count]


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
        super().__init__(list(prefix) + [program, '--data-dir=' + os.path.join(workdir, 'data'), '--source=' + folder,
                                         '--link-port=0', '--video-port=0', '--no-announce', '--log-assets'] +
                         list(extra))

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
        named = match.group(2).split(' and ')[0].split(', ')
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


SCENARIOS = {'busy': scenario_busy, 'retry': scenario_retry, 'unreadable': scenario_unreadable,
             'settings': scenario_settings}


def main(argv):
    run = SCENARIOS.get(argv[1]) if len(argv) == 4 else None
    if not run:
        print(__doc__)
        return 2
    run(*argv[2:])
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
