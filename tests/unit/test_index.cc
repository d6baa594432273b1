// Keyword lookup: exact and abbreviated matches, the bad/ambiguous
// messages, the cached match and tables that live for one call, completion
// codes and the wrong-arguments message; return options, saved results and
// argument tables.
#include "kivListInt.h"
#include "valueFixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using IndexFixture = kivtest::InterpFixture;
using kivtest::Ref;
using kivtest::Str;

using Lookup = IndexFixture;
using WrongArgs = IndexFixture;

// Lookup tables end with a null pointer. A word keeps its match after the lookup, and
// KivGetIndexKeyword later gets the keyword from the word alone, so a table used without
// KIV_INDEX_TEMP_TABLE has to stay in place; static storage ensures that.
const char *const kAbc[] = {"a", "b", "c", nullptr};

}  // namespace

// A full match wins even if the word also begins a longer keyword, as with "cat" in cat and cats.
// Otherwise a prefix counts only if exactly one keyword has it and KIV_EXACT is not given. Empty
// keywords take up an index but are left out of the message, so "s" gives 3 in withEmpty. An empty
// word matches only an empty keyword and is reported as bad, not ambiguous.
TEST_F(Lookup, MatchesAndMessages) {
    static const char *const cats[] = {"cat", "car", nullptr};
    static const char *const catCats[] = {"cat", "cats", nullptr};
    static const char *const ab[] = {"a", "b", nullptr};
    static const char *const withEmpty[] = {"", "first", "", "second", "third", nullptr};
    static const char *const none[] = {nullptr};
    static const char *const onlyEmpty[] = {"", nullptr};
    struct Case {
        const char *const *table;
        const char *word;
        int flags;
        int expected;          // -1: failure
        const char *message;
    } cases[] = {
        {kAbc, "b", 0, 1, nullptr},
        {kAbc, "x", 0, -1, "bad option \"x\": must be a, b, or c"},
        {ab, "x", 0, -1, "bad option \"x\": must be a or b"},
        {ab, "", 0, -1, "bad option \"\": must be a or b"},
        {cats, "ca", 0, -1, "ambiguous option \"ca\": must be cat or car"},
        {cats, "ca", KIV_EXACT, -1, "bad option \"ca\": must be cat or car"},
        {cats, "cat", 0, 0, nullptr},
        {cats, "cas", 0, -1, "bad option \"cas\": must be cat or car"},
        {catCats, "cat", 0, 0, nullptr},
        {catCats, "cats", 0, 1, nullptr},
        {catCats, "catsx", 0, -1, "bad option \"catsx\": must be cat or cats"},
        {withEmpty, "s", 0, 3, nullptr},
        {withEmpty, "", 0, 0, nullptr},
        {withEmpty, "t", KIV_EXACT, -1, "bad option \"t\": must be first, second, or third"},
        {none, "x", 0, -1, "bad option \"x\": no valid options"},
        {onlyEmpty, "x", 0, -1, "bad option \"x\": no valid options"},
        {cats, "car", KIV_EXACT, 1, nullptr},
    };
    for (const auto &c : cases) {
        Ref word(Str(c.word));
        // No table has this index, so a successful call that failed to store its result would be
        // noticed.
        int index = -99;
        int code = Kiv_GetIndexFromObj(interp, *word, c.table, "option", c.flags, &index);
        if (c.expected >= 0) {
            EXPECT_EQ(code, KIV_OK) << c.word;
            EXPECT_EQ(index, c.expected) << c.word;
        } else {
            EXPECT_EQ(code, KIV_ERROR) << c.word;
            EXPECT_EQ(Result(), c.message);
            // The error code is a list, in which an empty word has to appear as {}.
            EXPECT_EQ(ErrorCode(), std::string("KIV LOOKUP INDEX option ")
                    + (*c.word ? c.word : "{}"));
        }
    }
}

// The caller's noun goes into the error code as well as the message, so changing it changes what
// scripts see there. With a null interpreter the status alone reports the failure.
TEST_F(Lookup, ErrorCodeNamesWhatAndWord) {
    Ref word(Str("zz"));
    int index;
    EXPECT_EQ(Kiv_GetIndexFromObj(interp, *word, kAbc, "subcommand", 0, &index), KIV_ERROR);
    EXPECT_EQ(ErrorCode(), "KIV LOOKUP INDEX subcommand zz");
    EXPECT_EQ(Kiv_GetIndexFromObj(nullptr, *word, kAbc, "subcommand", 0, &index), KIV_ERROR);
}

