// String values: the "string" type with its cached character count and
// 16-bit character array, creation, indexing, length changes, the append
// family, and reversal.

#include "kivStringInt.h"

#include <climits>
#include <cstdio>

namespace {

// Holds a string value in two interchangeable forms: counted UTF-8 text in objPtr->bytes, and a
// 16-bit character array in the heap block behind the internal form. Readers first give the value
// this type, then count its characters or fill the array on demand and cache the result. The
// append functions let PrepareAppend settle which form is authoritative, extend that one, and drop
// the other or mark it stale. Growing the array can move the block, so callers must continue with
// the pointer GrowUnicode returns. The setting, length and append entry points panic on a shared
// value.
void FreeString(Kiv_Obj *objPtr);
void DupString(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr);
void UpdateStringOfString(Kiv_Obj *objPtr);
int SetStringFromAnyProc(Kiv_Interp *, Kiv_Obj *objPtr);

}  // namespace

// The slots are positional: name, release, duplicate, generate the string form, convert from
// another type. Code here recognises a string value by comparing objType with the address of this
// record.
extern "C" const Kiv_ObjType kivStringType = {
    "string", FreeString, DupString, UpdateStringOfString, SetStringFromAnyProc
};

namespace {

// Entry points call this before their first change, because a change made in place would show
// through every other holder of the value.
void PanicIfShared(Kiv_Obj *objPtr, const char *operation) {
    if (Kiv_IsShared(objPtr)) {
        KivPanicNoReturn("%s called with shared object", operation);
    }
}

[[noreturn]] void PanicBytes() {
    KivPanicNoReturn("max size for a Kiv value (%d bytes) exceeded", INT_MAX);
}

[[noreturn]] void PanicChars() {
    KivPanicNoReturn("max length for a Kiv unicode value (%d chars) exceeded",
            KIV_STRING_MAXCHARS);
}

// One extra character is added for the terminator. At KIV_STRING_MAXCHARS the array takes
// (2147483637 + 1) * 2 = 4294967276 bytes; with the four int fields in front (16 bytes) that gives
// 4294967292, which still fits a 32-bit unsigned. A larger limit would wrap around.
unsigned StringSize(int maxChars) {
    return static_cast<unsigned>(offsetof(KivString, unicode))
            + (static_cast<unsigned>(maxChars) + 1u) * static_cast<unsigned>(sizeof(Kiv_UniChar));
}

// Hands ownership of the block to the value. The previous internal form is overwritten and not
// released, so callers free it beforehand, or pass the reallocated block that replaces it.
void SetRep(Kiv_Obj *objPtr, KivString *strPtr) {
    objPtr->intRep.twoPtrValue.ptr1 = strPtr;
    objPtr->intRep.twoPtrValue.ptr2 = nullptr;
    objPtr->objType = &kivStringType;
}

// A fresh block claims nothing: count unknown, no array contents, no string buffer. With maxChars
// 0 there is still room for the terminator, so unicode[0] may be written.
KivString *NewRep(int maxChars) {
    auto *strPtr = static_cast<KivString *>(Kiv_Alloc(StringSize(maxChars)));
    strPtr->numChars = -1;
    strPtr->allocated = 0;
    strPtr->maxChars = maxChars;
    strPtr->hasUnicode = 0;
    strPtr->unicode[0] = 0;
    return strPtr;
}

// Usable bytes of the value's own string buffer (none for a missing form
// or the shared empty string, whatever the record says).
int Allocated(Kiv_Obj *objPtr, KivString *strPtr) {
    if (objPtr->bytes == nullptr || objPtr->bytes == kivEmptyString) {
        return 0;
    }
    return strPtr->allocated;
}

// Call this once the character array holds the full contents, because afterwards nothing else
// does. The shared empty string is detached but never freed, and allocated returns to 0 so that
// the record does not describe a buffer that is gone.
void DropStringForm(Kiv_Obj *objPtr, KivString *strPtr) {
    if (objPtr->bytes != nullptr && objPtr->bytes != kivEmptyString) {
        Kiv_Free(objPtr->bytes);
    }
    objPtr->bytes = nullptr;
    strPtr->allocated = 0;
}

// Counts characters by skipping the stretch in which each byte is one character, and passes only
// the rest, from the first possible lead byte on, to Kiv_NumUtfChars.
int CountChars(const char *bytes, int length) {
    int i = 0;
    // Eight bytes at a time while none of them can start a sequence (no
    // byte with both top bits set).
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    while (i + 8 <= length) {
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof(w));
        // Shifting left by one puts bit 6 of each byte under its bit 7, so the mask keeps a bit
        // only where both are set. 0xC3 (11000011) stops the loop, while 0xA9 (10101001) and ASCII
        // pass. The test does not depend on byte order.
        if ((w & (w << 1) & kHigh) != 0) {
            break;
        }
        i += 8;
    }
    // Finishes the tail of fewer than eight bytes, or walks up to the lead byte inside the block
    // that stopped the fast loop.
    while (i < length && static_cast<unsigned char>(bytes[i]) < 0xC0) {
        i++;
    }
    return (i == length) ? length : i + Kiv_NumUtfChars(bytes + i, length - i);
}

