# The Python 3 side of the cross-language benchmarks: runs one program and
# prints "seconds result".  Usage: python3 bench.py PROGRAM
import sys
import time


def prog_incr():
    i = 0
    while i < 10000000:
        i += 1
    return i


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def prog_fib():
    return fib(27)


def add3(a, b, c):
    return a + b + c


def prog_calls():
    s = 0
    for _ in range(1000000):
        s = add3(1, 2, 3)
    return s


def prog_lappend():
    lst = []
    for i in range(1, 1000001):
        lst.append(i)
    s = 0
    for x in lst:
        s += x
    return s


def prog_dict():
    d = {}
    for i in range(1, 300001):
        d[i] = i
    s = 0
    for i in range(1, 300001):
        s += d[i]
    return s


def main():
    run = globals()["prog_" + sys.argv[1]]
    start = time.process_time()
    result = run()
    elapsed = time.process_time() - start
    print("%.6f %d" % (elapsed, result))


main()