// A successful lookup leaves the match inside the word. The match holds only for the same table,
// and an abbreviation that was accepted once still fails when KIV_EXACT is asked for.
TEST_F(Lookup, CachedMatchAndItsFullKeyword) {
    static const char *const table[] = {"append", "create", "exists", nullptr};
    Ref word(Str("cr"));
    int index;
    ASSERT_EQ(Kiv_GetIndexFromObj(interp, *word, table, "subcommand", 0, &index), KIV_OK);
    EXPECT_EQ(index, 1);
    EXPECT_EQ((*word)->objType, &kivIndexType);
    // The cache leads to the full keyword while the word's own text remains "cr", as the later
    // ambiguity message shows.
    EXPECT_STREQ(KivGetIndexKeyword(*word), "create");
    // The cached abbreviation does not pass an exact lookup.
    EXPECT_EQ(Kiv_GetIndexFromObj(interp, *word, table, "subcommand", KIV_EXACT, &index),
            KIV_ERROR);
    // A different table does not trust the cache.
    static const char *const other[] = {"crash", "crumb", nullptr};
    EXPECT_EQ(Kiv_GetIndexFromObj(interp, *word, other, "word", 0, &index), KIV_ERROR);
    EXPECT_EQ(Result(), "ambiguous word \"cr\": must be crash or crumb");

    // Regenerated from the cache, the string is the full keyword.
    Ref full(Str("exists"));
    ASSERT_EQ(Kiv_GetIndexFromObj(interp, *full, table, "subcommand", 0, &index), KIV_OK);
    // Drops the text and leaves only the cached match, so the next Kiv_GetString has to rebuild it
    // from the table.
    Kiv_InvalidateStringRep(*full);
    EXPECT_STREQ(Kiv_GetString(*full), "exists");
    Ref dup(Kiv_DuplicateObj(*full));
    // The duplicate works as a word in its own right and gives the same index, 2.
    EXPECT_EQ(Kiv_GetIndexFromObj(interp, *dup, table, "subcommand", 0, &index), KIV_OK);
    EXPECT_EQ(index, 2);
}

// Walks an array of records instead of plain pointers: the keyword pointer is the first member,
// the given size is the step, and a record with a null name ends the table. The index counts
// records, not bytes.
TEST_F(Lookup, StructTablesWithRecordSpacing) {
    struct Rec {
        const char *name;
        int value;
        double pad;
    };
    static const Rec recs[] = {{"alpha", 10, 0}, {"beta", 20, 0}, {"gamma", 30, 0},
        {nullptr, 0, 0}};
    Ref word(Str("g"));
    int index;
    ASSERT_EQ(Kiv_GetIndexFromObjStruct(interp, *word, recs, sizeof(Rec), "greek", 0, &index),
            KIV_OK);
    EXPECT_EQ(recs[index].value, 30);
    // A record size below one pointer is taken as one pointer.
    Ref word2(Str("b"));
    // A step of 0 would never leave the first keyword; "b" is found at 1 because the step becomes
    // the size of a pointer.
    ASSERT_EQ(Kiv_GetIndexFromObjStruct(interp, *word2, kAbc, 0, "x", 0, &index), KIV_OK);
    EXPECT_EQ(index, 1);
}

TEST_F(Lookup, TemporaryTablesAreNeverCached) {
    // Build a table, look up, free it, and build a different one that may
    // reuse the same memory: the second lookup must not answer from the
    // first table's match.
    Ref word(Str("ab"));
    int index;
    for (int round = 0; round < 2; round++) {
        const char **table = static_cast<const char **>(std::malloc(3 * sizeof(char *)));
        // "abc" moves from slot 1 to slot 0 between the rounds. If malloc returned the same
        // address and the match had been cached, the second round would wrongly answer 1.
        table[0] = round == 0 ? "zz" : "abc";
        table[1] = round == 0 ? "abc" : "zz";
        table[2] = nullptr;
        ASSERT_EQ(Kiv_GetIndexFromObj(interp, *word, table, "option", KIV_INDEX_TEMP_TABLE,
                &index), KIV_OK);
        EXPECT_EQ(index, round == 0 ? 1 : 0);
        // Without a cached match, freeing the table below leaves nothing in the word that points
        // to it.
        EXPECT_NE((*word)->objType, &kivIndexType);
        std::free(table);
    }
}

