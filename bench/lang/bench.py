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


def prog_text():
    # A 1 MB text: forward and backward searches over every occurrence,
    # a mapping, upper case, and many short ranges compared pairwise.
    text = "the quick brown fox jumps over the lazy dog 0123456789\n" * 19000
    n = 0
    i = text.find("fox")
    while i >= 0:
        n += 1
        i = text.find("fox", i + 1)
    i = text.rfind("dog")
    while i >= 0:
        n += 1
        i = text.rfind("dog", 0, i)
    mapped = text.replace("fox", "cat").replace("dog", "wolf")
    n += len(mapped)
    upper = text.upper()
    n += len(upper) + (upper[4] == "Q")
    for k in range(100000):
        p = k * 7 % 1000000
        q = k * 11 % 1000000
        if text[p:p + 20] < text[q:q + 20]:
            n += 1
    return n


def prog_words():
    # 200000 words from 5000 distinct ones, split apart and counted.
    text = " ".join("w%d" % (i * 7919 % 5000) for i in range(200000))
    counts = {}
    for w in text.split(" "):
        counts[w] = counts.get(w, 0) + 1
    return len(counts) * 1000 + counts["w42"]


def prog_append():
    s = ""
    for i in range(1, 1000001):
        s += str(i)
    return len(s)


def main():
    run = globals()["prog_" + sys.argv[1]]
    start = time.process_time()
    result = run()
    elapsed = time.process_time() - start
    print("%.6f %d" % (elapsed, result))


main()
