#!/usr/bin/env python3
"""The headless runner (tools/kelvo_runner) against the phone of link_phone.py, on loopback.

    python3 runner_phone.py SCENARIO RUNNER WORKDIR

Each scenario makes a folder of generated photos (JPEG, PNG, GIF, and an MP4 that the folder
scan leaves out) in WORKDIR, starts the runner on a data folder in WORKDIR with ports of its own
choosing, and stops it with SIGTERM. Exit status 0 when every check passed.

    restart   pairs, restarts the runner, reconnects: server.cfg kept the phone and the identity
    video     the GET /mov answers to a linked phone and to a host without a session, and a
              100 MB file streamed byte-exact to curl
    crowd     ranges asked side by side right after a reconnect, and while another host holds
              70 idle connections; a body length that cannot be used
    takeover  a phone whose older session is still open (frozen) is back at once with a right
              proof; a wrong proof leaves the older session as it was
    guess     pairings with a wrong passcode are slowed down; the right one still pairs
    repair    a linked phone pairs again: one never confirmed leaves its session linked and
              served; a confirmed one ends the older session and its keys reconnect
    names     a photo whose file name is not UTF-8, in a photo folder and beside a data folder whose
              names are not UTF-8 either, is listed, previewed and streamed
    shut      eight hosts holding wrong-passcode pairings keep no one out: each is refused at
              once and counts against its own address, and the owner pairs at its first try
    ports     a link port, or a video port, that another socket holds: the runner says which
              port and why, and ends with an error
    blink     a phone that links, says hello and closes at once, twenty times in a row: each link
              is logged, and each one's end after it

    python3 runner_phone.py hold LINK_PORT

pairs with a runner that confirms every pairing, keeps a linked session open after saying hello
(so that this host may fetch videos), prints "linked VIDEO_PORT" and holds it until stdin ends.
"""

import hashlib
import http.client
import os
import queue
import random
import select
import struct
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from link_phone import (PAIR_ANSWER, PAIR_REQUEST, SERVER_PROOF, Pairing, Phone, PhotoPhone, check,  # noqa: E402
                        failures, finish_pairing, jpeg_size, pair, pair_value, quad, reconnect, verdict)
from rpc_client import CREATE, INVOKE, plain, u32, uid  # noqa: E402
from runner_process import RunnerProcess, logged_name  # noqa: E402

PHOTO_SERVICE_CLASS = bytes.fromhex('2d29fd8fbe207947b158905763 61d072'.replace(' ', ''))
METHOD_HELLO = 2
# The four digits the phone of link_phone.py shows (its passcode data is 12345).
PASSCODE_RULE = 'passcode:2345'
# Every wait of this script ends after this long.
WAIT_S = 30
BIG_SIZE = 100 * 1024 * 1024


