// The plain C++ side of the cross-language benchmarks: the same programs
// written directly in C++, printing "seconds result".  An empty asm
// statement keeps each loop's value opaque to the optimiser, so the work is
// done as written rather than folded into a constant.
// Usage: native_lang_bench PROGRAM

#include <time.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Processor time of this process, in seconds.
double CpuSeconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The "+r" constraint makes the compiler assume value is read and changed in a register, though no
// instruction is emitted. T must therefore fit in a general register, as long does.
template <typename T>
inline void Opaque(T &value) {
    asm volatile("" : "+r"(value));
}

long ProgIncr() {
    long i = 0;
    while (i < 10000000) {
        i += 1;
        Opaque(i);
    }
    return i;
}

// Plain double recursion, so n = 27 makes 635621 calls. noinline keeps callers from absorbing the
// body.
[[gnu::noinline]] long Fib(long n) {
    if (n < 2) {
        return n;
    }
    return Fib(n - 1) + Fib(n - 2);
}

long ProgFib() {
    long n = 27;
    Opaque(n);
    return Fib(n);
}

[[gnu::noinline]] long Add3(long a, long b, long c) {
    return a + b + c;
}

long ProgCalls() {
    long s = 0;
    for (long k = 0; k < 1000000; k++) {
        long a = 1;
        // Hiding one argument keeps the call from being worked out once for the whole loop. Each
        // pass still returns 1 + 2 + 3 = 6.
        Opaque(a);
        s = Add3(a, 2, 3);
    }
    return s;
}

// The sum is 1000000 * 1000001 / 2 = 500000500000, which needs a 64-bit long. The vector is not
// reserved, so its growth is part of the timing.
long ProgLappend() {
    std::vector<long> list;
    for (long i = 1; i <= 1000000; i++) {
        Opaque(i);
        list.push_back(i);
    }
    long s = 0;
    for (long x : list) {
        s += x;
        Opaque(s);
    }
    return s;
}

long ProgDict() {
    std::unordered_map<long, long> d;
    for (long i = 1; i <= 300000; i++) {
        d[i] = i;
    }
    long s = 0;
    for (long i = 1; i <= 300000; i++) {
        Opaque(i);
        // Every key from 1 to 300000 was stored above, so operator[] finds an entry here and never
        // inserts one.
        s += d[i];
    }
    return s;
}

long ProgText() {
    // A 1 MB text: forward and backward searches over every occurrence,
    // a mapping, upper case, and many short ranges compared pairwise.
    std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    std::string text;
    text.reserve(line.size() * 19000);
    for (int i = 0; i < 19000; i++) {
        text += line;
    }
    long n = 0;
    for (size_t i = text.find("fox"); i != std::string::npos; i = text.find("fox", i + 1)) {
        n++;
    }
    for (size_t i = text.rfind("dog"); i != std::string::npos;
            i = (i == 0) ? std::string::npos : text.rfind("dog", i - 1)) {
        n++;
    }
    std::string mapped;
    // Matches advance past the whole key and write to a separate string, so replacements are never
    // scanned again. Each 55-character line becomes 56, because "wolf" is one longer than "dog".
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "fox") == 0) {
            mapped += "cat";
            i += 3;
        } else if (text.compare(i, 3, "dog") == 0) {
            mapped += "wolf";
            i += 3;
        } else {
            mapped += text[i++];
        }
    }
    n += static_cast<long>(mapped.size());
    std::string upper = text;
    for (char &c : upper) {
        // toupper is only defined for unsigned char values and EOF, hence the inner cast.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    n += static_cast<long>(upper.size()) + (upper[4] == 'Q');
    for (long k = 0; k < 100000; k++) {
        Opaque(k);
        // Both offsets stay below 1000000 and the text has 55 * 19000 = 1045000 characters, so
        // substr never starts past the end and always gets 20. q wraps first at k = 90910, where
        // 1000010 becomes 10.
        long p = k * 7 % 1000000;
        long q = k * 11 % 1000000;
        if (text.substr(static_cast<size_t>(p), 20) < text.substr(static_cast<size_t>(q), 20)) {
            n++;
        }
    }
    return n;
}

long ProgWords() {
    // 200000 words from 5000 distinct ones, split apart and counted.
    std::string text;
    for (long i = 0; i < 200000; i++) {
        Opaque(i);
        if (i > 0) {
            text += ' ';
        }
        text += 'w';
        // 7919 shares no factor with 5000, so each of the 5000 remainders appears exactly 40 times
        // in 200000 words.
        text += std::to_string(i * 7919 % 5000);
    }
    std::unordered_map<std::string, long> counts;
    // The last word has no space after it: end becomes the text size, and start = end + 1 then
    // ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        counts[text.substr(start, end - start)]++;
        start = end + 1;
    }
    // w42 is already counted, so this lookup cannot change size(). The result is 5000 * 1000 + 40
    // = 5000040.
    return static_cast<long>(counts.size()) * 1000 + counts["w42"];
}

// The answer is the total digit count of 1 to 1000000, which is 5888896.
long ProgAppend() {
    std::string s;
    for (long i = 1; i <= 1000000; i++) {
        Opaque(i);
        s += std::to_string(i);
    }
    return static_cast<long>(s.size());
}

}  // namespace

int main(int argc, char **argv) {
    const struct {
        const char *name;
        long (*run)();
    } programs[] = {
        {"incr", ProgIncr}, {"fib", ProgFib}, {"calls", ProgCalls},
        {"lappend", ProgLappend}, {"dict", ProgDict}, {"text", ProgText},
        {"words", ProgWords}, {"append", ProgAppend},
    };
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PROGRAM\n", argv[0]);
        return 2;
    }
    for (const auto &program : programs) {
        if (std::strcmp(program.name, argv[1]) == 0) {
            // The time covers the whole program, including building its data and freeing it on
            // return.
            double start = CpuSeconds();
            long result = program.run();
            std::printf("%.6f %ld\n", CpuSeconds() - start, result);
            return 0;
        }
    }
    std::fprintf(stderr, "%s: unknown program \"%s\"\n", argv[0], argv[1]);
    return 2;
}
