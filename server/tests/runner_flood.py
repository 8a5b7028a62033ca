#!/usr/bin/env python3
"""The headless runner while other addresses flood its link port, and a runner killed at once
after a pairing (standard library only; the phone is link_phone.py's).

    python3 runner_flood.py SCENARIO RUNNER WORKDIR [ARGS...]

Scenarios (exit status 0 when every check passed; 77 when the scenario cannot run here):
    fresh4      pairings without a passcode, held or closed on the answer, each from a loopback
                address never used before (127.x.y.z), while the owner's phone asks once a second
                from its own: the owner reaches the confirmation within 15 s
    fresh6      the same from fresh addresses of one IPv6 /64, the owner in the same /64, inside a
                private network namespace whose loopback takes the prefix (needs root)
    guess       wrong passcodes from fresh addresses: the passcode rule closes and says so, and
                the right passcode is no longer confirmed
    kill        pairs, kills the runner with SIGKILL as soon as the phone is served, starts it
                again: every phone paired so far reconnects (three rounds)

Measurement (by hand, not in CI):
    measure RUNNER WORKDIR RATE SECONDS KINDS [6]
                floods at RATE pairings a second for SECONDS (IPv6 /64 with 6) while the owner
                asks once a second and pairs as often as it can; prints the owner's tries,
                refusals and times from each first try to the confirmation. KINDS "none": without
                a passcode, held or closed on the answer; "all": wrong passcodes too, held, which
                close the passcode rule, so the time is to the owner's passcode being shown
    killloop RUNNER WORKDIR COUNT
                COUNT kills at offsets spread over the first 3 s after the phone sent its
                result, each followed by a restart and a reconnect of every phone
    guessrun RUNNER WORKDIR COUNT
                COUNT wrong passcodes from fresh addresses, then the right one: what the rule did
"""

import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from link_phone import (KIND_KEY, PAIR_ANSWER, PAIR_REQUEST, PHONE_RESULT, SERVER_PROOF, SESSION_PEER_CLASS,  # noqa: E402
                        CONFIRM_STATE, PAIRING_KEY1_CONSTANT, PAIRING_KEY2_CONSTANT, Phone, check,
                        pairing_key, reconnect_proof, verdict, CHALLENGE, HELLO, RESULT)
from rpc_client import (E_NO_CLASS, T_UINT16, RpcClient, Typed, encode_value, parse_dict_body,  # noqa: E402
                        read_varint, u8, u32, uid, varint)
from runner_process import RunnerProcess  # noqa: E402

# The four digits the owner's phone shows (its passcode data is 12345).
RULE = 'passcode:2345'
OWNER_PASSCODE, WRONG_PASSCODE = 12345, 11111
SKIP = 77
# Every wait of this script ends after this long.
WAIT_S = 30
# The owner must reach the confirmation within this long of its first try.
OWNER_LIMIT_S = 15
# The prefix whose addresses the IPv6 flood comes from, and the owner's address in it.
PREFIX6, NET6 = '2001:db8:1:0:', '2001:db8:1::/64'
OWNER6 = '2001:db8:1::5'
SERVER6 = '2001:db8:1::1'


class Runner(RunnerProcess):
    """The runner as a child process on ports of its own choosing; its log lines as they come."""

    def __init__(self, program, workdir, extra=()):
        super().__init__([program, '--data-dir=' + os.path.join(workdir, 'data'), '--link-port=0',
                          '--video-port=0', '--no-announce', '--confirm-pairing=' + RULE] + list(extra))
        line = self.wait_for('listening on port ')
        self.port = int(line.rsplit(' ', 1)[1]) if line else 0

    def wait_for(self, text, seconds=WAIT_S):
        """The first line (from now on) that holds the text; None when none came in time."""
        return self.next_line(lambda line: line if text in line else None, seconds)

    def stop(self):
        return super().stop(WAIT_S)


def request_bytes(passcode, name='Flood phone'):
    """A framed pairing request of a new phone; passcode None sends none."""
    d = {1: u32(1), 2: u32(1), 3: name, 4: u32(1), 5: uid(os.urandom(16)), 6: os.urandom(64),
         KIND_KEY: Typed(T_UINT16, PAIR_REQUEST)}
    if passcode is not None:
        d[7] = struct.pack('<I', passcode)
    body = varint(len(d)) + b''.join(varint(k) + encode_value(v) for k, v in d.items())
    return varint(len(body)) + body