// Decodes counted text into dst (room for at most max characters);
// returns the characters written.
int DecodeInto(const char *bytes, int length, Kiv_UniChar *dst, int max) {
    int pos = 0;
    int n = 0;
    while (pos < length && n < max) {
        auto b = static_cast<unsigned char>(bytes[pos]);
        // A byte below 0xC0 stands for itself, including a continuation byte without a lead byte.
        // CountChars follows the same rule, and callers rely on that agreement to size dst.
        if (b < 0xC0) {
            dst[n++] = b;
            pos++;
        } else {
            pos += KivUtfToUniCharN(bytes + pos, length - pos, &dst[n++]);
        }
    }
    return n;
}

// Grows the string buffer to hold needed bytes plus the terminator.
// exactWhenNew: the form is being generated into a value without a buffer
// of its own, which gets exactly what it needs.
void GrowStringBuffer(Kiv_Obj *objPtr, int needed, bool exactWhenNew) {
    // Tries sizes from generous to tight: double the need, then the need plus some headroom, then
    // the exact need. The block behind the internal form does not move here, but objPtr->bytes
    // may, so pointers into the old text become stale.
    KivString *strPtr = KivGetStringRep(objPtr);
    int have = Allocated(objPtr, strPtr);
    char *old = (objPtr->bytes == kivEmptyString) ? nullptr : objPtr->bytes;
    int oldLength = (old == nullptr) ? 0 : objPtr->length;
    if (have == 0 && old != nullptr) {
        // A string form the type did not allocate: its size is its length.
        have = oldLength;
    }
    char *ptr = nullptr;
    int attempt = needed;
    // Doubling makes a run of small appends cheap: a need of 100 bytes reserves 200 plus the
    // terminator. A form generated for the first time skips this, since it may never be appended
    // to.
    if (!(exactWhenNew && have == 0)) {
        if (needed <= INT_MAX / 2) {
            attempt = 2 * needed;
            ptr = static_cast<char *>(Kiv_AttemptRealloc(old, static_cast<unsigned>(attempt) + 1));
        }
        if (ptr == nullptr) {
            // The headroom is the bytes being added plus 1024, cut so that attempt cannot pass
            // INT_MAX. Growing from 1000 to 1500 bytes this way asks for 1500 + 500 + 1024 = 3024.
            unsigned limit = static_cast<unsigned>(INT_MAX - needed);
            unsigned extra = static_cast<unsigned>(needed - oldLength) + 1024u;
            attempt = needed + static_cast<int>(extra < limit ? extra : limit);
            ptr = static_cast<char *>(Kiv_AttemptRealloc(old, static_cast<unsigned>(attempt) + 1));
        }
    }
    if (ptr == nullptr) {
        attempt = needed;
        ptr = static_cast<char *>(Kiv_Realloc(old, static_cast<unsigned>(attempt) + 1));
    }
    // A new buffer has undefined contents, so it is made a valid empty text before the caller
    // appends at objPtr->length.
    if (old == nullptr) {
        ptr[0] = '\0';
        objPtr->length = 0;
    }
    objPtr->bytes = ptr;
    strPtr->allocated = attempt;
}

// Grows the character array to at least needed characters.
KivString *GrowUnicode(Kiv_Obj *objPtr, int needed) {
    // Works like GrowStringBuffer but counts characters. The returned pointer replaces any
    // KivString pointer the caller held, since the reallocation may have moved the block.
    KivString *strPtr = KivGetStringRep(objPtr);
    KivString *ptr = nullptr;
    int attempt = needed;
    // A block without an array gets exactly what is asked, and later growth doubles. Filling 5
    // characters into an empty record reserves 5; appending 3 more needs 8 and reserves 16.
    if (strPtr->maxChars > 0) {
        if (needed <= KIV_STRING_MAXCHARS / 2) {
            attempt = 2 * needed;
            ptr = static_cast<KivString *>(Kiv_AttemptRealloc(strPtr, StringSize(attempt)));
        }
        if (ptr == nullptr) {
            int have = strPtr->numChars < 0 ? 0 : strPtr->numChars;
            unsigned limit = static_cast<unsigned>(KIV_STRING_MAXCHARS - needed);
            unsigned extra = static_cast<unsigned>(needed - have) + 512u;
            attempt = needed + static_cast<int>(extra < limit ? extra : limit);
            ptr = static_cast<KivString *>(Kiv_AttemptRealloc(strPtr, StringSize(attempt)));
        }
    }
    if (ptr == nullptr) {
        attempt = needed;
        ptr = static_cast<KivString *>(Kiv_Realloc(strPtr, StringSize(attempt)));
    }
    ptr->maxChars = attempt;
    SetRep(objPtr, ptr);
    return ptr;
}

// An unknown count implies that the string form is present and authoritative, so objPtr->bytes can
// be read without a check.
int EnsureCount(Kiv_Obj *objPtr, KivString *strPtr) {
    if (strPtr->numChars < 0) {
        strPtr->numChars = CountChars(objPtr->bytes, objPtr->length);
    }
    return strPtr->numChars;
}