// A plain conversion has no table to search, so it must fail with a message naming the call to
// use.
TEST_F(Lookup, IndexTypeCannotBeReachedByConversion) {
    Ref word(Str("x"));
    EXPECT_EQ(Kiv_ConvertToType(interp, *word, &kivIndexType), KIV_ERROR);
    EXPECT_EQ(Result(), "can't convert value to index except via Kiv_GetIndexFromObj API");
}

// Accepts the five names, which stand for 0 to 4, and integers, including negative and hexadecimal
// ones. Unlike the keyword lookups above, names must be complete and in lower case.
TEST_F(Lookup, CompletionCodes) {
    struct Case {
        const char *word;
        int code;
    } cases[] = {
        {"ok", 0}, {"error", 1}, {"return", 2}, {"break", 3}, {"continue", 4},
        {"7", 7}, {"-1", -1}, {"0x10", 16},
    };
    for (const auto &c : cases) {
        Ref word(Str(c.word));
        int code = -100;
        ASSERT_EQ(KivGetCompletionCodeFromObj(interp, *word, &code), KIV_OK) << c.word;
        EXPECT_EQ(code, c.code);
    }
    for (const char *bad : {"brea", "OK", "bogus", ""}) {
        Ref word(Str(bad));
        int code;
        EXPECT_EQ(KivGetCompletionCodeFromObj(interp, *word, &code), KIV_ERROR) << bad;
        EXPECT_EQ(Result(), std::string("bad completion code \"") + bad
                + "\": must be ok, error, return, break, continue, or an integer");
        EXPECT_EQ(ErrorCode(), "KIV RESULT ILLEGAL_CODE");
    }
}

// Builds the usage message from the first words of a command followed by the optional text. Words
// after the first are quoted as list elements where needed, while the first is printed as it
// stands.
TEST_F(WrongArgs, MessageForms) {
    static const char *const subs[] = {"create", "exists", nullptr};
    Ref cmd(Str("dict"));
    Ref sub(Str("cr"));
    Ref spaced(Str("a b"));
    Ref hash(Str("#x"));
    int index;
    // Gives sub a cached match, which is why the messages below show "create" although the word
    // typed was "cr".
    ASSERT_EQ(Kiv_GetIndexFromObj(interp, *sub, subs, "subcommand", 0, &index), KIV_OK);

    // Holds plain pointers; the Ref objects above keep the cells alive.
    Kiv_Obj *objv[] = {*cmd, *sub, *spaced, *hash};
    Kiv_WrongNumArgs(interp, 2, objv, "?key value ...?");
    EXPECT_EQ(Result(), "wrong # args: should be \"dict create ?key value ...?\"");
    EXPECT_EQ(ErrorCode(), "KIV WRONGARGS");

    // With no extra text the message ends after the last word. "#x" needs no braces because it is
    // not the first word.
    Kiv_WrongNumArgs(interp, 4, objv, nullptr);
    EXPECT_EQ(Result(), "wrong # args: should be \"dict create {a b} #x\"");

    Kiv_Obj *first[] = {*spaced};
    Kiv_WrongNumArgs(interp, 1, first, "x");
    EXPECT_EQ(Result(), "wrong # args: should be \"a b x\"");

    // With a count of 0 the array is not needed, and no space comes before the text.
    Kiv_WrongNumArgs(interp, 0, nullptr, "value");
    EXPECT_EQ(Result(), "wrong # args: should be \"value\"");
}

// Return options and saved interpreter state (the pieces `return` and
// `catch` are built from).
using ReturnOptions = IndexFixture;

