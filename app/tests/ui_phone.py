#!/usr/bin/env python3
"""A phone that pairs with the desktop program while a person (the test) answers its dialogs.

    python3 ui_phone.py confirm PORT PHONE_ID   says "shown" once the passcode is on screen, pairs
                                                with the passcode 12345 once the user confirmed,
                                                stays connected until the computer
                                                drops it (the user unlinked it), then finds its
                                                reconnect refused as an unknown phone
    python3 ui_phone.py cancel PORT PHONE_ID    asks to pair, says "shown" once the passcode is on
                                                screen and sees it withdrawn and the pairing refused
                                                (the user cancelled): no server proof, the
                                                computer closes the session
    python3 ui_phone.py wizard PORT PHONE_ID    connects to the port the computer listens on, says
                                                "shown" once the passcode is on screen, pairs once
                                                the user confirmed, and stays connected until the
                                                computer ends
    python3 ui_phone.py leave PORT PHONE_ID     as wizard, but closes its connection at once after
                                                its proof and says "left"
    python3 ui_phone.py served PORT PHONE_ID KEY1 KEY2
                                                a phone paired before reconnects with its keys,
                                                says "video port N" from its hello and "listed N"
                                                once it has the photo list, then stays connected
                                                until the computer lets it go and says "dropped"

Exit status 0 when every check passed. Ids and keys are hexadecimal bytes in wire order.
"""

import os
import socket
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'server', 'tests'))
from link_phone import (Phone, PhotoPhone, check, confirmation_proof, instance_name, linked_phone,  # noqa: E402
                        pairing_key, plain, quad, run_main, verdict, PAIRING_KEY1_CONSTANT, PAIRING_KEY2_CONSTANT,
                        PAIR_REQUEST, PAIR_ANSWER, CONFIRM_STATE, SERVER_PROOF, PHONE_RESULT, HELLO, CHALLENGE,
                        u8, u32, uid)

PASSCODE = 12345  # shown as 2345
WAIT_S = 50.0


def ask(port, phone_id):
    p = Phone(port, timeout=WAIT_S)
    phone_random = os.urandom(64)
    p.send_session(PAIR_REQUEST, {1: u32(1), 2: u32(1), 3: 'Test phone', 4: u32(1), 5: uid(phone_id),
                                  6: phone_random, 7: struct.pack('<I', PASSCODE)})
    d = p.expect(PAIR_ANSWER)
    check(d.get(3) is True, 'pairing accepted for confirmation: %r' % d)
    return p, phone_random


def pair_when_confirmed(p, phone_id, phone_random, on_shown=None):
    """Waits for the user's confirmation and completes the pairing; the two keys."""
    flags = []
    while True:
        kind, d = p.receive_session()
        if kind == CONFIRM_STATE:
            flags.append(d.get(1))
            if flags[-1] is True and on_shown:
                on_shown()
            continue
        check(kind == SERVER_PROOF, 'kind %d while waiting for the server proof' % kind)
        break
    check(flags and flags[-1] is True, 'the passcode was on screen when the user confirmed: %r' % flags)
    server_id = d[4].value
    check(d[1] == confirmation_proof(struct.pack('<I', PASSCODE), phone_random, instance_name(server_id)),
          'the user confirmed the passcode the phone sent')
    material = os.urandom(64)
    p.send_session(PHONE_RESULT, {1: u8(1), 2: material})
    serial, server_random = d[3].value, d[2]
    key1 = pairing_key(PAIRING_KEY1_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id)
    key2 = pairing_key(PAIRING_KEY2_CONSTANT, serial, server_random, phone_random, material, server_id, phone_id)
    print('paired', flush=True)
    return key1, key2


def scenario_confirm(port, phone_id):
    p, phone_random = ask(port, phone_id)
    key1, key2 = pair_when_confirmed(p, phone_id, phone_random, on_shown=lambda: print('shown', flush=True))
    # Connected until the computer lets go of the phone.
    try:
        while p.sock.recv(4096):
            pass
    except (ConnectionError, socket.timeout) as e:
        check(isinstance(e, ConnectionError), 'the computer dropped the phone in time')
    p.close()
    # Unlinked: a reconnect with the agreed keys finds an unknown phone.
    q = Phone(port)
    q.send_session(HELLO, {1: u32(1), 2: u32(1), 3: uid(phone_id)})
    d = q.expect(CHALLENGE)
    check(d.get(3) is False and d.get(5) == u8(1), 'the reconnect is refused as an unknown phone: %r' % d)
    q.close()
    del key1, key2


def scenario_cancel(port, phone_id):
    p, _ = ask(port, phone_id)
    flags = []
    while not (True in flags and flags[-1] is False):
        kind, d = p.receive_session()
        check(kind == CONFIRM_STATE, 'only confirmation states before the user answers, got kind %d' % kind)
        if kind != CONFIRM_STATE:
            break
        flags.append(d.get(1))
        if flags[-1] is True:
            print('shown', flush=True)
    check(flags[-2:] == [True, False], 'the passcode was shown and then withdrawn: %r' % flags)
    print('withdrawn', flush=True)
    check(p.closed_without_reply(), 'the refused pairing ends: the computer closes the session')
    p.close()


def scenario_wizard(port, phone_id):
    p, phone_random = ask(port, phone_id)
    pair_when_confirmed(p, phone_id, phone_random, on_shown=lambda: print('shown', flush=True))
    try:
        while p.sock.recv(4096):
            pass
    except (ConnectionError, socket.timeout):
        pass
    p.close()


def scenario_leave(port, phone_id):
    p, phone_random = ask(port, phone_id)
    pair_when_confirmed(p, phone_id, phone_random, on_shown=lambda: print('shown', flush=True))
    # Gone before the computer's next look at the pairing.
    p.close()
    print('left', flush=True)


def scenario_served(port, phone_id, key1, key2):
    svc = PhotoPhone(linked_phone(port, phone_id, key1, key2))
    code, _ = svc.call(1, [quad(1, 1, 0, 0)])
    check(code == 0, 'version exchange')
    code, d = svc.call(2)
    video_port = plain(d.get(1)) if code == 0 and d else 0
    check(bool(video_port), 'hello answers the video port: %r' % ((code, d),))
    print('video port %d' % video_port, flush=True)
    print('listed %d' % len(svc.library()), flush=True)
    svc.p.sock.settimeout(WAIT_S)
    try:
        while svc.p.sock.recv(4096):
            pass
    except (ConnectionError, socket.timeout) as e:
        check(isinstance(e, ConnectionError), 'the computer let the phone go in time')
    print('dropped', flush=True)
    svc.p.close()


SCENARIOS = {'confirm': scenario_confirm, 'cancel': scenario_cancel, 'wizard': scenario_wizard,
             'leave': scenario_leave}
# Those of a phone paired before, which take its two keys too.
KEYED_SCENARIOS = {'served': scenario_served}


def main(argv):
    keyed = len(argv) == 6 and argv[1] in KEYED_SCENARIOS
    if not keyed and (len(argv) != 4 or argv[1] not in SCENARIOS):
        print(__doc__)
        return 2
    port, ids = int(argv[2]), [bytes.fromhex(a) for a in argv[3:]]
    (KEYED_SCENARIOS if keyed else SCENARIOS)[argv[1]](port, *ids)
    return verdict()


if __name__ == '__main__':
    run_main(main)