// Fills the character array from the string form.
KivString *FillUnicode(Kiv_Obj *objPtr) {
    // The string form is kept, so afterwards both forms are valid and describe the same
    // characters. Code that then changes one of them must drop the other or clear hasUnicode.
    KivString *strPtr = KivGetStringRep(objPtr);
    if (strPtr->hasUnicode) {
        return strPtr;
    }
    int count = EnsureCount(objPtr, strPtr);
    if (count > strPtr->maxChars) {
        strPtr = GrowUnicode(objPtr, count);
    }
    int n = DecodeInto(objPtr->bytes, objPtr->length, strPtr->unicode, count);
    strPtr->unicode[n] = 0;
    strPtr->numChars = n;
    strPtr->hasUnicode = 1;
    return strPtr;
}

// Appends the encoding of characters to the value's string form (which
// may be absent: then it is generated from nothing).
void ExtendStringWithUnicode(Kiv_Obj *objPtr, const Kiv_UniChar *chars, int numChars) {
    // Writes at the end of the existing text and updates only bytes and length. The caller has to
    // adjust numChars and hasUnicode where they no longer match.
    KivString *strPtr = KivGetStringRep(objPtr);
    if (objPtr->bytes == nullptr) {
        objPtr->length = 0;
    }
    int size = objPtr->length;
    int have = Allocated(objPtr, strPtr);
    int needed;
    // If the buffer can take the worst case of KIV_UTF_MAX bytes per character, the exact size
    // need not be computed. The division comes first so that the product cannot overflow.
    if (numChars <= (INT_MAX - size) / KIV_UTF_MAX && have >= size + KIV_UTF_MAX * numChars) {
        needed = size + KIV_UTF_MAX * numChars;
    } else {
        long total = size;
        for (int i = 0; i < numChars; i++) {
            Kiv_UniChar ch = chars[i];
            // Character 0 counts as two bytes, so that the text never contains a raw zero byte
            // that would read as its end. The other limits are those of UTF-8: one byte below
            // 0x80, two below 0x800, otherwise three.
            total += (ch > 0 && ch < 0x80) ? 1 : (ch < 0x800) ? 2 : 3;
        }
        if (total > INT_MAX) {
            PanicBytes();
        }
        needed = static_cast<int>(total);
        if (needed > have) {
            GrowStringBuffer(objPtr, needed, true);
        }
    }
    char *dst = objPtr->bytes + size;
    for (int i = 0; i < numChars; i++) {
        dst += Kiv_UniCharToUtf(chars[i], dst);
    }
    *dst = '\0';
    objPtr->length = static_cast<int>(dst - objPtr->bytes);
}

// Releases the block only; the string form in objPtr->bytes stays with the value. The record of
// its spare room is lost, so a later conversion counts just its length as usable.
void FreeString(Kiv_Obj *objPtr) {
    Kiv_Free(KivGetStringRep(objPtr));
    objPtr->objType = nullptr;
}

void DupString(Kiv_Obj *srcPtr, Kiv_Obj *dupPtr) {
    KivString *srcRep = KivGetStringRep(srcPtr);
    if (srcRep->numChars < 0) {
        // Nothing worth copying: the copy keeps only its string form.
        dupPtr->objType = nullptr;
        return;
    }
    KivString *copy;
    if (srcRep->hasUnicode) {
        // Spare room is copied only up to twice the character count: 10 characters in an array of
        // 1000 give a copy with room for 20. If that allocation fails, the copy gets exactly the
        // characters it holds.
        int want = srcRep->maxChars;
        if (srcRep->numChars <= KIV_STRING_MAXCHARS / 2 && want > 2 * srcRep->numChars) {
            want = 2 * srcRep->numChars;
        }
        copy = static_cast<KivString *>(Kiv_AttemptAlloc(StringSize(want)));
        if (copy == nullptr) {
            want = srcRep->numChars;
            copy = static_cast<KivString *>(Kiv_Alloc(StringSize(want)));
        }
        copy->maxChars = want;
        std::memcpy(copy->unicode, srcRep->unicode,
                (static_cast<size_t>(srcRep->numChars) + 1) * sizeof(Kiv_UniChar));
    } else {
        copy = NewRep(0);
    }
    copy->numChars = srcRep->numChars;
    copy->hasUnicode = srcRep->hasUnicode;
    // The copy has its own string buffer, so the source's allocated value must not be carried
    // over. Only the length of the copy's text is known to be usable.
    copy->allocated = (dupPtr->bytes == nullptr || dupPtr->bytes == kivEmptyString)
            ? 0 : dupPtr->length;
    SetRep(dupPtr, copy);
}

// Runs when the string form is absent and the array holds the contents. With bytes null and
// allocated 0, ExtendStringWithUnicode starts from nothing and reserves the exact size.
void UpdateStringOfString(Kiv_Obj *objPtr) {
    KivString *strPtr = KivGetStringRep(objPtr);
    strPtr->allocated = 0;
    if (strPtr->numChars <= 0) {
        objPtr->bytes = kivEmptyString;
        objPtr->length = 0;
        return;
    }
    objPtr->bytes = nullptr;
    ExtendStringWithUnicode(objPtr, strPtr->unicode, strPtr->numChars);
}

int SetStringFromAnyProc(Kiv_Interp *, Kiv_Obj *objPtr) {
    KivSetStringFromAny(objPtr);
    return KIV_OK;
}