// At level 0 the call returns the code given in the options, here error, so KIV_ERROR is the
// expected result and not a failure. Reading the options back gives the code as a number and keeps
// the unknown key "-custom".
TEST_F(ReturnOptions, SetThenGetRoundTrip) {
    Ref opts(Str("-code error -errorcode {A B} -level 0 -custom x"));
    EXPECT_EQ(Kiv_SetReturnOptions(interp, *opts), KIV_ERROR);
    EXPECT_EQ(ErrorCode(), "A B");
    // No "-errorinfo" was supplied, so the options read back take it from this result; it
    // therefore has to be set before Kiv_GetReturnOptions.
    Kiv_SetObjResult(interp, Str("boom"));
    Ref got(Kiv_GetReturnOptions(interp, KIV_ERROR));
    Kiv_Obj *value;
    // The value found belongs to the dictionary in got, so it is copied into a string. A missing
    // key gives null, reported as "<absent>" so that the comparison fails readably.
    auto get = [&](const char *key) {
        Ref k(Str(key));
        Kiv_DictObjGet(nullptr, *got, *k, &value);
        return value ? std::string(Kiv_GetString(value)) : std::string("<absent>");
    };
    EXPECT_EQ(get("-code"), "1");
    EXPECT_EQ(get("-level"), "0");
    EXPECT_EQ(get("-errorcode"), "A B");
    EXPECT_EQ(get("-custom"), "x");
    EXPECT_EQ(get("-errorinfo"), "boom");
}

// With levels still to unwind the call returns KIV_RETURN instead of the break code, and the level
// stays readable from the options.
TEST_F(ReturnOptions, LevelAboveZeroIsAPendingReturn) {
    Ref opts(Str("-code break -level 2"));
    EXPECT_EQ(Kiv_SetReturnOptions(interp, *opts), KIV_RETURN);
    Ref got(Kiv_GetReturnOptions(interp, KIV_RETURN));
    Ref k(Str("-level"));
    Kiv_Obj *value;
    Kiv_DictObjGet(nullptr, *got, *k, &value);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(Kiv_GetString(value), "2");
}

// A single word has a key but no value, so it is not a dictionary. The KIV_ERROR here means
// rejection, unlike the same status in the round-trip test, so the message and error code are what
// tell them apart.
TEST_F(ReturnOptions, BadOptionsAreRejected) {
    Ref odd(Str("-code"));
    EXPECT_EQ(Kiv_SetReturnOptions(interp, *odd), KIV_ERROR);
    EXPECT_EQ(Result(), "expected dict but got \"-code\"");
    EXPECT_EQ(ErrorCode(), "KIV RESULT ILLEGAL_OPTIONS");
}

// The status passed to the save is handed back by the restore, together with the result and error
// code. Each saved state is ended once, by a restore or by a discard; the discard leaves the
// current result alone.
TEST_F(ReturnOptions, SaveAndRestoreState) {
    Kiv_SetObjResult(interp, Str("saved result"));
    Kiv_SetErrorCode(interp, "SAVED", nullptr);
    Kiv_InterpState state = Kiv_SaveInterpState(interp, KIV_ERROR);
    Kiv_ResetResult(interp);
    Kiv_SetObjResult(interp, Str("other"));
    Kiv_SetErrorCode(interp, "OTHER", nullptr);
    EXPECT_EQ(Kiv_RestoreInterpState(interp, state), KIV_ERROR);
    EXPECT_EQ(Result(), "saved result");
    EXPECT_EQ(ErrorCode(), "SAVED");

    Kiv_InterpState discarded = Kiv_SaveInterpState(interp, KIV_OK);
    Kiv_DiscardInterpState(discarded);
    EXPECT_EQ(Result(), "saved result");
}

// The result and error code move to the target, and the source is left with an empty result.
TEST_F(ReturnOptions, TransferResultBetweenInterpreters) {
    Kiv_Interp *other = Kiv_CreateInterp();
    Kiv_SetObjResult(other, Str("from other"));
    Kiv_SetErrorCode(other, "X", "Y", nullptr);
    Kiv_TransferResult(other, KIV_ERROR, interp);
    EXPECT_EQ(Result(), "from other");
    EXPECT_EQ(ErrorCode(), "X Y");
    EXPECT_STREQ(Kiv_GetString(Kiv_GetObjResult(other)), "");
    Kiv_DeleteInterp(other);
}

// Saved results (the older interface) and list elements appended to the
// legacy result.
using SavedResult = IndexFixture;

namespace {
int freedCount = 0;
// Serves as the release function passed along with a result. It pairs with the malloc in HeapText,
// so text from elsewhere must not be given to it.
void CountingFree(char *text) {
    freedCount++;
    std::free(text);
}

char *HeapText(const char *text) {
    char *copy = static_cast<char *>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    return copy;
}
}  // namespace