def answer_taken(data):
    """True / False once a whole pairing answer is in data, None before."""
    try:
        n, pos = read_varint(data, 0)
    except IndexError:
        return None
    if len(data) < pos + n:
        return None
    return parse_dict_body(data[pos:pos + n]).get(3) is True


# What a flooding pairing sends and does: (passcode or None, closed as soon as the answer came).
PASSCODE_LESS = ((None, False), (None, True))
ALL_KINDS = ((WRONG_PASSCODE, False), (None, False), (None, True), (WRONG_PASSCODE, True))
# Answered pairings after which a flood is under way: far more than the places for pairings.
UNDER_WAY = 50


class Flood(threading.Thread):
    """Pairings at a steady rate, each from an address never used before, of the kinds in turn;
    one that is held stays open until the server ends it. At most max_open connections at once;
    the thread ends when stopped."""

    def __init__(self, host, port, rate, ipv6, kinds, max_open=2000):
        threading.Thread.__init__(self, daemon=True)
        self.host, self.port, self.rate, self.ipv6, self.max_open = host, port, rate, ipv6, max_open
        self.kinds = kinds
        self.stopping = threading.Event()
        self.under_way = threading.Event()  # set once UNDER_WAY pairings were answered
        self.sent = self.taken = self.refused = self.errors = 0
        self.next_address = 0

    def fresh_address(self):
        self.next_address += 1
        n = self.next_address
        if self.ipv6:
            return '%s%x:%x:%x:%x' % (PREFIX6, 0x100 + (n >> 48 & 0xFFFF), n >> 32 & 0xFFFF, n >> 16 & 0xFFFF, n & 0xFFFF)
        # 127.1.0.1 on: the owner and the server keep 127.0.0.x.
        n += 1 << 16
        return '127.%d.%d.%d' % (n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF)

    def run(self):
        sel = selectors.DefaultSelector()
        family = socket.AF_INET6 if self.ipv6 else socket.AF_INET
        started, opened = time.monotonic(), 0
        while not self.stopping.is_set():
            due = int((time.monotonic() - started) * self.rate)
            while opened < due and len(sel.get_map()) < self.max_open:
                opened += 1
                passcode, close = self.kinds[opened % len(self.kinds)]
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.bind((self.fresh_address(), 0))
                    s.connect_ex((self.host, self.port))
                except OSError:
                    self.errors += 1
                    s.close()
                    continue
                state = {'close': close, 'out': request_bytes(passcode), 'in': b''}
                sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ, state)
            for key, events in sel.select(timeout=0.002):
                s, state = key.fileobj, key.data
                done = False
                try:
                    if events & selectors.EVENT_WRITE and state['out']:
                        sent = s.send(state['out'])
                        state['out'] = state['out'][sent:]
                        if not state['out']:
                            self.sent += 1
                            sel.modify(s, selectors.EVENT_READ, state)
                    if events & selectors.EVENT_READ:
                        chunk = s.recv(65536)
                        if not chunk:
                            done = True
                        elif 'answered' not in state:
                            state['in'] += chunk
                            taken = answer_taken(state['in'])
                            if taken is not None:
                                state['answered'] = True
                                self.taken += taken
                                self.refused += not taken
                                if self.taken + self.refused >= UNDER_WAY:
                                    self.under_way.set()
                                done = state['close'] or not taken
                except OSError:
                    done = True
                if done:
                    sel.unregister(s)
                    s.close()
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def stop(self):
        self.stopping.set()
        self.join(WAIT_S)


def connect_phone(host, port, source, timeout=WAIT_S):
    p = Phone.__new__(Phone)
    RpcClient.__init__(p, port, host=host, timeout=timeout, source=source)
    return p


def owner_try(host, port, source, phone_id, name='Owner phone'):
    """One pairing of the owner's phone: ('refused' | 'ended' | 'paired', seconds to the
    confirmation or None, keys or None). The confirmation is the server's proof, sent once the
    passcode rule confirmed the pairing."""
    started = time.monotonic()
    try:
        p = connect_phone(host, port, source)
    except OSError:
        return 'ended', None, None
    phone_random, material = os.urandom(64), os.urandom(64)
    passcode = struct.pack('<I', OWNER_PASSCODE)
    try:
        p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: name, 4: u32(1), 5: uid(phone_id),
                                      6: phone_random, 7: passcode})
        if p.expect(PAIR_ANSWER).get(3) is not True:
            p.close()
            return 'refused', None, None
        while True:
            kind, d = p.receive_session()
            if kind == CONFIRM_STATE:
                continue
            if kind != SERVER_PROOF:
                p.close()
                return 'ended', None, None
            break
        took = time.monotonic() - started
        serial, server_random, server_id = d[3].value, d[2], d[4].value
        p.send_session(PHONE_RESULT, {1: u8(1), 2: material})
        keys = (pairing_key(PAIRING_KEY1_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id),
                pairing_key(PAIRING_KEY2_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id))
        # Served: the session turned to RPC once the keys were stored.
        answered = p.rpc_create_answer(SESSION_PEER_CLASS) == E_NO_CLASS
        p.close()
        return ('paired' if answered else 'ended'), took, keys
    except (OSError, EOFError, AssertionError):
        p.close()
        return 'ended', None, None