// Appending text to a value whose string form is authoritative.
void AppendUtfToUtfRep(Kiv_Obj *objPtr, const char *bytes, int numBytes) {
    if (numBytes == 0) {
        return;
    }
    if (objPtr->bytes == nullptr) {
        Kiv_GetString(objPtr);
    }
    KivString *strPtr = KivGetStringRep(objPtr);
    int oldLength = objPtr->length;
    // Compared by subtraction, because the sum of the two lengths could itself overflow an int.
    if (numBytes > INT_MAX - oldLength) {
        PanicBytes();
    }
    int newLength = oldLength + numBytes;
    // When a value is appended to itself, the source text moves along with the buffer. The offset
    // noted here lets bytes be pointed at the new place after the reallocation.
    if (newLength > Allocated(objPtr, strPtr)) {
        // The text may lie inside this value's own buffer.
        ptrdiff_t offset = -1;
        if (objPtr->bytes != kivEmptyString && bytes >= objPtr->bytes
                && bytes <= objPtr->bytes + oldLength) {
            offset = bytes - objPtr->bytes;
        }
        GrowStringBuffer(objPtr, newLength, false);
        if (offset >= 0) {
            bytes = objPtr->bytes + offset;
        }
    }
    // Both the count and the array describe the old text. A caller that knows the new count, as
    // Kiv_AppendObjToObj may, stores it again afterwards.
    strPtr->numChars = -1;
    strPtr->hasUnicode = 0;
    // The source can touch the destination when it lies in the same buffer, hence memmove and not
    // memcpy. The terminator is written after the move because its place may have held spare
    // bytes.
    std::memmove(objPtr->bytes + oldLength, bytes, static_cast<size_t>(numBytes));
    objPtr->bytes[newLength] = '\0';
    objPtr->length = newLength;
}

// Appending characters to a value whose character array is authoritative.
void AppendUnicodeToUnicodeRep(Kiv_Obj *objPtr, const Kiv_UniChar *chars, int numChars) {
    KivString *strPtr = KivGetStringRep(objPtr);
    // The array is authoritative here, so numChars is a real count and never -1, which this
    // subtraction and the sum below rely on.
    if (numChars > KIV_STRING_MAXCHARS - strPtr->numChars) {
        PanicChars();
    }
    int needed = strPtr->numChars + numChars;
    if (needed > strPtr->maxChars) {
        // As with text, the characters may be this value's own array, which GrowUnicode can move.
        // Keeping an offset lets the source follow the block.
        ptrdiff_t offset = -1;
        if (chars >= strPtr->unicode && chars <= strPtr->unicode + strPtr->numChars) {
            offset = chars - strPtr->unicode;
        }
        strPtr = GrowUnicode(objPtr, needed);
        if (offset >= 0) {
            chars = strPtr->unicode + offset;
        }
    }
    std::memmove(strPtr->unicode + strPtr->numChars, chars,
            static_cast<size_t>(numChars) * sizeof(Kiv_UniChar));
    strPtr->numChars = needed;
    strPtr->unicode[needed] = 0;
    DropStringForm(objPtr, strPtr);
}

// Appending text to a value whose character array is authoritative.
void AppendUtfToUnicodeRep(Kiv_Obj *objPtr, const char *bytes, int numBytes) {
    // Counts first so that the array grows once, then decodes straight into its end.
    KivString *strPtr = KivGetStringRep(objPtr);
    int added = CountChars(bytes, numBytes);
    if (added > KIV_STRING_MAXCHARS - strPtr->numChars) {
        PanicChars();
    }
    int needed = strPtr->numChars + added;
    if (needed > strPtr->maxChars) {
        strPtr = GrowUnicode(objPtr, needed);
    }
    int n = DecodeInto(bytes, numBytes, strPtr->unicode + strPtr->numChars, added);
    strPtr->numChars += n;
    strPtr->unicode[strPtr->numChars] = 0;
    // This has to come last: when a value is appended to itself, bytes may point into the very
    // string form released here.
    DropStringForm(objPtr, strPtr);
}

// The value's representation ready for appending: type "string", and the
// string form present unless a non-empty character array is authoritative.
KivString *PrepareAppend(Kiv_Obj *objPtr) {
    KivSetStringFromAny(objPtr);
    KivString *strPtr = KivGetStringRep(objPtr);
    // An empty array gives no reason to stay with 16-bit characters, so the value switches back to
    // text. Its count of 0 remains correct and can still be added to.
    if (strPtr->hasUnicode && strPtr->numChars == 0) {
        if (objPtr->bytes == nullptr) {
            objPtr->bytes = kivEmptyString;
            objPtr->length = 0;
        }
        strPtr->hasUnicode = 0;
    }
    return strPtr;
}

void AppendText(Kiv_Obj *objPtr, const char *bytes, int numBytes) {
    KivString *strPtr = PrepareAppend(objPtr);
    if (strPtr->hasUnicode) {
        AppendUtfToUnicodeRep(objPtr, bytes, numBytes);
    } else {
        AppendUtfToUtfRep(objPtr, bytes, numBytes);
    }
}