// Each way the legacy text can be held comes back intact, and the
// interpreter is left with an empty result meanwhile.
TEST_F(SavedResult, EveryKindOfResultRoundTrips) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything; staticText can
        // be named in one because it is static.
        void (*set)(Kiv_Interp *);
        const char *want;
    };
    static char staticText[] = "static text";
    const Case cases[] = {
        {"value", [](Kiv_Interp *i) { Kiv_SetObjResult(i, Kiv_NewStringObj("a value", -1)); },
                "a value"},
        {"inline", [](Kiv_Interp *i) {
            Kiv_SetResult(i, const_cast<char *>("inline"), KIV_VOLATILE);
        }, "inline"},
        {"static", [](Kiv_Interp *i) { Kiv_SetResult(i, staticText, KIV_STATIC); },
                "static text"},
        {"dynamic", [](Kiv_Interp *i) {
            // The temporary string dies at the end of this statement, so KIV_VOLATILE is needed to
            // make the interpreter take a copy.
            Kiv_SetResult(i, const_cast<char *>(std::string(300, 'd').c_str()), KIV_VOLATILE);
        }, nullptr},
        {"custom", [](Kiv_Interp *i) { Kiv_SetResult(i, HeapText("custom"), CountingFree); },
                "custom"},
        {"append buffer", [](Kiv_Interp *i) {
            Kiv_AppendElement(i, "x");
            Kiv_AppendElement(i, "y z");
        }, "x {y z}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kiv_ResetResult(interp);
        c.set(interp);
        // Only the "dynamic" case has a null want; its expected text is 300 times 'd'.
        std::string want = c.want ? c.want : std::string(300, 'd');
        Kiv_SavedResult saved;
        Kiv_SaveResult(interp, &saved);
        EXPECT_STREQ(Kiv_GetStringResult(interp), "");
        EXPECT_EQ(Result(), "");
        // Work done while the result is saved does not disturb it.
        Kiv_AppendElement(interp, "scratch");
        // Leaves a different result in place, so the restore must replace it and not append to it.
        Kiv_SetObjResult(interp, Str("other"));
        Kiv_RestoreResult(interp, &saved);
        EXPECT_EQ(Result(), want);
    }
    Kiv_ResetResult(interp);
}

// Discarding a saved result must release what the record took over, and must not bring the text
// back into the interpreter.
TEST_F(SavedResult, DiscardReleasesTheText) {
    freedCount = 0;
    Kiv_SetResult(interp, HeapText("to be freed"), CountingFree);
    Kiv_SavedResult saved;
    Kiv_SaveResult(interp, &saved);
    Kiv_DiscardResult(&saved);
    // Exactly one call: the save passes the duty to free on to the record, and the discard carries
    // it out once.
    EXPECT_EQ(freedCount, 1);
    EXPECT_EQ(Result(), "");

    // An append buffer taken over is released with the record.
    Kiv_AppendElement(interp, "a");
    Kiv_SaveResult(interp, &saved);
    Kiv_DiscardResult(&saved);
    // The result is "b" and not "a b", which shows that appending started afresh after its old
    // buffer went with the record.
    Kiv_AppendElement(interp, "b");
    EXPECT_EQ(Result(), "b");

    Kiv_SetObjResult(interp, Str("value"));
    Kiv_SaveResult(interp, &saved);
    Kiv_DiscardResult(&saved);
    EXPECT_EQ(Result(), "");
}

// Each element is added in list form with a space before it when something precedes it. An empty
// element becomes {}, one with a space gets braces, and a lone "{" gets a backslash because braces
// around it would not balance.
TEST_F(SavedResult, AppendElementQuotesAndSeparates) {
    Kiv_SetObjResult(interp, Str("start"));
    Kiv_AppendElement(interp, "#hash");
    Kiv_AppendElement(interp, "");
    Kiv_AppendElement(interp, "a b");
    Kiv_AppendElement(interp, "x{");
    EXPECT_STREQ(Kiv_GetStringResult(interp), "start #hash {} {a b} x\\{");
    Kiv_ResetResult(interp);
    // The first element of an empty result keeps its "#" protected.
    Kiv_AppendElement(interp, "#first");
    EXPECT_EQ(Result(), "{#first}");
    Kiv_ResetResult(interp);
    // Growth past the buffer keeps every element.
    std::string want;
    // Makes 690 characters of elements and 199 spaces, 889 in all, so the text has to survive
    // while it grows.
    for (int i = 0; i < 200; i++) {
        std::string elem = "e" + std::to_string(i);
        Kiv_AppendElement(interp, elem.c_str());
        want += (i ? " " : "") + elem;
    }
    EXPECT_EQ(Result(), want);
}

