#!/usr/bin/env python3
"""Two headless runners linked as a Network source, through the namespace's avahi-daemon.

    python3 runner_network.py RUNNER WORKDIR

Run inside the private namespace of fixtures/avahi_netns.sh. Runner A serves a folder of
generated photos and is announced; runner B has only a Network source, which finds A by DNS-SD
and pairs with it the first time. A also has a Network source, linked to a third runner C that
has no photos: A's library counts as indexing until that source has its list, so the test
decides when A finishes indexing by starting C. Each runner stands for a computer of its own
(a machine id of its own). Each pairing sends its own passcode setting and is confirmed by the
other runner's rule for exactly those digits:

    B -> A       passcode 1234567 (A confirms 4567)
    A -> C       passcode 7654321 (C confirms 4321; A's own instance sees it too and refuses it)
    phone -> B   the phone of link_phone.py (B confirms 2345)

What is shown: B links by discovery while A is indexing, asks again every second and lists A's
photos once A is ready; a preview of A's photo comes from A once and then from B's "cache" store
(A is stopped with SIGSTOP meanwhile); data items come through method 20; stopping A takes the
link and A's photos away from B; B's tries while A is away find nothing, and when A returns, B
reconnects without pairing again, within about 5 s; B keeps the server it found, so after its
own restart it reconnects as well. Exit status 0 when every check passed.
"""

import os
import queue
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from link_phone import (PhotoPhone, check, failures, jpeg_size, linked_phone, pair, pair_of, pair_value,  # noqa: E402
                        run_main, verdict)
from rpc_client import u8  # noqa: E402
import runner_phone  # noqa: E402
from runner_phone import make_photos  # noqa: E402

# Every wait of this script ends after this long.
WAIT_S = 20
B_PASSCODE, B_DIGITS = 1234567, '4567'
A_PASSCODE, A_DIGITS = 7654321, '4321'
PHONE_RULE = 'passcode:2345'
# How a link's address is shown: IPv4 dotted, IPv6 in full between brackets.
LOOPBACK = ('127.0.0.1', '[0000:0000:0000:0000:0000:0000:0000:0001]')
# How long B goes on without a list while A indexes (B asks once a second meanwhile).
INDEXING_S = 2.5
# The link's pause between two tries, and how far past it B's relink may come once A is back: a
# try that began while A was away either finds A when A announces itself (a second after its
# start) or fails about a second after that, and the next try follows the pause.
RETRY_S = 5.0
RETRY_SLACK_S = 4.0
# How long A stays away: past the start of B's first try after the link went.
AWAY_S = 6.0


class Runner(runner_phone.Runner):
    """A runner as a child process; its log lines are collected with the time they came. Stopped
    as runner_phone's (SIGTERM, then its last line)."""

    def __init__(self, name, program, args):
        self.name = name
        self.lines = queue.Queue()
        self.log = []
        self.proc = subprocess.Popen([program] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip('\n')))
        self.lines.put((time.monotonic(), None))

    def _take(self, timeout):
        try:
            item = self.lines.get(timeout=max(0.01, timeout))
        except queue.Empty:
            return None
        if item[1] is not None:
            self.log.append(item)
        return item

    def drain(self):
        """Takes the lines that came so far."""
        while True:
            item = self._take(0.01)
            if item is None or item[1] is None:
                return

    def mark(self):
        """Where the lines that come from now on begin, for wait_for."""
        self.drain()
        return len(self.log)

    def wait_for(self, text, timeout=WAIT_S, since=None):
        """(time, line) of the first line that holds the text, from the mark when one is given,
        else from the next line on; None when none came in time."""
        if since is not None:
            for item in self.log[since:]:
                if text in item[1]:
                    return item
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            item = self._take(end - time.monotonic())
            if item is None or item[1] is None:
                break
            if text in item[1]:
                return item
        check(False, '%s said "%s" in time; its log: %r' % (self.name, text, [l for _, l in self.log[-15:]]))
        return None

    def said(self, text):
        self.drain()
        return [line for _, line in self.log if text in line]


