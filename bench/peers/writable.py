# writable.py: ns per zero-limit readiness query for writing, on the write
# end of an empty pipe, with this runtime's select.poll (a poll object made
# once, asked for POLLOUT); the median of five batches.
import os, select, statistics, sys, time

calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
r, w = os.pipe()
poller = select.poll()
poller.register(w, select.POLLOUT)
assert poller.poll(0) == [(w, select.POLLOUT)]
batches = []
for _ in range(5):
    start = time.perf_counter_ns()
    for _ in range(calls):
        poller.poll(0)
    batches.append((time.perf_counter_ns() - start) / calls)
print(f"{statistics.median(batches):.1f}")
