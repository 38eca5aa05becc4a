# outq.py: ns per query of a socket's output queue (SIOCOUTQ, 0x5411), on
# one end of a Unix socket pair, with this runtime's fcntl.ioctl; the median
# of five batches.
import fcntl, socket, statistics, sys, time

SIOCOUTQ = 0x5411  # the terminal's TIOCOUTQ, the same request
calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
near, far = socket.socketpair()
count = bytearray(4)  # filled in place
batches = []
for _ in range(5):
    start = time.perf_counter_ns()
    for _ in range(calls):
        fcntl.ioctl(near, SIOCOUTQ, count)
    batches.append((time.perf_counter_ns() - start) / calls)
print(f"{statistics.median(batches):.1f}")