def make_photos(folder):
    """Small generated files of every kind the library meets; returns {name: path}."""
    os.makedirs(folder, exist_ok=True)
    made = {}
    for name, size, extra in (('a.jpg', '320x240', []), ('b.png', '320x200', []), ('c.gif', '160x120', []),
                              ('gone.jpg', '200x150', []), ('d.mp4', '160x120', ['-t', '1', '-pix_fmt', 'yuv420p'])):
        path = os.path.join(folder, name)
        args = ['ffmpeg', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=' + size + ':rate=10']
        args += extra if extra else ['-frames:v', '1']
        subprocess.run(args + [path], check=True, timeout=WAIT_S)
        made[name] = path
    return made


class Runner(RunnerProcess):
    """The runner as a child process; its log lines are collected as they come. It listens on
    ports of the system's choosing (unless extra names one) and the ports are read from its log:
    link_port once it said it listens, video_port once it said its video server runs."""

    def __init__(self, program, workdir, folder, rule=PASSCODE_RULE, extra=()):
        self.link_port, self.video_port = None, None
        super().__init__([program, '--data-dir=' + os.path.join(workdir, 'data'), '--source=' + folder,
                          '--link-port=0', '--video-port=0', '--no-announce', '--confirm-pairing=' + rule] +
                         list(extra))

    def wait_for(self, text):
        """The first line (from now on) that holds the text; None when none came in time."""
        line = self.next_line(lambda line: line if text in line else None, WAIT_S)
        check(line, 'runner said "%s" in time; its log: %r' % (text, self.log[-20:]))
        return line

    def wait_for_port(self, text):
        """The port a line "TEXT N" names, from the next such line; None when none came in time."""
        line = self.wait_for(text)
        return int(line.split(text, 1)[1].split()[0]) if line else None

    def wait_for_listening(self):
        self.link_port = self.wait_for_port('listening on port ')
        return self.link_port

    def wait_for_video(self):
        self.video_port = self.wait_for_port('video server on port ')
        return self.video_port

    def next_linked(self):
        """The next "N phones linked, M paired" line from now on, from its count; None when none
        came in time."""
        line = self.next_line(lambda line: line if ' phones linked, ' in line else None, WAIT_S)
        return line.split(': ', 1)[1] if line else None

    def value_of(self, prefix):
        for line in self.log:
            if prefix in line:
                return line.split(prefix, 1)[1].strip()
        return None

    def stop(self):
        """SIGTERM; the exit status."""
        code = super().stop(WAIT_S)
        self.wait_for('stopped')
        return code


def start(program, workdir, folder, **kw):
    r = Runner(program, workdir, folder, **kw)
    r.wait_for('library ready')
    r.wait_for_listening()
    return r


def scenario_restart(program, workdir):
    folder = os.path.join(workdir, 'photos')
    make_photos(folder)
    phone_id = os.urandom(16)

    r = start(program, workdir, folder)
    check(r.value_of('library ready:') == '4 assets', 'four photos indexed, the MP4 left out: %r' % r.value_of('library ready:'))
    first_id = r.value_of('server id')
    key1, key2 = pair(r.link_port, phone_id, reject_first=False)
    r.wait_for('pairing of "Test phone" confirmed')
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')
    cfg = os.path.join(workdir, 'data', 'Library', 'Application Support', 'server.cfg')
    check(os.path.isfile(cfg) and os.stat(cfg).st_mode & 0o777 == 0o600, 'server.cfg kept, private')

    r = start(program, workdir, folder)
    check(r.value_of('server id') == first_id, 'the identity is unchanged: %s, then %s' % (first_id, r.value_of('server id')))
    check('source added' not in ' '.join(r.log), 'the source was kept, not added again')
    p, d = reconnect(r.link_port, phone_id, key1, key2)
    check(d.get(1) is True, 'the phone paired before the restart reconnects: %r' % d)
    r.wait_for('1 phones linked, 1 paired')
    p.close()

    # A pairing whose passcode the rule does not name is never confirmed.
    r.stop()
    r = start(program, workdir, folder, rule='passcode:0000')
    p = Phone(r.link_port, timeout=3.0)
    p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: 'Other phone', 4: u32(1), 5: uid(os.urandom(16)),
                                  6: os.urandom(64), 7: struct.pack('<I', 12345)})
    check(p.expect(PAIR_ANSWER).get(3) is True, 'the pairing request is taken')
    r.wait_for('not confirmed')
    kinds = []
    try:
        while True:
            kinds.append(p.receive_session()[0])
    except (OSError, EOFError):
        pass
    check(SERVER_PROOF not in kinds, 'no server proof without a confirmation: %r' % kinds)
    p.close()
    check(r.stop() == 0, 'the runner ends with 0 while a pairing waits')


def get(port, method, path, headers=None, source='127.0.0.1'):
    """(status, headers, body) of one request on a connection of its own."""
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=WAIT_S, source_address=(source, 0))
    c.request(method, path, headers=headers or {})
    resp = c.getresponse()
    body = resp.read()
    result = resp.status, {k.lower(): v for k, v in resp.getheaders()}, body
    c.close()
    return result