// Option-and-value argument tables.
using ParseArgs = IndexFixture;

namespace {
// Turns literals into an argument vector and holds one reference to each cell until it is
// destroyed. Text pointers that parsing stores into Options can point into these cells, so the
// object has to outlive the checks on them.
struct Words {
    std::vector<Kiv_Obj *> objs;
    explicit Words(std::initializer_list<const char *> words) {
        for (const char *w : words) {
            objs.push_back(Kiv_NewStringObj(w, -1));
            Kiv_IncrRefCount(objs.back());
        }
    }
    ~Words() {
        for (Kiv_Obj *o : objs) {
            Kiv_DecrRefCount(o);
        }
    }
    int count() const { return static_cast<int>(objs.size()); }
    Kiv_Obj *const *data() const { return objs.data(); }
};

// Returns 1 if it used the next word and 0 if it declined it, in which case the word is treated as
// an ordinary argument. The null test must come first, and an empty word is declined because its
// first character is the terminator.
int TakeUpper(Kiv_ClientData, Kiv_Obj *objPtr, void *dstPtr) {
    if (objPtr == nullptr || !std::isupper(static_cast<unsigned char>(Kiv_GetString(objPtr)[0]))) {
        return 0;
    }
    *static_cast<const char **>(dstPtr) = Kiv_GetString(objPtr);
    return 1;
}

// Takes two words.
int TakePair(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const *, void *dstPtr) {
    // objc counts the words after "-pair". The return value is the number still unused, so two are
    // subtracted; -1 reports failure, with the message already in the interpreter.
    if (objc < 2) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("pair needs two words", -1));
        return -1;
    }
    *static_cast<int *>(dstPtr) = 1;
    return objc - 2;
}

// The defaults differ from what the tests pass in, so a field that was not written can be
// recognised.
struct Options {
    int flag = 0;
    int count = 7;
    const char *name = nullptr;
    double ratio = 0.5;
    const char *upper = nullptr;
    int pair = 0;
    int rest = -1;
};

// The rows hold addresses of the fields of o, which must stay in place as long as the table is
// used. "-flag" and "-flagged" share a field but store 3 and 5, so the value shows which row
// matched, and "-fl" is ambiguous between them. The KIV_ARGV_END row closes the table.
std::vector<Kiv_ArgvInfo> Table(Options &o) {
    return {
        {KIV_ARGV_CONSTANT, "-flag", reinterpret_cast<void *>(intptr_t{3}), &o.flag, "set the flag", nullptr},
        {KIV_ARGV_CONSTANT, "-flagged", reinterpret_cast<void *>(intptr_t{5}), &o.flag, "flag harder", nullptr},
        {KIV_ARGV_INT, "-count", nullptr, &o.count, "how many", nullptr},
        {KIV_ARGV_STRING, "-name", nullptr, &o.name, "a name", nullptr},
        {KIV_ARGV_FLOAT, "-ratio", nullptr, &o.ratio, "a ratio", nullptr},
        {KIV_ARGV_FUNC, "-upper", reinterpret_cast<void *>(TakeUpper), &o.upper, "upper word", nullptr},
        {KIV_ARGV_GENFUNC, "-pair", reinterpret_cast<void *>(TakePair), &o.pair, "two words", nullptr},
        {KIV_ARGV_REST, "--", nullptr, &o.rest, "end of options", nullptr},
        {KIV_ARGV_HELP, "-help", nullptr, nullptr, "print this", nullptr},
        {KIV_ARGV_END, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
}
}  // namespace

// Sends one word list through every option kind that stores a value. "-flag" matches in full
// although "-flagged" begins the same way.
TEST_F(ParseArgs, EveryTypeStoresItsValue) {
    Options o;
    auto table = Table(o);
    Words w({"cmd", "-flag", "-count", "12", "-name", "bob", "-ratio", "2.5", "-upper", "Up",
            "-pair", "a", "b", "--", "x", "-flag"});
    int objc = w.count();
    ASSERT_EQ(Kiv_ParseArgsObjv(interp, table.data(), &objc, w.data(), nullptr), KIV_OK) << Result();
    EXPECT_EQ(o.flag, 3);
    EXPECT_EQ(o.count, 12);
    EXPECT_STREQ(o.name, "bob");
    EXPECT_DOUBLE_EQ(o.ratio, 2.5);
    EXPECT_STREQ(o.upper, "Up");
    EXPECT_EQ(o.pair, 1);
    // "--" is word 13 counting from 0, so the first word after it has index 14.
    EXPECT_EQ(o.rest, 14);
}

// Words that no option uses come back in a new array in their original order, with the command
// name first. Options that were recognised, and "--" itself, are dropped.
TEST_F(ParseArgs, RemainingWordsPassThrough) {
    Options o;
    auto table = Table(o);
    Words w({"cmd", "plain", "-upper", "low", "--", "-count", "z"});
    int objc = w.count();
    Kiv_Obj **rem = nullptr;
    ASSERT_EQ(Kiv_ParseArgsObjv(interp, table.data(), &objc, w.data(), &rem), KIV_OK) << Result();
    // -upper declined "low", which is then left over like "plain".
    std::vector<std::string> got;
    // objc was 7 going in and now holds the number of words left over, 5.
    for (int i = 0; i < objc; i++) {
        got.push_back(Kiv_GetString(rem[i]));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"cmd", "plain", "low", "-count", "z"}));
    EXPECT_EQ(rem[objc], nullptr);
    EXPECT_EQ(o.upper, nullptr);
    // "-count" came after "--" and so was passed through unread, which leaves the default.
    EXPECT_EQ(o.count, 7);
    // Only the array is released here; the references to the cells are given up by Words.
    Kiv_Free(rem);
}