def runner_args(workdir, name, rule, extra=()):
    # Each runner stands for a computer of its own: its identities come from its own machine id.
    id_file = os.path.join(workdir, name + '.machine-id')
    if not os.path.exists(id_file):
        with open(id_file, 'w') as f:
            f.write(os.urandom(16).hex() + '\n')
    return ['--data-dir=' + os.path.join(workdir, name), '--machine-id-file=' + id_file,
            '--link-port=0', '--video-port=0', '--confirm-pairing=' + rule] + list(extra)


def start_a(program, workdir, folder):
    """A, and (time, line) of its "listening on port" line. Each start listens on a port of the
    system's choosing, which A announces: B finds it by DNS-SD, never by its number."""
    a = Runner('A', program, runner_args(workdir, 'a', 'passcode:' + B_DIGITS,
                                         ['--source=' + folder, '--network-source',
                                          '--network-passcode=%d' % A_PASSCODE]))
    return a, a.wait_for('listening on port ')


def start_b(program, workdir):
    return Runner('B', program, runner_args(workdir, 'b', PHONE_RULE,
                                            ['--network-source', '--network-passcode=%d' % B_PASSCODE,
                                             '--no-announce']))


def port_of(logged):
    """The port of a "listening on port N" line (as wait_for gives it), or None."""
    return int(logged[1].rsplit(' ', 1)[1]) if logged else None


def check_loopback(logged):
    """The address of a "network link up" line is A's on loopback (A's host name may resolve to
    either family)."""
    if logged:
        address = logged[1].split('network link up: ', 1)[1]
        check(address in LOOPBACK, 'the link\'s address is loopback: %s' % address)


def cache_bytes(workdir):
    """The bytes of B's "cache" record store."""
    total = 0
    for top, _, names in os.walk(os.path.join(workdir, 'b', 'Library', 'Caches')):
        total += sum(os.path.getsize(os.path.join(top, n)) for n in names)
    return total


def check_previews_and_data(workdir, a, svc, jpeg, photo):
    before = cache_bytes(workdir)
    code, first = svc.call(11, [jpeg['id'], False, pair_value(160, 120)])
    check(code == 0 and first is not None and jpeg_size(first.get(0, b'')) == (160, 120),
          'a preview of A\'s photo through B: %r' % code)
    check(cache_bytes(workdir) > before, 'the preview is kept in B\'s "cache" store')
    # With A frozen, only B's own store can answer.
    a.proc.send_signal(signal.SIGSTOP)
    try:
        again = svc.call(11, [jpeg['id'], False, pair_value(160, 120)], timeout=5.0)
    except AssertionError as e:
        again = None
        check(False, 'the second preview comes from B\'s cache while A is stopped: %s' % e)
    finally:
        a.proc.send_signal(signal.SIGCONT)
    check(again is not None and again[0] == 0 and first is not None and again[1].get(0) == first.get(0),
          'the second preview is the cached one')

    with open(photo, 'rb') as f:
        a_bytes = f.read()
    items = [[jpeg['id'], u8(0), pair_value(0, 0), u8(0), []],
             [jpeg['id'], u8(2), pair_value(64, 48), u8(80), [pair_value(32, 24), u8(70)]]]
    code, answers = svc.call(20, [items])
    check(code == 0 and isinstance(answers, list) and len(answers) == 2, 'data answer %r' % (code,))
    if code != 0 or not isinstance(answers, list) or len(answers) != 2:
        return
    main, second = answers
    check(isinstance(main, dict) and main.get(0) == a_bytes, 'quality 0 gives A\'s file bytes')
    check(isinstance(main, dict) and pair_of(main.get(1)) == (jpeg['width'], jpeg['height']),
          'main size %r' % (main.get(1) if isinstance(main, dict) else main))
    check(isinstance(second, dict) and 0 not in second and jpeg_size(second.get(6, b'')) is not None,
          'main left out, second rendition made by A: %r' % (sorted(second) if isinstance(second, dict) else second))