def scenario_video(program, workdir):
    folder = os.path.join(workdir, 'photos')
    photos = make_photos(folder)
    # A photo followed by 100 MB of noise is still a photo to the scan: the stream test's file.
    big = os.path.join(folder, 'big.jpg')
    with open(photos['a.jpg'], 'rb') as f:
        head = f.read()
    with open(big, 'wb') as f:
        f.write(head)
        f.write(random.Random(7).randbytes(BIG_SIZE - len(head)))

    r = start(program, workdir, folder, extra=['--log-assets'])
    ids = logged_ids(r)
    check(set(ids) == {'a.jpg', 'b.png', 'c.gif', 'gone.jpg', 'big.jpg'}, 'assets logged: %r' % sorted(ids))
    if failures:
        r.stop()
        return

    phone_id = os.urandom(16)
    key1, key2 = pair(r.link_port, phone_id, reject_first=False)
    p, d = reconnect(r.link_port, phone_id, key1, key2)
    _, d = p.call(CREATE, k3=uid(PHOTO_SERVICE_CLASS))
    handle = d.get(3)
    _, d = p.call(INVOKE, k3=handle, k4=u32(METHOD_HELLO))
    told = plain(d.get(3, {}).get(1))
    r.wait_for_video()
    check(told == r.video_port and told != 0, 'hello answers the video port it listens on: %r, %r' % (d, r.video_port))

    port, a = r.video_port, photos['a.jpg']
    with open(a, 'rb') as f:
        a_bytes = f.read()
    size = len(a_bytes)
    mov = '/mov?i=' + ids['a.jpg']

    status, h, body = get(port, 'GET', mov, {'Range': 'bytes=0-1'})
    check(status == 206 and h.get('content-range') == 'bytes 0-1/%d' % size and body == a_bytes[:2],
          'a range of two bytes: %d %r' % (status, h))
    check(h.get('content-type') == 'video/quicktime' and h.get('accept-ranges') == 'bytes', 'headers %r' % h)
    status, h, body = get(port, 'GET', mov)
    check(status == 200 and body == a_bytes and 'content-range' not in h, 'no range: the whole file, %d' % status)
    status, h, body = get(port, 'HEAD', mov)
    check(status == 200 and h.get('content-length') == str(size) and body == b'', 'HEAD: headers only, %d %r' % (status, h))
    i = ids['a.jpg']
    dashed = '-'.join((i[:8], i[8:12], i[12:16], i[16:20], i[20:])).upper()
    status, _, body = get(port, 'GET', '/mov?i=' + dashed)
    check(status == 200 and body == a_bytes, 'the id with dashes, in upper case: %d' % status)

    for path, want, what in ((mov.replace(i, 'g' * 32), 400, 'a letter past F'),
                             (mov[:-2], 400, '30 digits'),
                             ('/MOV?i=' + i, 400, 'the prefix in upper case'),
                             ('/mov?i=' + '0' * 32, 400, 'an id no asset has')):
        status, _, body = get(port, 'GET', path)
        check(status == want and body == b'', '%s: %d' % (what, status))
    status, h, _ = get(port, 'GET', mov, {'Range': 'bytes=%d-' % size})
    check(status == 416 and h.get('content-range') == 'bytes */%d' % size, 'a range past the end: %d %r' % (status, h))
    check(closed_unanswered(port, mov, '127.0.0.2'), 'a host without a session is closed without an answer')

    # One connection asks range after range of a file; one replaced meanwhile is read anew (right
    # away, before the folder's rescan could notice the change).
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=WAIT_S)

    def ranged(first, last):
        c.request('GET', mov, headers={'Range': 'bytes=%d-%d' % (first, last)})
        resp = c.getresponse()
        return resp.status, resp.read()
    check(ranged(0, 9) == (206, a_bytes[:10]) and ranged(10, 19) == (206, a_bytes[10:20]),
          'two ranges on one connection')
    replaced = a_bytes[:2] + bytes(b ^ 0x5A for b in a_bytes[2:])
    with open(a + '.new', 'wb') as f:
        f.write(replaced)
    # Of the same size and time, it stays the same asset should a rescan see it before the range
    # is asked: what is shown is that the server reads the file anew, not when the scan comes.
    kept = os.stat(a)
    os.utime(a + '.new', ns=(kept.st_atime_ns, kept.st_mtime_ns))
    os.replace(a + '.new', a)
    check(ranged(0, 9) == (206, replaced[:10]), 'a file replaced between two ranges is read anew')
    c.close()

    out = os.path.join(workdir, 'streamed')
    done = subprocess.run(['curl', '-sS', '--max-time', str(WAIT_S), '-o', out,
                           'http://127.0.0.1:%d/mov?i=%s' % (port, ids['big.jpg'])], timeout=WAIT_S + 5)
    with open(big, 'rb') as f:
        want = hashlib.sha256(f.read()).hexdigest()
    got = hashlib.sha256(open(out, 'rb').read()).hexdigest() if os.path.exists(out) else ''
    check(done.returncode == 0 and got == want, '100 MB streamed byte-exact to curl (curl %d)' % done.returncode)

    os.remove(photos['gone.jpg'])
    status, _, _ = get(port, 'GET', '/mov?i=' + ids['gone.jpg'])
    check(status == 404, 'a file deleted after indexing: %d' % status)

    p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def closed_unanswered(port, path, source):
    """True when the server closes a connection from the source without answering its request."""
    try:
        get(port, 'GET', path, source=source)
    except (http.client.RemoteDisconnected, ConnectionError):
        return True
    return False