// Installs a new block without releasing what the value held, so it is meant for a value that owns
// neither an internal form nor a string buffer. A negative count means the characters end at a
// zero character.
void SetUnicodeRep(Kiv_Obj *objPtr, const Kiv_UniChar *chars, int numChars) {
    if (numChars < 0) {
        numChars = (chars == nullptr) ? 0 : Kiv_UniCharLen(chars);
    }
    if (numChars > KIV_STRING_MAXCHARS) {
        PanicChars();
    }
    KivString *strPtr = NewRep(numChars);
    if (numChars > 0) {
        std::memcpy(strPtr->unicode, chars, static_cast<size_t>(numChars) * sizeof(Kiv_UniChar));
    }
    strPtr->unicode[numChars] = 0;
    strPtr->numChars = numChars;
    strPtr->hasUnicode = 1;
    SetRep(objPtr, strPtr);
    // An empty value gets its string form at once, at no cost. Otherwise bytes stays null and the
    // text is generated when somebody asks for it.
    if (numChars == 0) {
        objPtr->bytes = kivEmptyString;
        objPtr->length = 0;
    } else {
        objPtr->bytes = nullptr;
    }
}

}  // namespace

// ------------------------------------------------------------------------
// The type and reading
// ------------------------------------------------------------------------

extern "C" void KivSetStringFromAny(Kiv_Obj *objPtr) {
    if (objPtr->objType == &kivStringType) {
        return;
    }
    // The string form must exist before the old internal form is released, since that form may be
    // the only source of the text.
    Kiv_GetString(objPtr);
    KivFreeIntRep(objPtr);
    KivString *strPtr = NewRep(0);
    strPtr->allocated = (objPtr->bytes == kivEmptyString) ? 0 : objPtr->length;
    SetRep(objPtr, strPtr);
}

extern "C" int Kiv_GetCharLength(Kiv_Obj *objPtr) {
    KivSetStringFromAny(objPtr);
    KivString *strPtr = KivGetStringRep(objPtr);
    if (strPtr->hasUnicode) {
        return strPtr->numChars;
    }
    return EnsureCount(objPtr, strPtr);
}

// A false result does not prove that there are multi-byte characters: a value with a filled array
// gives false even for plain ASCII. Callers then take the route through the array, which is
// correct for both.
extern "C" int KivStringIsOneByte(Kiv_Obj *objPtr, int *lengthPtr) {
    int numChars = Kiv_GetCharLength(objPtr);
    *lengthPtr = numChars;
    KivString *strPtr = KivGetStringRep(objPtr);
    // hasUnicode is tested first because objPtr->length has no meaning while the string form is
    // absent.
    return !strPtr->hasUnicode && numChars == objPtr->length;
}

extern "C" int Kiv_GetUniChar(Kiv_Obj *objPtr, int index) {
    int numChars;
    // Indexing one-byte text reads the byte directly and so avoids building an array twice the
    // size of the text. An index outside the value gives 0, which looks the same as a stored
    // character 0.
    if (KivStringIsOneByte(objPtr, &numChars)) {
        return (index < 0 || index >= numChars) ? 0
                : static_cast<unsigned char>(objPtr->bytes[index]);
    }
    KivString *strPtr = FillUnicode(objPtr);
    return (index < 0 || index >= strPtr->numChars) ? 0 : strPtr->unicode[index];
}

extern "C" Kiv_UniChar *KivGetUnicodeRep(Kiv_Obj *objPtr, int *lengthPtr) {
    KivSetStringFromAny(objPtr);
    KivString *strPtr = FillUnicode(objPtr);
    if (lengthPtr != nullptr) {
        *lengthPtr = strPtr->numChars;
    }
    return strPtr->unicode;
}

extern "C" Kiv_UniChar *Kiv_GetUnicodeFromObj(Kiv_Obj *objPtr, int *lengthPtr) {
    return KivGetUnicodeRep(objPtr, lengthPtr);
}

extern "C" Kiv_UniChar *Kiv_GetUnicode(Kiv_Obj *objPtr) {
    return KivGetUnicodeRep(objPtr, nullptr);
}

extern "C" Kiv_Obj *Kiv_GetRange(Kiv_Obj *objPtr, int first, int last) {
    int numChars;
    bool oneByte = KivStringIsOneByte(objPtr, &numChars);
    // Clamping lets callers pass any bounds: 1..9 of "hello" becomes 1..4, which is 4 characters,
    // "ello". An empty value gives last = -1, so it ends in the empty result below.
    if (first < 0) {
        first = 0;
    }
    if (last >= numChars) {
        last = numChars - 1;
    }
    if (last < first) {
        return Kiv_NewObj();
    }
    int count = last - first + 1;
    if (oneByte) {
        // A plain text value: ranges are often short-lived, and counting
        // a one-byte text again costs less than the record would.  Bytes
        // from 0x80 up (and raw zero bytes) stand for characters whose
        // proper encoding takes two bytes; such a range gets that
        // encoding, as it would from the character array, so that the
        // result never depends on which form the value had.
        const char *start = objPtr->bytes + first;
        bool ascii = true;
        for (int i = 0; i < count; i++) {
            auto b = static_cast<unsigned char>(start[i]);
            if (b >= 0x80 || b == 0) {
                ascii = false;
                break;
            }
        }
        if (ascii) {
            return Kiv_NewStringObj(start, count);
        }
    }
    // The source value keeps the array filled here, so further ranges of the same value need no
    // decoding.
    KivString *strPtr = FillUnicode(objPtr);
    return Kiv_NewUnicodeObj(strPtr->unicode + first, count);
}