TEST_F(ParseArgs, Errors) {
    struct Case {
        std::initializer_list<const char *> words;
        const char *message;
    };
    const Case cases[] = {
        {{"cmd", "-bogus"}, "unrecognized argument \"-bogus\""},
        {{"cmd", "-fl"}, "ambiguous option \"-fl\""},
        {{"cmd", "-"}, "unrecognized argument \"-\""},
        {{"cmd", "-count"}, "-count option requires an additional argument"},
        {{"cmd", "-count", "x"}, "expected integer argument for \"-count\" but got \"x\""},
        {{"cmd", "-ratio", "y"}, "expected floating-point argument for \"-ratio\" but got \"y\""},
        {{"cmd", "-pair", "a"}, "pair needs two words"},
    };
    for (const Case &c : cases) {
        // A fresh set for each case, since parsing writes through the table into its fields.
        Options o;
        auto table = Table(o);
        Words w(c.words);
        int objc = w.count();
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Kiv_ParseArgsObjv(interp, table.data(), &objc, w.data(), nullptr), KIV_ERROR);
        EXPECT_EQ(Result(), c.message);
    }
}

// Asking for help stops the parse with KIV_ERROR and puts the listing in the result. Names are
// padded to the longest, "-flagged:", and the int, string and float rows also show the present
// content of their field as the default.
TEST_F(ParseArgs, HelpAndBadType) {
    Options o;
    // Has to be set before the parse, because the help text reads the field through the table.
    o.name = "dflt";
    auto table = Table(o);
    Words w({"cmd", "-help"});
    int objc = w.count();
    EXPECT_EQ(Kiv_ParseArgsObjv(interp, table.data(), &objc, w.data(), nullptr), KIV_ERROR);
    EXPECT_EQ(Result(),
            "Command-specific options:"
            "\n -flag:    set the flag"
            "\n -flagged: flag harder"
            "\n -count:   how many\n\t\tDefault value: 7"
            "\n -name:    a name\n\t\tDefault value: \"dflt\""
            "\n -ratio:   a ratio\n\t\tDefault value: 0.5"
            "\n -upper:   upper word"
            "\n -pair:    two words"
            "\n --:       end of options"
            "\n -help:    print this");

    Kiv_ArgvInfo bad[] = {
        {99, "-x", nullptr, nullptr, nullptr, nullptr},
        {KIV_ARGV_END, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    Words w2({"cmd", "-x"});
    // Set again because the parser treats objc as both input and output.
    objc = w2.count();
    EXPECT_EQ(Kiv_ParseArgsObjv(interp, bad, &objc, w2.data(), nullptr), KIV_ERROR);
    EXPECT_EQ(Result(), "bad argument type 99 in Kiv_ArgvInfo");
}
