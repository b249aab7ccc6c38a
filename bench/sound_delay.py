#!/usr/bin/env python3
"""Delay of the remote desktop's sound: records a PulseAudio sink's monitor with parec (from the
moment it starts) and compares when the tone is heard with when the tone server sent it.

    sound_delay.py SINK SERVER_OUTPUT SECONDS TIMEOUT

SERVER_OUTPUT is the tone server's stdout ("started MONOTONIC-MS"); SECONDS the tone's length.
Prints "START_MS END_MS": how long after the server began the first sound was heard, and how long
after it ended the last one was (drift over the whole tone shows in the second).
"""
import array
import re
import subprocess
import sys
import time

sink, server_output, seconds, timeout = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
RATE = 44100
rec = subprocess.Popen(['parec', '-d', sink + '.monitor', '--format=s16le', '--rate=%d' % RATE,
                        '--channels=1', '--raw', '--latency-msec=5'], stdout=subprocess.PIPE)
# Sample n was recorded at n / RATE + offset; a sample can only arrive after it was recorded, so
# the smallest (arrival time - n / RATE) over the run estimates the offset best.
offset = None
t0 = time.monotonic()
n = 0
first = last = None
while time.monotonic() - t0 < timeout:
    chunk = rec.stdout.read1(8820)
    if not chunk:
        break
    samples = array.array('h', chunk[:len(chunk) // 2 * 2])
    arrived = time.monotonic() - (n + len(samples)) / RATE
    offset = arrived if offset is None else min(offset, arrived)
    if max(samples, default=0) > 2000 or -min(samples, default=0) > 2000:
        loud = [i for i, v in enumerate(samples) if abs(v) > 2000]
        if first is None:
            first = n + loud[0]
        last = n + loud[-1]
    n += len(samples)
    if last is not None and n - last > RATE * 1.5:
        break
rec.kill()
started = None
with open(server_output) as f:
    m = re.search(r'^started (\d+)', f.read(), re.M)
    if m:
        started = int(m.group(1)) / 1000.0
if started is None or first is None:
    print('- -')
else:
    print('%d %d' % (round((offset + first / RATE - started) * 1000),
                     round((offset + last / RATE - started - seconds) * 1000)))