def reconnects(host, port, phone_id, keys, source=None):
    """True when the phone's keys are accepted."""
    try:
        p = connect_phone(host, port, source)
        p.send_session(HELLO, {1: u32(1), 2: u32(1), 3: uid(phone_id)})
        d = p.expect(CHALLENGE)
        if d.get(3) is not True:
            p.close()
            return False
        p.send_session(CHALLENGE, {1: reconnect_proof(d[4], *keys), 2: 'Owner phone', 3: u32(1)})
        accepted = p.expect(RESULT).get(1) is True
        p.close()
        return accepted
    except (OSError, EOFError, AssertionError):
        return False


def owner_until_confirmed(host, port, source, limit_s):
    """The owner asks once a second until confirmed or limit_s after its first try: (tries,
    refusals, pairings taken and then ended unconfirmed, seconds from the first try to the
    confirmation or None)."""
    first = time.monotonic()
    tries = refusals = ended = 0
    while time.monotonic() - first < limit_s:
        at = time.monotonic()
        tries += 1
        outcome, _, _ = owner_try(host, port, source, os.urandom(16))
        if outcome == 'paired':
            return tries, refusals, ended, time.monotonic() - first
        refusals += outcome == 'refused'
        ended += outcome == 'ended'
        # The phone's own pace: its next try a second after this one began.
        time.sleep(max(0.0, at + 1 - time.monotonic()))
    return tries, refusals, ended, None


def in_namespace(argv):
    """Runs this script again inside a private network namespace whose loopback takes the IPv6
    prefix of the flood; the exit code, or SKIP when no namespace can be made here."""
    if os.geteuid() != 0:
        print('needs root for a private network namespace')
        return SKIP
    setup = ('set -e; ip link set lo up; ip -6 addr add %s/64 dev lo nodad; '
             'ip -6 route replace local %s dev lo; sysctl -qw net.ipv6.ip_nonlocal_bind=1; '
             'exec "$@"' % (SERVER6, NET6))
    try:
        return subprocess.run(['unshare', '--net', 'sh', '-c', setup, 'sh', sys.executable] + argv,
                              timeout=600).returncode
    except FileNotFoundError:
        print('unshare is not installed')
        return SKIP


def flood_and_owner(program, workdir, ipv6, rate):
    r = Runner(program, workdir)
    check(r.port != 0, 'the runner listens')
    if not r.port:
        r.kill()
        return
    host, source = (SERVER6, OWNER6) if ipv6 else ('127.0.0.1', '127.0.0.5')
    flood = Flood(host, r.port, rate, ipv6, PASSCODE_LESS)
    flood.start()
    check(flood.under_way.wait(WAIT_S), 'the flood is under way before the owner asks')
    tries, refusals, ended, took = owner_until_confirmed(host, r.port, source, OWNER_LIMIT_S)
    flood.stop()
    print('owner: %d tries, %d refused, %d ended, confirmed after %s s; flood: %d sent, %d taken, %d refused, '
          '%d errors' % (tries, refusals, ended, 'never' if took is None else '%.2f' % took, flood.sent, flood.taken,
                         flood.refused, flood.errors))
    check(took is not None, 'the owner reaches the confirmation within %d s of its first try '
          '(%d tries, %d refused); the runner said: %r' %
          (OWNER_LIMIT_S, tries, refusals, [line for _, line in r.stamps if 'Owner' in line or 'closed' in line][-12:]))
    # A pairing the server took is kept until the passcode is on screen: none is ended to make
    # room for the flood.
    check(ended == 0, 'no pairing of the owner that was taken is ended unconfirmed: %d' % ended)
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


# Pairings a second in the flood of the CI scenarios: far more than the user interface looks at
# (every 100 ms), yet light on a busy two-core machine.
CI_RATE = 300