def run(program, workdir):
    folder = os.path.join(workdir, 'photos')
    photos = make_photos(folder)
    runners = []
    try:
        a, _ = start_a(program, workdir, folder)
        runners.append(a)
        b = start_b(program, workdir)
        runners.append(b)

        # B finds A and pairs with it; A's user confirms B's digits.
        a.wait_for('passcode ' + B_DIGITS)
        a.wait_for('" confirmed')
        linked = b.wait_for('network link up: ')
        check_loopback(linked)
        check(not a.said('library ready'), 'A is still indexing when B links')
        # A answers "still indexing" for as long as C is away; B keeps asking and lists nothing.
        time.sleep(INDEXING_S)
        check(not b.said('library ready'), 'B has no list while A indexes: %r' % b.said('library'))

        runners.append(Runner('C', program, runner_args(workdir, 'c', 'passcode:' + A_DIGITS)))
        a_ready = a.wait_for('library ready: 4 assets')
        b_ready = b.wait_for('library ready: 4 assets')
        if a_ready and b_ready and linked:
            print('B linked %.2f s before A was ready and listed A\'s photos %.2f s after' %
                  (a_ready[0] - linked[0], b_ready[0] - a_ready[0]))
            check(0 <= b_ready[0] - a_ready[0] < 2.5,
                  'B takes the list at its next try, within a second of A being ready: %.2f s' %
                  (b_ready[0] - a_ready[0]))
        if failures:
            return

        # A phone of B's sees A's photos through B. B's link says no version to A, so A's records
        # carry file names only.
        phone_id = os.urandom(16)
        b_port = port_of(b.wait_for('listening on port ', since=0))
        key1, key2 = pair(b_port, phone_id, reject_first=False)
        svc = PhotoPhone(linked_phone(b_port, phone_id, key1, key2))
        records = {r['name']: r for r in svc.library()}
        check(sorted(records) == sorted(n for n in photos if not n.endswith('.mp4')),
              'B lists A\'s photos: %r' % sorted(records))
        if 'a.jpg' in records:
            check_previews_and_data(workdir, a, svc, records['a.jpg'], photos['a.jpg'])
        svc.p.close()

        # A goes: B's link and A's photos go with it.
        mark = b.mark()
        check(a.stop() == 0, 'A ends with 0 on SIGTERM')
        runners.remove(a)
        down = b.wait_for('network link down', since=mark)
        b.wait_for('library changed: 0 assets', since=mark)
        # A stays away past the start of B's next try, which finds no A: B neither pairs anew nor
        # gives up, and reconnects after its pause once A is back.
        time.sleep(AWAY_S)
        mark = b.mark()
        a, back = start_a(program, workdir, folder)
        runners.append(a)
        up = b.wait_for('network link up: ', since=mark)
        check_loopback(up)
        if down and back and up:
            print('B relinked %.2f s after A was back (%.2f s after the link went)' % (up[0] - back[0], up[0] - down[0]))
            check(up[0] - down[0] >= RETRY_S - 0.5, 'B pauses between its tries: relinked %.2f s after the link went' %
                  (up[0] - down[0]))
            check(up[0] - back[0] <= RETRY_S + RETRY_SLACK_S, 'B relinks within about 5 s of A being back: %.2f s' %
                  (up[0] - back[0]))
        b.wait_for('library changed: 4 assets', since=mark)
        check(not a.said('passcode ' + B_DIGITS), 'B reconnected without pairing again: %r' % a.said('asks to pair'))

        # B kept the server it found: after its own restart it reconnects too.
        check(b.stop() == 0, 'B ends with 0 on SIGTERM')
        runners.remove(b)
        b = start_b(program, workdir)
        runners.append(b)
        check_loopback(b.wait_for('network link up: '))
        b.wait_for('4 assets', since=0)
        check(not a.said('passcode ' + B_DIGITS), 'B reconnects after its restart: %r' % a.said('asks to pair'))
    finally:
        for r in reversed(runners):
            check(r.stop() == 0, '%s ends with 0 on SIGTERM' % r.name)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    run(argv[1], argv[2])
    return verdict()


if __name__ == '__main__':
    run_main(main)