// ------------------------------------------------------------------------
// Creation and modification
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *Kiv_NewStringObj(const char *bytes, int length) {
    KivEnsureInitialized();
    if (bytes == nullptr) {
        length = 0;
    } else if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    Kiv_Obj *objPtr = KivAllocObjStorage();
    // The value starts untyped and with no holder; a caller that keeps it has to count its own
    // reference.
    objPtr->refCount = 0;
    objPtr->objType = nullptr;
    objPtr->bytes = nullptr;
    KivInitStringRep(objPtr, bytes, length);
    return objPtr;
}

extern "C" Kiv_Obj *Kiv_DbNewStringObj(const char *bytes, int length, const char *, int) {
    return Kiv_NewStringObj(bytes, length);
}

extern "C" Kiv_Obj *Kiv_NewUnicodeObj(const Kiv_UniChar *chars, int numChars) {
    Kiv_Obj *objPtr = KivNewObj();
    SetUnicodeRep(objPtr, chars, numChars);
    return objPtr;
}

extern "C" void Kiv_SetStringObj(Kiv_Obj *objPtr, const char *bytes, int length) {
    PanicIfShared(objPtr, "Kiv_SetStringObj");
    if (bytes == nullptr) {
        length = 0;
    } else if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    KivFreeIntRep(objPtr);
    // The text may point into the value's own string form: copy first.
    char *oldBytes = objPtr->bytes;
    objPtr->bytes = nullptr;
    KivInitStringRep(objPtr, bytes, length);
    if (oldBytes != nullptr && oldBytes != kivEmptyString) {
        Kiv_Free(oldBytes);
    }
}

extern "C" void Kiv_SetUnicodeObj(Kiv_Obj *objPtr, const Kiv_UniChar *chars, int numChars) {
    PanicIfShared(objPtr, "Kiv_SetUnicodeObj");
    // The characters may be the value's own array: build the new form
    // before releasing the old one.
    Kiv_Obj *tmp = KivNewObj();
    SetUnicodeRep(tmp, chars, numChars);
    // The new contents are already complete in tmp, so the old forms can go even if chars pointed
    // into them.
    KivFreeIntRep(objPtr);
    Kiv_InvalidateStringRep(objPtr);
    objPtr->bytes = tmp->bytes;
    objPtr->length = tmp->length;
    objPtr->intRep = tmp->intRep;
    objPtr->objType = tmp->objType;
    // The block now belongs to objPtr. Detaching it from tmp before the storage is returned leaves
    // exactly one owner.
    tmp->objType = nullptr;
    tmp->bytes = kivEmptyString;
    KivFreeObjStorage(tmp);
}

namespace {

// Sets the length in bytes while a string form exists, and in characters while only the array
// does. Added room is left uninitialised for the caller to fill. Returns 0 only in attempt mode,
// and then the contents are unchanged.
int SetLength(Kiv_Obj *objPtr, int length, bool attempt) {
    // An equal length returns before any conversion, so the internal form and a cached count stay
    // as they were.
    if (objPtr->bytes != nullptr && objPtr->length == length) {
        return 1;
    }
    KivSetStringFromAny(objPtr);
    KivString *strPtr = KivGetStringRep(objPtr);
    if (objPtr->bytes != nullptr) {
        if (Allocated(objPtr, strPtr) < length) {
            char *old = (objPtr->bytes == kivEmptyString) ? nullptr : objPtr->bytes;
            char *ptr;
            if (attempt) {
                ptr = static_cast<char *>(Kiv_AttemptRealloc(old, static_cast<unsigned>(length) + 1));
                if (ptr == nullptr) {
                    return 0;
                }
            } else {
                ptr = static_cast<char *>(Kiv_Realloc(old, static_cast<unsigned>(length) + 1));
            }
            if (old == nullptr) {
                ptr[0] = '\0';
            }
            objPtr->bytes = ptr;
            strPtr->allocated = length;
        }
        if (objPtr->bytes != kivEmptyString) {
            objPtr->bytes[length] = '\0';
        }
        objPtr->length = length;
        // The cut or extension may fall inside a character and the caller may write new bytes, so
        // neither count nor array can be kept.
        strPtr->numChars = -1;
        strPtr->hasUnicode = 0;
        return 1;
    }
    // From here on the array is the only form, and length is measured in characters.
    if (length > KIV_STRING_MAXCHARS) {
        if (attempt) {
            return 0;
        }
        PanicChars();
    }
    if (strPtr->maxChars < length) {
        KivString *ptr;
        if (attempt) {
            ptr = static_cast<KivString *>(Kiv_AttemptRealloc(strPtr, StringSize(length)));
            if (ptr == nullptr) {
                return 0;
            }
        } else {
            ptr = static_cast<KivString *>(Kiv_Realloc(strPtr, StringSize(length)));
        }
        ptr->maxChars = length;
        SetRep(objPtr, ptr);
        strPtr = ptr;
    }
    // No string form exists that could go stale, so setting the count and the terminator is
    // enough.
    strPtr->numChars = length;
    strPtr->unicode[length] = 0;
    return 1;
}

}  // namespace