def logged_ids(r):
    """{file name: asset id} from the runner's --log-assets lines."""
    ids = {}
    for line in r.log:
        if ' asset ' in line:
            _, _, rest = line.partition(' asset ')
            asset_id, path = rest.split(' ', 1)
            ids[os.path.basename(logged_name(path))] = asset_id
    return ids


def start_linked(program, workdir, extra=()):
    """The runner with its assets logged and a phone paired and linked, whose hello started the
    video server: (runner, a.jpg's /mov path, a.jpg's bytes, phone id, keys, linked PhotoPhone)."""
    folder = os.path.join(workdir, 'photos')
    photos = make_photos(folder)
    r = start(program, workdir, folder, extra=['--log-assets'] + list(extra))
    mov = '/mov?i=' + logged_ids(r)['a.jpg']
    with open(photos['a.jpg'], 'rb') as f:
        a_bytes = f.read()
    phone_id = os.urandom(16)
    keys = pair(r.link_port, phone_id, reject_first=False)
    phone = PhotoPhone(reconnect(r.link_port, phone_id, *keys)[0])
    check(phone.call(2)[0] == 0, 'hello')
    r.wait_for_video()
    return r, mov, a_bytes, phone_id, keys, phone


def scenario_crowd(program, workdir):
    r, mov, a_bytes, phone_id, (key1, key2), first = start_linked(program, workdir)
    first.p.close()
    # Gone for good: no session of the phone is left to stand in for the next one.
    r.wait_for('0 phones linked, 1 paired')

    # Back again, the phone's first requests leave the moment the reconnect's answer came.
    p, d = reconnect(r.link_port, phone_id, key1, key2)
    check(d.get(1) is True, 'reconnect accepted: %r' % d)
    answers = queue.Queue()

    def fetch(first):
        try:
            status, _, body = get(r.video_port, 'GET', mov, {'Range': 'bytes=%d-%d' % (first, first + 9)})
            answers.put((status, body == a_bytes[first:first + 10]))
        except (OSError, http.client.HTTPException) as e:
            answers.put((repr(e), False))
    threads = [threading.Thread(target=fetch, args=(i * 10,)) for i in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = [answers.get() for _ in threads]
    check(all(g == (206, True) for g in got), 'ten ranges side by side after the reconnect: %r' % got)

    # Another host holds far more idle connections than the server's cap: each is closed at once
    # and the linked phone is served all the same.
    idle = [socket.create_connection(('127.0.0.1', r.video_port), timeout=WAIT_S, source_address=('127.0.0.9', 0))
            for _ in range(70)]
    for i in range(3):
        status, _, body = get(r.video_port, 'GET', mov, {'Range': 'bytes=0-9'})
        check(status == 206 and body == a_bytes[:10], 'a range while another host crowds the port: %d' % status)
    closed = 0
    for s in idle:
        try:
            closed += s.recv(1) == b''
        except ConnectionError:
            closed += 1
        s.close()
    check(closed == len(idle), '%d of %d idle connections of a host without a session closed' % (closed, len(idle)))

    # A body length that cannot be used: 400, then the close, the rest never read as a request.
    s = socket.create_connection(('127.0.0.1', r.video_port), timeout=WAIT_S)
    s.sendall(('GET %s HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\nGET %s HTTP/1.1\r\n\r\n' % (mov, mov)).encode())
    answer = b''
    while True:
        try:
            chunk = s.recv(4096)
        except ConnectionError:
            break
        if not chunk:
            break
        answer += chunk
    s.close()
    check(answer.startswith(b'HTTP/1.1 400 ') and answer.count(b'HTTP/1.1') == 1,
          'a negative Content-Length: %r' % answer[:60])
    p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def ended(sock):
    """True once the server closed the connection (reset included) within WAIT_S; what came
    before is read. The deadline is for the whole wait: a session left open keeps sending its
    keep-alives, so no single read need time out."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except ConnectionError:
            return True
        except socket.timeout:
            return False
    return False


def scenario_takeover(program, workdir):
    folder = os.path.join(workdir, 'photos')
    make_photos(folder)
    r = start(program, workdir, folder)
    phone_id = os.urandom(16)
    key1, key2 = pair(r.link_port, phone_id, reject_first=False)
    older = PhotoPhone(reconnect(r.link_port, phone_id, key1, key2)[0])
    check(older.call(2)[0] == 0, 'the first session answers')
    # From here the older session's phone is frozen: it neither sends nor reads, and never closes.

    p, d = reconnect(r.link_port, phone_id, key1, key2, tamper=True)
    check(d.get(1) is False, 'a wrong proof is refused: %r' % d)
    p.close()
    check(older.call(2)[0] == 0, 'a wrong proof leaves the older session as it was')

    # Work the frozen phone left queued goes with its session.
    for _ in range(20):
        older.post(2)
    started = time.monotonic()
    p, d = reconnect(r.link_port, phone_id, key1, key2)
    took = time.monotonic() - started
    check(d.get(1) is True, 'a right proof is accepted while the older session is open: %r' % d)
    check(took < 5, 'the phone is back at once (%.1f s)' % took)
    newer = PhotoPhone(p)
    check(newer.call(2)[0] == 0, 'the new session answers')
    check(ended(older.p.sock), 'the older session is closed')
    check(newer.call(2)[0] == 0, 'the new session goes on')
    newer.p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def scenario_repair(program, workdir):
    # The passcode rule confirms both pairings of the phone.
    r, mov, a_bytes, phone_id, _, older = start_linked(program, workdir, ['--passcode-pairings=2'])

    # A pairing of the same phone that is never confirmed (anyone who knows the phone's id can
    # ask): the linked session stays the phone's, and its videos are served, while it waits and
    # after it ended.
    attempt = Pairing(r.link_port, phone_id, passcode=1111)
    check(attempt.taken, 'a second pairing of a linked phone is heard: %r' % attempt.answer)
    r.wait_for('not confirmed')
    status, _, body = get(r.video_port, 'GET', mov, {'Range': 'bytes=0-9'})
    check(status == 206 and body == a_bytes[:10], 'served while a second pairing waits: %d' % status)
    attempt.p.close()
    r.wait_for('pairing of "Test phone" ended')
    check(older.call(2)[0] == 0, 'the linked session answers after the pairing ended')
    status, _, body = get(r.video_port, 'GET', mov, {'Range': 'bytes=0-9'})
    check(status == 206 and body == a_bytes[:10], 'served after the pairing ended unconfirmed: %d' % status)

    # A confirmed pairing takes over: the older session ends and the new keys reconnect.
    new1, new2 = pair(r.link_port, phone_id, reject_first=False)
    check(ended(older.p.sock), 'the older session is closed once the new pairing finished')
    p, d = reconnect(r.link_port, phone_id, new1, new2)
    check(d.get(1) is True, 'the new keys reconnect: %r' % d)
    p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def scenario_guess(program, workdir):
    folder = os.path.join(workdir, 'photos')
    make_photos(folder)
    r = start(program, workdir, folder)
    wrong = 1111  # the rule names 2345

    # Within the allowance a wrong passcode is heard and never confirmed.
    for i in range(4):
        attempt = Pairing(r.link_port, os.urandom(16), passcode=wrong)
        check(attempt.taken, 'wrong pairing %d is taken: %r' % (i, attempt.answer))
        r.wait_for('not confirmed')
        attempt.p.close()

    # Then pairings are refused for a while; each one taken before the refusals began (its
    # session had not yet seen the last close) is given up at once and counts too.
    refused, end = 0, time.monotonic() + WAIT_S
    while not refused and time.monotonic() < end:
        attempt = Pairing(r.link_port, os.urandom(16), passcode=wrong)
        refused += not attempt.taken
        attempt.p.close()
    check(refused == 1, 'wrong pairings are refused after the allowance')
    check(r.proc.poll() is None, 'the runner goes on')

    # Once the wait is over the right passcode pairs.
    phone_id, end, keys = os.urandom(16), time.monotonic() + WAIT_S, None
    while keys is None and time.monotonic() < end:
        attempt = Pairing(r.link_port, phone_id)
        if attempt.taken:
            keys = finish_pairing(attempt)
        else:
            attempt.p.close()
            time.sleep(0.2)  # the poll's pace, not a wait for something to happen
    check(keys is not None, 'the right passcode pairs after the wait')
    if keys:
        r.wait_for('pairing of "Test phone" confirmed')
        p, d = reconnect(r.link_port, phone_id, *keys)
        check(d.get(1) is True, 'the phone paired after the wait reconnects: %r' % d)
        p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def all_ended(socks, seconds):
    """How many of the sockets the server closed within the time (reading what came before)."""
    end, open_ = time.monotonic() + seconds, list(socks)
    while open_ and time.monotonic() < end:
        ready, _, _ = select.select(open_, [], [], max(0.01, end - time.monotonic()))
        for sock in ready:
            try:
                if sock.recv(65536):
                    continue
            except ConnectionError:
                pass
            open_.remove(sock)
    return len(socks) - len(open_)


def scenario_shut(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder, exist_ok=True)
    r = start(program, workdir, folder)
    wrong = 1111  # the rule names 2345

    # Eight hosts open pairings with a wrong passcode and hold them: each is refused at once, and
    # the owner's phone, on another host, is heard and reaches the proof. Its first try may find
    # every place new and kept for the screen; being turned away gives it standing, so its next
    # try is heard.
    held = [Pairing(r.link_port, os.urandom(16), passcode=wrong, source='127.0.0.%d' % (10 + i)) for i in range(8)]
    started = time.monotonic()
    owner = Pairing(r.link_port, os.urandom(16), source='127.0.0.5')
    if not owner.taken:
        owner.p.close()
        owner = Pairing(r.link_port, os.urandom(16), source='127.0.0.5')
    check(owner.taken, 'the owner is heard by its second try while eight pairings are held: %r' % owner.answer)
    keys = finish_pairing(owner) if owner.taken else None
    took = time.monotonic() - started
    check(keys is not None and took < 15, 'the owner reaches the proof within 15 s (%.1f s)' % took)
    ended_count = all_ended([h.p.sock for h in held if h.taken], 5)
    check(ended_count == sum(h.taken for h in held), 'held wrong pairings are refused at once: %d of %d ended' %
          (ended_count, sum(h.taken for h in held)))
    for h in held:
        h.p.close()

    # Each refusal counts against its own address: past the allowance that address is refused,
    # while another is still heard.
    refused_at = None
    for attempt in range(1, 9):
        a = Pairing(r.link_port, os.urandom(16), passcode=wrong, source='127.0.0.20')
        if not a.taken:
            refused_at = attempt
            a.p.close()
            break
        check(all_ended([a.p.sock], 5) == 1, 'wrong pairing %d refused at once' % attempt)
        a.p.close()
    check(refused_at is not None and refused_at > 3, 'the guessing address is refused after its allowance: %r' %
          refused_at)
    other = Pairing(r.link_port, os.urandom(16), passcode=wrong, source='127.0.0.21')
    check(other.taken, 'another address is still heard: %r' % other.answer)
    other.p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def scenario_names(program, workdir):
    # The data folder and the photo folder named by bytes that are not UTF-8 too.
    workdir = os.path.join(workdir, os.fsdecode(b'top caf\xe9'))
    folder = os.path.join(workdir, os.fsdecode(b'photos \xff\xe2\x82'))
    photos = make_photos(folder)
    # Latin-1 and a stray byte: what old archives and other systems' disks hold.
    odd_bytes = b'caf\xe9 \xff.jpg'
    with open(photos['a.jpg'], 'rb') as f:
        a_bytes = f.read()
    # A.jpg's picture, one byte longer: a copy of the same size written in the same second would
    # be the same asset by the identity rule, and only one of the two names would be listed.
    with open(os.path.join(os.fsencode(folder), odd_bytes), 'wb') as f:
        f.write(a_bytes + b'\0')
    r = start(program, workdir, folder, extra=['--log-assets'])
    ids = logged_ids(r)
    odd = os.fsdecode(odd_bytes)
    check(odd in ids, 'the odd name is indexed under its own bytes: %r' % sorted(ids))
    if failures:
        r.stop()
        return

    phone_id = os.urandom(16)
    # A phone's name comes from the network: one holding a newline must not forge a line of the log.
    phone_name = 'Ann\nkelvo_runner: forged'
    key1, key2 = pair(r.link_port, phone_id, reject_first=False, name=phone_name)
    said = r.wait_for('asks to pair') or ''
    shown = said.split('phone "', 1)[-1].rsplit('" asks to pair', 1)[0]
    check(logged_name(shown) == phone_name and not any(line.startswith('kelvo_runner: forged') for line in r.log),
          'the phone\'s name stays on its line: %r' % said)
    svc = PhotoPhone(reconnect(r.link_port, phone_id, key1, key2)[0])
    svc.call(1, [quad(1, 1, 0, 0)])
    check(svc.call(2)[0] == 0, 'hello, which starts the video server')
    r.wait_for_video()
    listed = [rec for rec in svc.library() if rec['name'].endswith('/caf\ufffd \ufffd.jpg')]
    check(len(listed) == 1, 'listed, each byte that is not UTF-8 shown as U+FFFD')
    if listed:
        code, d = svc.call(11, [listed[0]['id'], False, pair_value(64, 48)])
        check(code == 0 and d is not None and jpeg_size(d.get(0, b'')) is not None, 'previewed: %r' % code)
    status, _, body = get(r.video_port, 'GET', '/mov?i=' + ids[odd], {'Range': 'bytes=0-99'})
    check(status == 206 and body == a_bytes[:100], 'streamed: %d' % status)
    svc.p.close()
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def held_port():
    """(socket, port): a loopback port that a listening socket holds."""
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(4)
    return s, s.getsockname()[1]


def exits_with_error(r):
    """True when the runner ends by itself, with a status other than 0, within WAIT_S."""
    try:
        return r.proc.wait(timeout=WAIT_S) != 0
    except subprocess.TimeoutExpired:
        r.proc.kill()
        r.proc.wait()
        return False


def scenario_ports(program, workdir):
    folder = os.path.join(workdir, 'photos')
    make_photos(folder)
    for role in ('link', 'video'):
        holder, port = held_port()
        r = Runner(program, workdir, folder, rule='always', extra=['--%s-port=%d' % (role, port)])
        if role == 'video':
            r.wait_for_listening()
            # The video server starts with the first phone's hello.
            phone_id = os.urandom(16)
            keys = pair(r.link_port, phone_id, reject_first=False)
            phone = PhotoPhone(reconnect(r.link_port, phone_id, *keys)[0])
            check(phone.call(METHOD_HELLO)[0] == 0, 'hello')
        line = r.wait_for('port %d cannot be had' % port)
        check(line is not None and line.split(': ', 1)[1].startswith(role) and 'Address already in use' in line,
              'the %s port and the error are named: %r' % (role, line))
        check(exits_with_error(r), 'the runner ends with an error when its %s port cannot be had' % role)
        holder.close()


def scenario_blink(program, workdir):
    folder = os.path.join(workdir, 'photos')
    os.makedirs(folder, exist_ok=True)
    r = start(program, workdir, folder)
    phone_id = os.urandom(16)
    keys = pair(r.link_port, phone_id, reject_first=False)
    # The pairing's own session linked (it answered a call) and was closed.
    expected = ['1 phones linked, 1 paired', '0 phones linked, 1 paired']
    said = [r.next_linked(), r.next_linked()]
    check(said == expected, 'the pairing\'s link and its end: %r' % said)
    took = []
    for i in range(20):
        if failures:
            break
        started = time.monotonic()
        p, d = reconnect(r.link_port, phone_id, *keys)
        check(d.get(1) is True and PhotoPhone(p).call(METHOD_HELLO)[0] == 0, 'link %d and its hello: %r' % (i, d))
        p.close()
        took.append(time.monotonic() - started)
        # The next link is made only once this one's end was told: each stands alone.
        said = [r.next_linked(), r.next_linked()]
        check(said == expected, 'link %d and its end: %r; the log: %r' % (i, said, r.log[-10:]))
    if took:
        print('%d links of %.1f to %.1f ms, each logged with its end' %
              (len(took), 1000 * min(took), 1000 * max(took)))
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def scenario_hold(port):
    phone_id = os.urandom(16)
    key1, key2 = pair(port, phone_id, reject_first=False)
    p, d = reconnect(port, phone_id, key1, key2)
    _, d = p.call(CREATE, k3=uid(PHOTO_SERVICE_CLASS))
    _, d = p.call(INVOKE, k3=d.get(3), k4=u32(METHOD_HELLO))
    print('linked %d' % plain(d.get(3, {}).get(1)), flush=True)
    # Keep-alives are answered by the server on its own; this side only has to stay connected.
    sys.stdin.read()
    p.close()


SCENARIOS = {'restart': scenario_restart, 'video': scenario_video, 'crowd': scenario_crowd,
             'takeover': scenario_takeover, 'guess': scenario_guess, 'names': scenario_names,
             'repair': scenario_repair, 'shut': scenario_shut, 'ports': scenario_ports, 'blink': scenario_blink}


def main(argv):
    if len(argv) == 3 and argv[1] == 'hold':
        scenario_hold(int(argv[2]))
        return 1 if failures else 0
    run = SCENARIOS.get(argv[1]) if len(argv) == 4 else None
    if not run:
        print(__doc__)
        return 2
    run(*argv[2:])
    return verdict()


if __name__ == '__main__':
    sys.exit(main(sys.argv))