def scenario_fresh4(program, workdir):
    flood_and_owner(program, workdir, False, CI_RATE)


def scenario_fresh6(program, workdir):
    if os.environ.get('KELVO_FLOOD_NETNS') != '1':
        os.environ['KELVO_FLOOD_NETNS'] = '1'
        return in_namespace([os.path.abspath(__file__), 'fresh6', program, workdir])
    flood_and_owner(program, workdir, True, CI_RATE)
    return None


def guess_from_fresh_addresses(r, count):
    """count wrong passcodes, each from a fresh address, one after another: how many the rule
    refused (the session ended without a proof)."""
    ended = 0
    for i in range(count):
        p = connect_phone('127.0.0.1', r.port, '127.2.%d.%d' % (i >> 8 & 0xFF, i & 0xFF))
        p.sock.sendall(request_bytes(WRONG_PASSCODE))
        kinds = []
        try:
            while True:
                kinds.append(p.receive_session()[0])
        except (OSError, EOFError):
            pass
        p.close()
        ended += SERVER_PROOF not in kinds
    return ended


def scenario_guess(program, workdir):
    r = Runner(program, workdir)
    ended = guess_from_fresh_addresses(r, 12)
    check(ended == 12, 'every wrong passcode ends unconfirmed: %d of 12' % ended)
    check(r.wait_for('passcode rule closed after 10 wrong passcodes') is not None,
          'the rule closes after ten wrong passcodes and says so: %r' % r.log[-5:])
    outcome, _, _ = owner_try('127.0.0.1', r.port, '127.3.0.1', os.urandom(16))
    check(outcome != 'paired', 'the right passcode is not confirmed once the rule closed: %s' % outcome)
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


def pair_then_kill(program, workdir, phones, offset_s=None):
    """Starts the runner, checks that every phone paired so far reconnects, pairs one more and
    kills the runner at the offset after the phone sent its result (None: as soon as the phone
    was served). The new phone joins phones when it paired."""
    r = Runner(program, workdir)
    back = sum(reconnects('127.0.0.1', r.port, pid, keys) for pid, keys in phones)
    check(back == len(phones), '%d of %d phones reconnect after the kill' % (back, len(phones)))
    phone_id = os.urandom(16)
    if offset_s is None:
        outcome, _, keys = owner_try('127.0.0.1', r.port, '127.0.0.5', phone_id)
        r.kill()
    else:
        outcome, keys = pair_with_timed_kill(r, phone_id, offset_s)
    check(outcome == 'paired', 'the phone pairs: %s' % outcome)
    if keys:
        phones.append((phone_id, keys))
    return back


def pair_with_timed_kill(r, phone_id, offset_s):
    """Pairs and kills the runner offset_s after the phone sent its result, whatever it is
    doing then; ('paired', keys) once the result is sent."""
    p = connect_phone('127.0.0.1', r.port, '127.0.0.5')
    phone_random, material = os.urandom(64), os.urandom(64)
    p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: 'Owner phone', 4: u32(1), 5: uid(phone_id),
                                  6: phone_random, 7: struct.pack('<I', OWNER_PASSCODE)})
    if p.expect(PAIR_ANSWER).get(3) is not True:
        r.kill()
        return 'refused', None
    while True:
        kind, d = p.receive_session()
        if kind == SERVER_PROOF:
            break
    serial, server_random, server_id = d[3].value, d[2], d[4].value
    p.send_session(PHONE_RESULT, {1: u8(1), 2: material})
    sent = time.monotonic()
    keys = (pairing_key(PAIRING_KEY1_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id),
            pairing_key(PAIRING_KEY2_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id))
    time.sleep(max(0.0, sent + offset_s - time.monotonic()))  # the offset under test
    r.kill()
    p.close()
    return 'paired', keys


def scenario_kill(program, workdir):
    phones = []
    for _ in range(3):
        pair_then_kill(program, workdir, phones)
    r = Runner(program, workdir)
    back = sum(reconnects('127.0.0.1', r.port, pid, keys) for pid, keys in phones)
    check(back == len(phones) == 3, '%d of %d phones paired before a kill reconnect' % (back, len(phones)))
    check(r.stop() == 0, 'the runner ends with 0 on SIGTERM')


# ---- Measurements, by hand ----