extern "C" void Kiv_SetObjLength(Kiv_Obj *objPtr, int length) {
    if (length < 0) {
        KivPanicNoReturn("Kiv_SetObjLength: negative length requested: %d (integer overflow?)",
                length);
    }
    PanicIfShared(objPtr, "Kiv_SetObjLength");
    SetLength(objPtr, length, false);
}

// Sharing still panics here; a negative length or failed allocation is reported as 0 instead.
extern "C" int Kiv_AttemptSetObjLength(Kiv_Obj *objPtr, int length) {
    PanicIfShared(objPtr, "Kiv_AttemptSetObjLength");
    if (length < 0) {
        return 0;
    }
    return SetLength(objPtr, length, true);
}

// ------------------------------------------------------------------------
// Appending
// ------------------------------------------------------------------------

extern "C" void Kiv_AppendLimitedToObj(Kiv_Obj *objPtr, const char *bytes, int length, int limit,
        const char *ellipsis) {
    PanicIfShared(objPtr, "Kiv_AppendLimitedToObj");
    if (bytes == nullptr) {
        return;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    if (length == 0) {
        return;
    }
    if (length <= limit) {
        AppendText(objPtr, bytes, length);
        return;
    }
    if (ellipsis == nullptr) {
        ellipsis = "...";
    }
    int eLength = static_cast<int>(std::strlen(ellipsis));
    // Bytes of text that fit in front of the ellipsis. With limit 10 and "..." this is 7; if the
    // ellipsis alone exceeds the limit it is negative and no text is copied.
    int cut = limit - eLength;
    int toCopy = 0;
    if (cut >= 0) {
        // Steps back from one byte past the cut to the start of a character, so that none is
        // split. With cut 7, ASCII text gives 7 bytes, while a two-byte character at offsets 6 and
        // 7 gives 6.
        toCopy = static_cast<int>(Kiv_UtfPrev(bytes + cut + 1, bytes) - bytes);
    }
    AppendText(objPtr, bytes, toCopy);
    AppendText(objPtr, ellipsis, eLength);
}

extern "C" void Kiv_AppendToObj(Kiv_Obj *objPtr, const char *bytes, int length) {
    PanicIfShared(objPtr, "Kiv_AppendToObj");
    if (bytes == nullptr) {
        return;
    }
    if (length < 0) {
        length = static_cast<int>(std::strlen(bytes));
    }
    if (length == 0) {
        return;
    }
    AppendText(objPtr, bytes, length);
}

extern "C" void Kiv_AppendUnicodeToObj(Kiv_Obj *objPtr, const Kiv_UniChar *chars, int numChars) {
    PanicIfShared(objPtr, "Kiv_AppendUnicodeToObj");
    if (chars == nullptr) {
        return;
    }
    if (numChars < 0) {
        numChars = Kiv_UniCharLen(chars);
    }
    if (numChars == 0) {
        return;
    }
    KivString *strPtr = PrepareAppend(objPtr);
    if (strPtr->hasUnicode) {
        AppendUnicodeToUnicodeRep(objPtr, chars, numChars);
        return;
    }
    if (objPtr->bytes == nullptr) {
        Kiv_GetString(objPtr);
    }
    int oldCount = strPtr->numChars;
    ExtendStringWithUnicode(objPtr, chars, numChars);
    strPtr->hasUnicode = 0;
    // The counts can simply be added, because an encoded character never begins with a
    // continuation byte and so cannot complete a sequence at the end of the old text. An unknown
    // old count, or a sum above the limit, leaves the count unknown.
    strPtr->numChars = (oldCount >= 0 && oldCount <= KIV_STRING_MAXCHARS - numChars)
            ? oldCount + numChars : -1;
}

extern "C" void Kiv_AppendObjToObj(Kiv_Obj *objPtr, Kiv_Obj *appendObjPtr) {
    PanicIfShared(objPtr, "Kiv_AppendObjToObj");
    // Returns before PrepareAppend, so appending the shared empty string does not even convert the
    // target.
    if (appendObjPtr->bytes == kivEmptyString) {
        return;
    }
    KivString *strPtr = PrepareAppend(objPtr);
    if (strPtr->hasUnicode) {
        // If both values have arrays, the characters are copied without a detour through UTF-8.
        // Appending a value to itself works too, as AppendUnicodeToUnicodeRep follows the array
        // when it moves.
        if (appendObjPtr->objType == &kivStringType
                && KivGetStringRep(appendObjPtr)->hasUnicode) {
            KivString *appRep = KivGetStringRep(appendObjPtr);
            AppendUnicodeToUnicodeRep(objPtr, appRep->unicode, appRep->numChars);
        } else {
            int length;
            const char *bytes = Kiv_GetStringFromObj(appendObjPtr, &length);
            if (length > 0) {
                AppendUtfToUnicodeRep(objPtr, bytes, length);
            }
        }
        return;
    }
    int appendCount = -1;
    if (appendObjPtr->objType == &kivStringType) {
        appendCount = KivGetStringRep(appendObjPtr)->numChars;
    }
    // Both counts are read before the append, which resets the target's count to -1.
    int oldCount = strPtr->numChars;
    int length;
    const char *bytes = Kiv_GetStringFromObj(appendObjPtr, &length);
    if (length == 0) {
        return;
    }
    // A leading continuation byte may complete a character the target
    // ends with: then the sum of the counts would be wrong.  (Read before
    // appending: the text may be the target's own and move.)
    bool mayJoin = (static_cast<unsigned char>(bytes[0]) & 0xC0) == 0x80;
    AppendUtfToUtfRep(objPtr, bytes, length);
    // The sum cannot overflow: a character takes at least one byte, and AppendUtfToUtfRep has
    // already limited the bytes to INT_MAX. An example for mayJoin is a target ending in 0xC3 and
    // a text starting with 0xA9: the counts add up to 2, yet together they form one character.
    if (oldCount >= 0 && appendCount >= 0 && !mayJoin) {
        KivGetStringRep(objPtr)->numChars = oldCount + appendCount;
    }
}

extern "C" void Kiv_AppendStringsToObjVA(Kiv_Obj *objPtr, va_list argList) {
    PanicIfShared(objPtr, "Kiv_AppendStringsToObj");
    for (;;) {
        // The argument list must end with a null pointer of type const char *, as nothing else
        // stops the loop.
        const char *bytes = va_arg(argList, const char *);
        if (bytes == nullptr) {
            break;
        }
        Kiv_AppendToObj(objPtr, bytes, -1);
    }
}

extern "C" void Kiv_AppendStringsToObj(Kiv_Obj *objPtr, ...) {
    va_list argList;
    va_start(argList, objPtr);
    Kiv_AppendStringsToObjVA(objPtr, argList);
    va_end(argList);
}

// ------------------------------------------------------------------------
// Reversal
// ------------------------------------------------------------------------

extern "C" Kiv_Obj *KivStringObjReverse(Kiv_Obj *objPtr) {
    KivSetStringFromAny(objPtr);
    KivString *strPtr = KivGetStringRep(objPtr);
    if (strPtr->hasUnicode) {
        int n = strPtr->numChars;
        if (!Kiv_IsShared(objPtr)) {
            for (int i = 0, j = n - 1; i < j; i++, j--) {
                Kiv_UniChar t = strPtr->unicode[i];
                strPtr->unicode[i] = strPtr->unicode[j];
                strPtr->unicode[j] = t;
            }
            // The text still has the old order and must go. For an empty array the shared empty
            // string is put back below.
            DropStringForm(objPtr, strPtr);
            if (n == 0) {
                objPtr->bytes = kivEmptyString;
                objPtr->length = 0;
            }
            return objPtr;
        }
        Kiv_Obj *newPtr = Kiv_NewUnicodeObj(strPtr->unicode, n);
        KivString *newRep = KivGetStringRep(newPtr);
        for (int i = 0, j = n - 1; i < j; i++, j--) {
            Kiv_UniChar t = newRep->unicode[i];
            newRep->unicode[i] = newRep->unicode[j];
            newRep->unicode[j] = t;
        }
        return newPtr;
    }
    int length = objPtr->length;
    // At most one byte reads the same both ways, so the value itself is returned even when it is
    // shared.
    if (length <= 1) {
        return objPtr;
    }
    int numChars = EnsureCount(objPtr, strPtr);
    Kiv_Obj *target = objPtr;
    // A shared value is copied and the bytes of the copy are reversed; an unshared one is reversed
    // in its own buffer.
    if (Kiv_IsShared(objPtr)) {
        target = Kiv_NewStringObj(objPtr->bytes, length);
    }
    char *bytes = target->bytes;
    if (numChars < length) {
        // Each multi-byte character's bytes first, so that reversing the
        // whole leaves them in their proper order.
        int pos = 0;
        while (pos < length) {
            Kiv_UniChar ch;
            auto b = static_cast<unsigned char>(bytes[pos]);
            // The width is the number of bytes the decoder consumes. For "a" followed by 0xC3
            // 0xA9, this pass gives 61 A9 C3, and reversing the whole then gives C3 A9 61, with
            // the character intact.
            int width = (b < 0xC0) ? 1 : KivUtfToUniCharN(bytes + pos, length - pos, &ch);
            for (int i = pos, j = pos + width - 1; i < j; i++, j--) {
                char t = bytes[i];
                bytes[i] = bytes[j];
                bytes[j] = t;
            }
            pos += width;
        }
    }
    for (int i = 0, j = length - 1; i < j; i++, j--) {
        char t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
    // The copy was created without an internal form and needs one before its count can be stored.
    if (target != objPtr) {
        KivSetStringFromAny(target);
    }
    // Bytes that stood alone (a lead byte without its continuation bytes)
    // may pair up once reversed: the count is kept only when no byte can
    // start a sequence.
    bool noLeadBytes = true;
    for (int i = 0; i < length; i++) {
        if (static_cast<unsigned char>(bytes[i]) >= 0xC0) {
            noLeadBytes = false;
            break;
        }
    }
    KivGetStringRep(target)->numChars = noLeadBytes ? numChars : -1;
    KivGetStringRep(target)->hasUnicode = 0;
    return target;
}
