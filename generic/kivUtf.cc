// Character-level handling of the internal text form: a UTF-8 variant of at
// most three bytes per character in which U+0000 is written C0 80, so
// internal strings never hold a zero byte.
//
// Decoding is deliberately forgiving: any byte that does not start a valid
// sequence stands for the character with that byte's value, so every byte
// string decodes to some characters and no routine here ever fails.

#include "kivInt.h"

namespace {

constexpr bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Bytes a character whose first byte is b claims (before checking that its
// continuation bytes are really there).
constexpr int ImpliedLength(unsigned char b) {
    return (b < 0xC0) ? 1 : (b < 0xE0) ? 2 : (b < 0xF0) ? 3 : 1;
}

}  // namespace

extern "C" int Kiv_UtfToUniChar(const char *src, Kiv_UniChar *chPtr) {
    auto b1 = static_cast<unsigned char>(src[0]);
    if (b1 < 0xC0) {
        // ASCII, or a stray continuation byte standing for U+0080..U+00BF.
        *chPtr = b1;
        return 1;
    }
    if (b1 < 0xE0) {
        auto b2 = static_cast<unsigned char>(src[1]);
        if (IsContinuation(b2)) {
            // Over-long forms (C0 80 for U+0000 in particular) are accepted.
            *chPtr = static_cast<Kiv_UniChar>(((b1 & 0x1F) << 6) | (b2 & 0x3F));
            return 2;
        }
    } else if (b1 < 0xF0) {
        // Reading src[2] is safe: a zero byte at src[1] is no continuation,
        // so the second test is only reached inside the string.
        auto b2 = static_cast<unsigned char>(src[1]);
        if (IsContinuation(b2)) {
            auto b3 = static_cast<unsigned char>(src[2]);
            if (IsContinuation(b3)) {
                *chPtr = static_cast<Kiv_UniChar>(
                        ((b1 & 0x0F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F));
                return 3;
            }
        }
    }
    // A lead byte without its continuation bytes, or 0xF0..0xFF.
    *chPtr = b1;
    return 1;
}

extern "C" int KivUtfToUniCharN(const char *src, int numBytes, Kiv_UniChar *chPtr) {
    auto b1 = static_cast<unsigned char>(src[0]);
    if (b1 < 0xC0 || numBytes >= KIV_UTF_MAX) {
        return Kiv_UtfToUniChar(src, chPtr);
    }
    // Fewer than three bytes left: decode a zero-padded copy so that a
    // sequence cut short by the end counts as its lead byte alone.
    char buf[KIV_UTF_MAX + 1] = {};
    std::memcpy(buf, src, static_cast<std::size_t>(numBytes));
    return Kiv_UtfToUniChar(buf, chPtr);
}

extern "C" int Kiv_UniCharToUtf(int ch, char *buf) {
    if (ch > 0 && ch < 0x80) {
        buf[0] = static_cast<char>(ch);
        return 1;
    }
    if (ch >= 0 && ch < 0x800) {
        // Includes U+0000, written as the two bytes C0 80.
        buf[0] = static_cast<char>(0xC0 | (ch >> 6));
        buf[1] = static_cast<char>(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0 || ch > 0xFFFF) {
        ch = 0xFFFD;  // not representable in 16 bits
    }
    buf[0] = static_cast<char>(0xE0 | (ch >> 12));
    buf[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (ch & 0x3F));
    return 3;
}

extern "C" int Kiv_UtfCharComplete(const char *src, int length) {
    return length >= ImpliedLength(static_cast<unsigned char>(src[0]));
}

extern "C" int Kiv_NumUtfChars(const char *src, int length) {
    int count = 0;
    Kiv_UniChar ch;
    if (length < 0) {
        const char *p = src;
        while (*p != '\0') {
            p += KivUtfToUniChar(p, &ch);
            count++;
        }
        return count;
    }
    const char *p = src;
    const char *end = src + length;
    // While three bytes remain no sequence can run past the end.
    while (end - p >= KIV_UTF_MAX) {
        p += KivUtfToUniChar(p, &ch);
        count++;
    }
    while (p < end) {
        p += KivUtfToUniCharN(p, static_cast<int>(end - p), &ch);
        count++;
    }
    return count;
}

extern "C" const char *Kiv_UtfNext(const char *src) {
    Kiv_UniChar ch;
    return src + KivUtfToUniChar(src, &ch);
}

extern "C" const char *Kiv_UtfPrev(const char *src, const char *start) {
    if (src <= start) {
        return start;
    }
    // The nearest lead byte within KIV_UTF_MAX bytes starts the character,
    // unless an ASCII byte comes first; otherwise the previous character is
    // the single byte before src.
    const char *look = src - 1;
    for (int i = 0; i < KIV_UTF_MAX && look >= start; i++, look--) {
        auto b = static_cast<unsigned char>(*look);
        if (b < 0x80) {
            break;
        }
        if (b >= 0xC0) {
            return look;
        }
    }
    return src - 1;
}

extern "C" int KivUtfCutLength(const char *text, int numBytes, int limit) {
    if (limit > numBytes) {
        limit = numBytes;
    }
    if (limit <= 0) {
        return 0;
    }
    // Only a lead byte at limit-1 or limit-2 can start a character that
    // reaches past the cut (characters take at most three bytes).
    for (int back = 1; back < KIV_UTF_MAX; back++) {
        int pos = limit - back;
        if (pos < 0) {
            break;
        }
        auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            break;
        }
        if (!IsContinuation(b)) {
            int end = pos + ImpliedLength(b);
            if (end <= limit) {
                return limit;
            }
            // The lead byte stands alone when a byte it claims is no
            // continuation byte; a sequence the text ends inside (the
            // caller may have handed over only the part before the cut)
            // counts as split.
            for (int j = pos + 1; j < end; j++) {
                if (j >= numBytes) {
                    return pos;
                }
                if (!IsContinuation(static_cast<unsigned char>(text[j]))) {
                    return limit;
                }
            }
            return pos;
        }
    }
    return limit;
}