def measure(program, workdir, rate, seconds, kinds, ipv6=False):
    if ipv6 and os.environ.get('KELVO_FLOOD_NETNS') != '1':
        os.environ['KELVO_FLOOD_NETNS'] = '1'
        return in_namespace([os.path.abspath(__file__), 'measure', program, workdir, str(rate), str(seconds), kinds,
                             '6'])
    r = Runner(program, workdir, extra=['--passcode-pairings=1000000'])
    host, source = (SERVER6, OWNER6) if ipv6 else ('127.0.0.1', '127.0.0.5')
    flood = Flood(host, r.port, rate, ipv6, ALL_KINDS if kinds == 'all' else PASSCODE_LESS, max_open=4000)
    flood.start()
    flood.under_way.wait(WAIT_S)
    end = time.monotonic() + seconds
    tries = refusals = ended = 0
    times, shown = [], []
    first = None
    while time.monotonic() < end:
        at = time.monotonic()
        if first is None:
            first = at
        tries += 1
        name = 'Owner %d' % tries
        outcome, _, _ = owner_try(host, r.port, source, os.urandom(16), name)
        if outcome == 'paired':
            times.append(time.monotonic() - first)
        # The runner says when a pairing's passcode is shown: the user's confirmation reached.
        seen = [when for when, line in list(r.stamps) if '"%s" asks to pair' % name in line]
        if seen:
            shown.append(seen[0] - first)
        if outcome == 'paired' or seen:
            first = None
        refusals += outcome == 'refused'
        ended += outcome == 'ended'
        time.sleep(max(0.0, at + 1 - time.monotonic()))  # the phone's pace: a try a second
    flood.stop()
    closed = [line for _, line in r.stamps if 'passcode rule closed' in line]

    def spread(values):
        values = sorted(values)
        return '%.2f / %.2f / %.2f s' % (values[0], values[len(values) // 2], values[-1]) if values else 'none'
    print('rate %d/s for %d s (%s, %s): owner %d tries, %d refused, %d ended, %d confirmed; first try to the '
          'confirmation min/median/max %s; to the passcode shown %s (%d); flood %d sent, %d taken, %d refused, '
          '%d errors; %s' %
          (rate, seconds, 'IPv6 /64' if ipv6 else 'IPv4', kinds, tries, refusals, ended, len(times), spread(times),
           spread(shown), len(shown), flood.sent, flood.taken, flood.refused, flood.errors,
           closed[0] if closed else 'rule open'), flush=True)
    r.stop()
    return 0


def killloop(program, workdir, count):
    phones, kept = [], []
    for i in range(count):
        offset = 3.0 * i / max(1, count - 1)
        pair_then_kill(program, workdir, phones, offset)
        kept.append(offset)
    r = Runner(program, workdir)
    back = sum(reconnects('127.0.0.1', r.port, pid, keys) for pid, keys in phones)
    r.stop()
    print('%d kills at offsets %s s after the result; %d of %d phones reconnect at the end' %
          (count, ', '.join('%.2f' % o for o in kept), back, len(phones)), flush=True)
    return 0


def guessrun(program, workdir, count):
    r = Runner(program, workdir)
    ended = guess_from_fresh_addresses(r, count)
    outcome, _, _ = owner_try('127.0.0.1', r.port, '127.3.0.1', os.urandom(16))
    closed = [line for line in r.log if 'passcode rule closed' in line] or [
        r.wait_for('passcode rule closed', 1) or '']
    print('%d wrong passcodes, %d ended unconfirmed; the right one then: %s; %s; confirmed in all: %d' %
          (count, ended, outcome, closed[0], sum('confirmed' in line and 'not confirmed' not in line and
                                                 'closed' not in line for line in r.log)), flush=True)
    r.stop()
    return 0


SCENARIOS = {'fresh4': scenario_fresh4, 'fresh6': scenario_fresh6, 'guess': scenario_guess, 'kill': scenario_kill}


def main(argv):
    if len(argv) >= 7 and argv[1] == 'measure':
        return measure(argv[2], argv[3], int(argv[4]), int(argv[5]), argv[6], len(argv) > 7 and argv[7] == '6')
    if len(argv) == 5 and argv[1] == 'killloop':
        return killloop(argv[2], argv[3], int(argv[4]))
    if len(argv) == 5 and argv[1] == 'guessrun':
        return guessrun(argv[2], argv[3], int(argv[4]))
    run = SCENARIOS.get(argv[1]) if len(argv) == 4 else None
    if not run:
        print(__doc__)
        return 2
    code = run(*argv[2:])
    return code if code is not None else verdict()


if __name__ == '__main__':
    sys.exit(main(sys.argv))
