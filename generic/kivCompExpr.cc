// The expression compiler: a lexer and an operator-precedence parser that
// build a compact tree of operator nodes (an array with parent links, so
// that neither parsing nor compiling recurses on the machine stack however
// deeply the text nests), the parser's error messages, compile-time
// folding of constant subexpressions, and the translation of the tree to
// bytecode with jumps for the short-circuit operators.

#include "kivExprInt.h"
#include "kivExecArith.h"
#include "kivParseInt.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------
// Lexemes and precedences
// ---------------------------------------------------------------------

// ORDER LEX: the operator lexemes index kLexInfo.
enum Lexeme : unsigned char {
    // Operands.
    LEX_NUMBER,
    LEX_BOOLEAN,       // a bareword that is a boolean literal
    LEX_SCRIPT,        // [...]
    LEX_BRACED,        // {...}
    LEX_QUOTED,        // "..."
    LEX_VARIABLE,      // $...
    LEX_BAREWORD,      // a bareword that is nothing valid (error)
    // Unary operators and openings.
    LEX_FUNCTION,      // name(
    LEX_UNARY_PLUS,
    LEX_UNARY_MINUS,
    LEX_NOT,
    LEX_BIT_NOT,
    LEX_OPEN_PAREN,
    LEX_START,
    // Binary operators and closings.
    LEX_PLUS,
    LEX_MINUS,
    LEX_MULT,
    LEX_DIVIDE,
    LEX_MOD,
    LEX_EXPON,
    LEX_LESS,
    LEX_GREATER,
    LEX_LEQ,
    LEX_GEQ,
    LEX_EQUAL,
    LEX_NEQ,
    LEX_STREQ,
    LEX_STRNEQ,
    LEX_IN_LIST,
    LEX_NOT_IN_LIST,
    LEX_LEFT_SHIFT,
    LEX_RIGHT_SHIFT,
    LEX_BIT_AND,
    LEX_BIT_XOR,
    LEX_BIT_OR,
    LEX_AND,
    LEX_OR,
    LEX_QUESTION,
    LEX_COLON,
    LEX_COMMA,
    LEX_CLOSE_PAREN,
    LEX_END,
    // Not lexemes of the grammar: reported as errors.
    LEX_INCOMPLETE,    // a lone "="
    LEX_INVALID        // a character that starts nothing
};

inline bool IsOperandLexeme(int lex) {
    return lex <= LEX_BAREWORD;
}
inline bool IsUnaryLexeme(int lex) {
    return lex >= LEX_FUNCTION && lex <= LEX_START;
}

struct LexInfo {
    unsigned char precedence;
    unsigned char opcode;      // instruction of the operator, or INST_NOP
};

// Indexed by lexeme - LEX_FUNCTION (ORDER LEX).
constexpr LexInfo kLexInfo[] = {
    {18, INST_NOP},            // function
    {18, INST_UPLUS},
    {18, INST_UMINUS},
    {18, INST_NOT},
    {18, INST_BITNOT},
    {4, INST_NOP},             // (
    {2, INST_NOP},             // start
    {15, INST_ADD},
    {15, INST_SUB},
    {16, INST_MULT},
    {16, INST_DIV},
    {16, INST_MOD},
    {17, INST_EXPON},
    {13, INST_LT},
    {13, INST_GT},
    {13, INST_LE},
    {13, INST_GE},
    {12, INST_EQ},
    {12, INST_NEQ},
    {12, INST_STREQ},
    {12, INST_STRNEQ},
    {12, INST_LIST_IN},
    {12, INST_LIST_NOT_IN},
    {14, INST_LSHIFT},
    {14, INST_RSHIFT},
    {11, INST_BITAND},
    {10, INST_BITXOR},
    {9, INST_BITOR},
    {8, INST_NOP},             // &&
    {7, INST_NOP},             // ||
    {6, INST_NOP},             // ?
    {6, INST_NOP},             // :
    {5, INST_NOP},             // ,
    {3, INST_NOP},             // )
    {1, INST_NOP},             // end
};
static_assert(sizeof kLexInfo / sizeof kLexInfo[0] == LEX_END - LEX_FUNCTION + 1,
        "kLexInfo follows the lexeme order");

inline int Precedence(int lex) {
    return kLexInfo[lex - LEX_FUNCTION].precedence;
}
inline int OpcodeOf(int lex) {
    return kLexInfo[lex - LEX_FUNCTION].opcode;
}

// ---------------------------------------------------------------------
// The parse tree
// ---------------------------------------------------------------------

// Operand references besides node indices.
constexpr int OT_EMPTY = -1;     // no operand (a function without arguments)
constexpr int OT_TOKENS = -2;    // the next token group of the parse
constexpr int OT_LITERAL = -3;   // the next value of the literal list

// Traversal marks.
enum : unsigned char { MARK_LEFT = 0, MARK_RIGHT = 1, MARK_DONE = 2 };

struct OpNode {
    int left;                  // operand; for a function, its argument count
    int right;
    int parent;
    unsigned char lexeme;
    unsigned char precedence;
    unsigned char mark;
    unsigned char constant;
};

constexpr int kInitialNodes = 64;

// Everything one parse produces.  Operands appear in the literal list,
// the function list and the token array in text order, which is also
// the order in which the compiler walks the tree.
struct ExprTree {
    OpNode *nodes = nullptr;
    int numNodes = 0;
    int capNodes = 0;
    std::vector<Kiv_Obj *> literals;   // each holds a reference
    std::vector<Kiv_Obj *> functions;  // names; each holds a reference
    Kiv_Parse parse;                   // token groups of the non-literal operands
    ExprTree() = default;
    ExprTree(const ExprTree &) = delete;
    ExprTree &operator=(const ExprTree &) = delete;
    ~ExprTree() {
        for (Kiv_Obj *objPtr : literals) {
            Kiv_DecrRefCount(objPtr);
        }
        for (Kiv_Obj *objPtr : functions) {
            Kiv_DecrRefCount(objPtr);
        }
        Kiv_FreeParse(&parse);
        Kiv_Free(nodes);
    }
};

// Makes room for one more node; false when no memory can be had.  Growth
// doubles, and falls back to smaller steps when doubling fails.
bool GrowNodes(ExprTree &tree) {
    if (tree.numNodes < tree.capNodes) {
        return true;
    }
    int want = (tree.capNodes == 0) ? kInitialNodes : tree.capNodes * 2;
    while (want > tree.numNodes) {
        size_t bytes = static_cast<size_t>(want) * sizeof(OpNode);
        if (bytes <= 0xFFFFFFFFu) {
            void *newPtr = Kiv_AttemptRealloc(tree.nodes, static_cast<unsigned int>(bytes));
            if (newPtr != nullptr) {
                tree.nodes = static_cast<OpNode *>(newPtr);
                tree.capNodes = want;
                return true;
            }
        }
        want = tree.numNodes + (want - tree.numNodes) / 2;
    }
    return false;
}

// ---------------------------------------------------------------------
// Characters
// ---------------------------------------------------------------------

inline bool IsSpaceByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char *SkipSpace(const char *p, const char *end) {
    for (;;) {
        if (p < end && IsSpaceByte(*p)) {
            p++;
        } else if (end - p >= 2 && p[0] == '\\' && p[1] == '\n') {
            p += 2;
        } else {
            return p;
        }
    }
}

// Whether the character at p is a letter or digit, and its length.  Beyond
// ASCII, letters and digits are told apart from the punctuation and symbol
// blocks only.
bool IsAlnumAt(const char *p, const char *end, int *lenPtr) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
        *lenPtr = 1;
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    Kiv_UniChar ch;
    *lenPtr = KivUtfToUniCharN(p, static_cast<int>(end - p), &ch);
    return ch >= 0xC0 && ch != 0xD7 && ch != 0xF7 && !(ch >= 0x2000 && ch <= 0x2BFF)
            && !(ch >= 0x3000 && ch <= 0x303F) && !(ch >= 0xFE30 && ch <= 0xFE4F)
            && !(ch >= 0xFF00 && ch <= 0xFF0F);
}

inline bool AlnumFollows(const char *p, const char *end) {
    int len;
    return p < end && IsAlnumAt(p, end, &len);
}

// Characters counted in UTF-8 text.
int CountChars(const char *p, const char *end) {
    int n = 0;
    for (; p < end; p++) {
        if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
            n++;
        }
    }
    return n;
}

// The position n characters after p (at most end).
const char *ForwardChars(const char *p, const char *end, int n) {
    while (p < end && n > 0) {
        p++;
        while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
            p++;
        }
        n--;
    }
    return p;
}

// The position n characters before p (at least start).
const char *BackChars(const char *start, const char *p, int n) {
    while (p > start && n > 0) {
        p--;
        while (p > start && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
            p--;
        }
        n--;
    }
    return p;
}

// Text cut to 22 characters plus "..." when longer than 24 characters.
void AppendCut(std::string &out, const char *p, const char *end) {
    if (CountChars(p, end) > 24) {
        out.append(p, ForwardChars(p, end, 22));
        out += "...";
    } else {
        out.append(p, end);
    }
}

// ---------------------------------------------------------------------
// The lexer
// ---------------------------------------------------------------------

// The operator words, recognised when no letter or digit follows.
int WordOperator(const char *p, const char *end) {
    if (end - p < 2 || AlnumFollows(p + 2, end)) {
        return -1;
    }
    if (p[0] == 'e' && p[1] == 'q') {
        return LEX_STREQ;
    }
    if (p[0] == 'n' && p[1] == 'e') {
        return LEX_STRNEQ;
    }
    if (p[0] == 'i' && p[1] == 'n') {
        return LEX_IN_LIST;
    }
    if (p[0] == 'n' && p[1] == 'i') {
        return LEX_NOT_IN_LIST;
    }
    return -1;
}

// An operator made of punctuation at p (p < end); its size in *sizePtr.
// -1 when p starts none.
int PunctOperator(const char *p, const char *end, int *sizePtr) {
    char next = (end - p >= 2) ? p[1] : '\0';
    *sizePtr = 1;
    switch (*p) {
    case '+': return LEX_PLUS;
    case '-': return LEX_MINUS;
    case '*':
        if (next == '*') {
            *sizePtr = 2;
            return LEX_EXPON;
        }
        return LEX_MULT;
    case '/': return LEX_DIVIDE;
    case '%': return LEX_MOD;
    case '<':
        if (next == '<') {
            *sizePtr = 2;
            return LEX_LEFT_SHIFT;
        }
        if (next == '=') {
            *sizePtr = 2;
            return LEX_LEQ;
        }
        return LEX_LESS;
    case '>':
        if (next == '>') {
            *sizePtr = 2;
            return LEX_RIGHT_SHIFT;
        }
        if (next == '=') {
            *sizePtr = 2;
            return LEX_GEQ;
        }
        return LEX_GREATER;
    case '=':
        if (next == '=') {
            *sizePtr = 2;
            return LEX_EQUAL;
        }
        return LEX_INCOMPLETE;
    case '!':
        if (next == '=') {
            *sizePtr = 2;
            return LEX_NEQ;
        }
        return LEX_NOT;
    case '~': return LEX_BIT_NOT;
    case '&':
        if (next == '&') {
            *sizePtr = 2;
            return LEX_AND;
        }
        return LEX_BIT_AND;
    case '^': return LEX_BIT_XOR;
    case '|':
        if (next == '|') {
            *sizePtr = 2;
            return LEX_OR;
        }
        return LEX_BIT_OR;
    case '?': return LEX_QUESTION;
    case ':': return LEX_COLON;
    case ',': return LEX_COMMA;
    case '(': return LEX_OPEN_PAREN;
    case ')': return LEX_CLOSE_PAREN;
    default: return -1;
    }
}

inline bool IsBarewordByte(const char *p, const char *end, int *lenPtr) {
    if (*p == '_') {
        *lenPtr = 1;
        return true;
    }
    return IsAlnumAt(p, end, lenPtr);
}

const char *ScanBareword(const char *p, const char *end) {
    int len;
    while (p < end && IsBarewordByte(p, end, &len)) {
        p += len;
    }
    return p;
}

// A number literal at p: its end, or null when the text there is not one
// (then it is a bareword, or nothing).  *valuePtr receives the value
// (refCount 0) on success.
const char *LexNumber(const char *p, const char *end, Kiv_Obj **valuePtr) {
    auto c = static_cast<unsigned char>(*p);
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'i' || c == 'I' || c == 'n' || c == 'N')) {
        return nullptr;
    }
    const char *numEnd;
    if (KivParseNumber(nullptr, nullptr, nullptr, p, static_cast<int>(end - p), &numEnd,
            KIV_PARSE_NO_WHITESPACE) != KIV_OK || numEnd == p) {
        return nullptr;
    }
    Kiv_Obj *objPtr = Kiv_NewStringObj(p, static_cast<int>(numEnd - p));
    KivParseNumber(nullptr, objPtr, nullptr, nullptr, -1, nullptr, 0);
    int len;
    if (numEnd < end && IsBarewordByte(numEnd, end, &len)) {
        // Letters follow directly: a number only when its text has more
        // than letters and digits and it is a double, or when what follows
        // is an operator word.
        bool punct = false;
        for (const char *q = p; q < numEnd; q++) {
            auto b = static_cast<unsigned char>(*q);
            if (!((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))) {
                punct = true;
            }
        }
        bool isDouble = objPtr->objType == &kivDoubleType;
        if (!(punct && isDouble) && WordOperator(numEnd, end) < 0) {
            Kiv_DecrRefCount(objPtr);
            return nullptr;
        }
    }
    *valuePtr = objPtr;
    return numEnd;
}

// ---------------------------------------------------------------------
// The parser
// ---------------------------------------------------------------------

class Parser {
public:
    Parser(Kiv_Interp *interp, const char *start, int numBytes, ExprTree &tree, bool forCompile)
        : interp_(interp), start_(start), end_(start + numBytes), tree_(tree),
          forCompile_(forCompile) {}

    // Builds the tree; KIV_ERROR with the message, error code and error
    // information in the interpreter.
    int Parse();

private:
    int NewNode(int lexeme, int left, int parent);
    // Closes node n with right operand the last complete operand.
    void CloseNode(int n);
    int ParseOperand(int lexeme, const char *p, int *sizePtr);
    int AddTokenOperand(const char *p, int *sizePtr, int lexeme);
    int Error(const char *message, const char *code, const char *detail,
            const char *at, int size, bool marker, const std::string &tail = std::string());
    int BarewordError(const char *at, int size);
    int OperandParseError(const char *at);

    Kiv_Interp *interp_;
    const char *start_;
    const char *end_;
    ExprTree &tree_;
    bool forCompile_;
    int lastOperand_ = OT_EMPTY;   // the last complete operand
};

int Parser::NewNode(int lexeme, int left, int parent) {
    if (!GrowNodes(tree_)) {
        return -1;
    }
    int n = tree_.numNodes++;
    OpNode &node = tree_.nodes[n];
    node.left = left;
    node.right = OT_EMPTY;
    node.parent = parent;
    node.lexeme = static_cast<unsigned char>(lexeme);
    node.precedence = static_cast<unsigned char>(Precedence(lexeme));
    node.mark = MARK_LEFT;
    node.constant = 0;
    return n;
}

inline bool IsConstantOperand(const ExprTree &tree, int ref) {
    return ref == OT_LITERAL || (ref >= 0 && tree.nodes[ref].constant);
}

void Parser::CloseNode(int n) {
    OpNode &node = tree_.nodes[n];
    node.right = lastOperand_;
    if (lastOperand_ >= 0) {
        tree_.nodes[lastOperand_].parent = n;
    }
    bool binary = node.lexeme >= LEX_PLUS;
    node.constant = (node.lexeme != LEX_FUNCTION && node.lexeme != LEX_COMMA
            && IsConstantOperand(tree_, node.right)
            && (!binary || IsConstantOperand(tree_, node.left))) ? 1 : 0;
    lastOperand_ = n;
}

int Parser::Error(const char *message, const char *code, const char *detail,
        const char *at, int size, bool marker, const std::string &tail) {
    std::string msg = message;
    std::string context;
    if (CountChars(start_, at) < 25) {
        context.append(start_, at);
    } else {
        context = "...";
        context.append(BackChars(start_, at, 22), at);
    }
    const char *lexEnd = at + size;
    AppendCut(context, at, lexEnd);
    if (marker) {
        context += "_@_";
    }
    if (CountChars(lexEnd, end_) >= 25) {
        context.append(lexEnd, ForwardChars(lexEnd, end_, 22));
        context += "...";
    } else {
        context.append(lexEnd, end_);
    }
    size_t markAt = msg.find("%s");
    if (marker && markAt != std::string::npos) {
        msg.replace(markAt, 2, "_@_");
    }
    msg += "\nin expression \"";
    msg += context;
    msg += "\"";
    msg += tail;
    if (interp_ == nullptr) {
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp_, Kiv_NewStringObj(msg.data(), static_cast<int>(msg.size())));
    if (detail != nullptr) {
        Kiv_SetErrorCode(interp_, "KIV", "PARSE", "EXPR", code, detail, nullptr);
    } else {
        Kiv_SetErrorCode(interp_, "KIV", "PARSE", "EXPR", code, nullptr);
    }
    std::string info = "\n    (parsing expression \"";
    AppendCut(info, start_, end_);
    info += "\")";
    Kiv_AddObjErrorInfo(interp_, info.data(), static_cast<int>(info.size()));
    return KIV_ERROR;
}

int Parser::BarewordError(const char *at, int size) {
    std::string word;
    AppendCut(word, at, at + size);
    const char *detail = nullptr;
    const char *hint = "";
    if (size >= 2 && at[0] == '0' && (at[1] == 'b' || at[1] == 'B')) {
        detail = "BINARY";
        hint = " (invalid binary number?)";
    } else if (size >= 2 && at[0] == '0'
            && (at[1] == 'o' || at[1] == 'O' || (at[1] >= '0' && at[1] <= '9'))) {
        detail = "OCTAL";
        hint = " (invalid octal number?)";
    }
    std::string head = "invalid bareword \"" + word + "\"";
    std::string tail = ";\nshould be \"$" + word + "\" or \"{" + word + "}\" or \"" + word
            + "(...)\" or ...";
    tail += hint;
    return Error(head.c_str(), detail ? "BADNUMBER" : "BAREWORD", detail, at, size, false, tail);
}

// The script parser failed on an operand: its message stays, with the
// expression's context; an operand cut short is UNBALANCED.
int Parser::OperandParseError(const char *at) {
    if (interp_ == nullptr) {
        return KIV_ERROR;
    }
    bool incomplete = tree_.parse.incomplete != 0
            || tree_.parse.errorKind == KIV_PARSE_MISSING_BRACE
            || tree_.parse.errorKind == KIV_PARSE_MISSING_BRACKET
            || tree_.parse.errorKind == KIV_PARSE_MISSING_QUOTE
            || tree_.parse.errorKind == KIV_PARSE_MISSING_PAREN
            || tree_.parse.errorKind == KIV_PARSE_MISSING_VAR_BRACE;
    std::string message = Kiv_GetString(Kiv_GetObjResult(interp_));
    return Error(message.c_str(), incomplete ? "UNBALANCED" : "SYNTAX", nullptr, at,
            static_cast<int>(end_ - at), false);
}

// Parses a $, [, " or { operand at p into a token group (a word token and
// its components); KIV_ERROR on a syntax error in it.
int Parser::AddTokenOperand(const char *p, int *sizePtr, int lexeme) {
    Kiv_Parse *parsePtr = &tree_.parse;
    if (parsePtr->tokenCount + 1 > parsePtr->tokenCapacity) {
        KivGrowParseTokenArray(parsePtr, 1);
    }
    int wordIndex = parsePtr->tokenCount++;
    parsePtr->tokens[wordIndex].kind = KIV_TOKEN_WORD;
    parsePtr->tokens[wordIndex].start = p;
    parsePtr->tokens[wordIndex].componentCount = 0;
    auto remaining = static_cast<int>(end_ - p);
    const char *term = nullptr;
    switch (lexeme) {
    case LEX_VARIABLE:
        if (Kiv_ParseVarName(interp_, p, remaining, parsePtr, 1) != KIV_OK) {
            return OperandParseError(p);
        }
        if (parsePtr->tokens[wordIndex + 1].kind != KIV_TOKEN_VARIABLE) {
            return Error("invalid character \"$\"", "BADCHAR", nullptr, p, 1, false);
        }
        term = p + parsePtr->tokens[wordIndex + 1].size;
        break;
    case LEX_QUOTED:
        if (Kiv_ParseQuotedString(interp_, p, remaining, parsePtr, 1, &term) != KIV_OK) {
            return OperandParseError(p);
        }
        break;
    case LEX_BRACED:
        if (Kiv_ParseBraces(interp_, p, remaining, parsePtr, 1, &term) != KIV_OK) {
            return OperandParseError(p);
        }
        break;
    case LEX_SCRIPT: {
        // Command by command up to the one that ends at the closing bracket.
        Kiv_Parse nested;
        const char *q = p + 1;
        for (;;) {
            if (Kiv_ParseCommand(interp_, q, static_cast<int>(end_ - q), 1, &nested) != KIV_OK) {
                tree_.parse.errorKind = nested.errorKind;
                tree_.parse.incomplete = nested.incomplete;
                Kiv_FreeParse(&nested);
                return OperandParseError(p);
            }
            q = nested.commandStart + nested.commandSize;
            bool closed = nested.termPtr < end_ && *nested.termPtr == ']' && !nested.incomplete;
            Kiv_FreeParse(&nested);
            if (closed) {
                break;
            }
            if (q >= end_) {
                if (interp_ != nullptr) {
                    Kiv_SetObjResult(interp_, Kiv_NewStringObj("missing close-bracket", -1));
                }
                return Error("missing close-bracket", "UNBALANCED", nullptr, p,
                        static_cast<int>(end_ - p), false);
            }
        }
        if (parsePtr->tokenCount + 1 > parsePtr->tokenCapacity) {
            KivGrowParseTokenArray(parsePtr, 1);
        }
        Kiv_Token *cmdPtr = &parsePtr->tokens[parsePtr->tokenCount++];
        cmdPtr->kind = KIV_TOKEN_COMMAND;
        cmdPtr->start = p;
        cmdPtr->size = static_cast<int>(q - p);
        cmdPtr->componentCount = 0;
        term = q;
        break;
    }
    default:
        break;
    }
    Kiv_Token *wordPtr = &parsePtr->tokens[wordIndex];
    wordPtr->size = static_cast<int>(term - p);
    wordPtr->componentCount = parsePtr->tokenCount - wordIndex - 1;
    *sizePtr = wordPtr->size;

    if (forCompile_ && (lexeme == LEX_QUOTED || lexeme == LEX_BRACED)) {
        // A word without substitutions is a literal.
        Kiv_Obj *valuePtr = Kiv_NewObj();
        if (KivWordKnownAtCompileTime(wordPtr, valuePtr)) {
            Kiv_IncrRefCount(valuePtr);
            tree_.literals.push_back(valuePtr);
            parsePtr->tokenCount = wordIndex;
            lastOperand_ = OT_LITERAL;
            return KIV_OK;
        }
        Kiv_DecrRefCount(valuePtr);
    }
    lastOperand_ = OT_TOKENS;
    return KIV_OK;
}

int Parser::Parse() {
    KivParseInit(interp_, start_, static_cast<int>(end_ - start_), &tree_.parse);
    if (NewNode(LEX_START, OT_EMPTY, -1) < 0) {
        return Error("not enough memory to parse expression", "NOMEM", nullptr, start_, 0, false);
    }
    int incomplete = 0;        // innermost node still waiting for its right operand
    bool complete = false;     // an operand was the last item
    const char *p = start_;

    for (;;) {
        p = SkipSpace(p, end_);
        const char *lexStart = p;
        int size = 0;
        int lexeme;
        Kiv_Obj *literal = nullptr;
        const char *funcEnd = nullptr;

        if (p >= end_) {
            lexeme = LEX_END;
        } else if ((lexeme = PunctOperator(p, end_, &size)) >= 0) {
            // punctuation
        } else if (*p == '$') {
            lexeme = LEX_VARIABLE;
        } else if (*p == '[') {
            lexeme = LEX_SCRIPT;
        } else if (*p == '"') {
            lexeme = LEX_QUOTED;
        } else if (*p == '{') {
            lexeme = LEX_BRACED;
        } else if ((lexeme = WordOperator(p, end_)) >= 0) {
            size = 2;
        } else {
            const char *numEnd = LexNumber(p, end_, &literal);
            if (numEnd != nullptr) {
                lexeme = LEX_NUMBER;
                size = static_cast<int>(numEnd - p);
            } else {
                int len;
                if (IsBarewordByte(p, end_, &len)) {
                    const char *wordEnd = ScanBareword(p, end_);
                    size = static_cast<int>(wordEnd - p);
                    const char *q = SkipSpace(wordEnd, end_);
                    if (q < end_ && *q == '(') {
                        lexeme = LEX_FUNCTION;
                        funcEnd = q + 1;
                    } else {
                        Kiv_Obj *word = Kiv_NewStringObj(p, size);
                        int b;
                        if (Kiv_GetBooleanFromObj(nullptr, word, &b) == KIV_OK) {
                            lexeme = LEX_BOOLEAN;
                            literal = word;
                        } else {
                            Kiv_DecrRefCount(word);
                            lexeme = LEX_BAREWORD;
                        }
                    }
                } else {
                    lexeme = LEX_INVALID;
                    size = static_cast<int>(ForwardChars(p, end_, 1) - p);
                }
            }
        }

        if (lexeme == LEX_INCOMPLETE) {
            std::string msg = "incomplete operator \"" + std::string(p, 1) + "\"";
            return Error(msg.c_str(), "PARTOP", nullptr, lexStart, size, false);
        }
        if (lexeme == LEX_INVALID) {
            std::string msg = "invalid character \"" + std::string(p, static_cast<size_t>(size))
                    + "\"";
            return Error(msg.c_str(), "BADCHAR", nullptr, lexStart, size, false);
        }
        if (!complete && (lexeme == LEX_PLUS || lexeme == LEX_MINUS)) {
            lexeme = (lexeme == LEX_PLUS) ? LEX_UNARY_PLUS : LEX_UNARY_MINUS;
        }

        if (IsOperandLexeme(lexeme) || IsUnaryLexeme(lexeme)) {
            if (complete) {
                if (literal != nullptr) {
                    Kiv_DecrRefCount(literal);
                }
                return Error("missing operator at %s", "MISSING", nullptr, lexStart, 0, true);
            }
            if (lexeme == LEX_BAREWORD) {
                return BarewordError(lexStart, size);
            }
            if (IsOperandLexeme(lexeme)) {
                if (literal != nullptr) {
                    Kiv_IncrRefCount(literal);
                    tree_.literals.push_back(literal);
                    lastOperand_ = OT_LITERAL;
                } else if (AddTokenOperand(p, &size, lexeme) != KIV_OK) {
                    return KIV_ERROR;
                }
                complete = true;
                p += size;
                continue;
            }
            int n = NewNode(lexeme, (lexeme == LEX_FUNCTION) ? 0 : OT_EMPTY, incomplete);
            if (n < 0) {
                return Error("not enough memory to parse expression", "NOMEM", nullptr,
                        lexStart, size, false);
            }
            if (lexeme == LEX_FUNCTION) {
                Kiv_Obj *name = Kiv_NewStringObj(p, size);
                Kiv_IncrRefCount(name);
                tree_.functions.push_back(name);
                p = funcEnd;
            } else {
                p += size;
            }
            incomplete = n;
            continue;
        }

        // A binary operator, a closing parenthesis, a separator or the end.
        if (!complete) {
            int lex = tree_.nodes[incomplete].lexeme;
            if (lexeme == LEX_CLOSE_PAREN && lex == LEX_FUNCTION) {
                // "f()": no arguments.
                lastOperand_ = OT_EMPTY;
                complete = true;
            } else if (lexeme == LEX_CLOSE_PAREN && lex == LEX_OPEN_PAREN) {
                return Error("empty subexpression at %s", "EMPTY", nullptr, lexStart, 0, true);
            } else if (lexeme == LEX_COMMA && lex == LEX_FUNCTION) {
                return Error("missing function argument at %s", "UNBALANCED", nullptr,
                        lexStart, 0, true);
            } else if ((lexeme == LEX_CLOSE_PAREN || lexeme == LEX_END) && lex == LEX_COMMA) {
                return Error("missing function argument at %s", "MISSING", nullptr,
                        lexStart, 0, true);
            } else if (lexeme == LEX_END && incomplete == 0) {
                return Error("empty expression", "EMPTY", nullptr, lexStart, 0, true);
            } else {
                return Error("missing operand at %s", "MISSING", nullptr, lexStart, 0, true);
            }
        }

        // Close the completed operators that bind tighter.
        int prec = Precedence(lexeme);
        for (;;) {
            OpNode &node = tree_.nodes[incomplete];
            int lex = node.lexeme;
            if (lex == LEX_START || lex == LEX_OPEN_PAREN || lex == LEX_FUNCTION) {
                break;
            }
            bool close;
            if (lex == LEX_COLON) {
                close = lexeme != LEX_QUESTION && node.precedence >= prec;
            } else if (node.precedence > prec) {
                close = true;
            } else if (node.precedence == prec) {
                close = lex != LEX_EXPON && lex != LEX_QUESTION;
            } else {
                close = false;
            }
            if (!close) {
                break;
            }
            if (lex == LEX_QUESTION) {
                return Error("missing operator \":\" at %s", "MISSING", nullptr, lexStart, 0, true);
            }
            int parent = node.parent;
            CloseNode(incomplete);
            incomplete = parent;
            if (lex == LEX_COLON) {
                // The colon completes its question mark.
                parent = tree_.nodes[incomplete].parent;
                CloseNode(incomplete);
                incomplete = parent;
            }
        }

        OpNode &top = tree_.nodes[incomplete];
        switch (lexeme) {
        case LEX_END:
            if (top.lexeme != LEX_START) {
                return Error("unbalanced open paren", "UNBALANCED", nullptr, lexStart, 0, true);
            }
            top.right = lastOperand_;
            if (lastOperand_ >= 0) {
                tree_.nodes[lastOperand_].parent = 0;
            }
            return KIV_OK;
        case LEX_CLOSE_PAREN:
            if (top.lexeme == LEX_START) {
                return Error("unbalanced close paren", "UNBALANCED", nullptr, lexStart, size, false);
            }
            if (top.lexeme == LEX_FUNCTION) {
                // Count the arguments: the commas chained on the left.
                int count = 0;
                if (lastOperand_ != OT_EMPTY) {
                    count = 1;
                    for (int r = lastOperand_; r >= 0 && tree_.nodes[r].lexeme == LEX_COMMA;
                            r = tree_.nodes[r].left) {
                        count++;
                    }
                }
                top.left = count;
                int parent = top.parent;
                CloseNode(incomplete);
                incomplete = parent;
            } else {
                // A group: its contents become the operand.
                incomplete = top.parent;
            }
            complete = true;
            p += size;
            continue;
        case LEX_COLON:
            if (top.lexeme != LEX_QUESTION) {
                return Error("unexpected operator \":\" without preceding \"?\"", "SURPRISE",
                        nullptr, lexStart, size, false);
            }
            break;
        case LEX_COMMA:
            if (top.lexeme != LEX_FUNCTION) {
                return Error("unexpected \",\" outside function argument list", "SURPRISE",
                        nullptr, lexStart, size, false);
            }
            break;
        default:
            break;
        }
        int n = NewNode(lexeme, lastOperand_, incomplete);
        if (n < 0) {
            return Error("not enough memory to parse expression", "NOMEM", nullptr, lexStart,
                    size, false);
        }
        if (lastOperand_ >= 0) {
            tree_.nodes[lastOperand_].parent = n;
        }
        incomplete = n;
        complete = false;
        p += size;
    }
}

// ---------------------------------------------------------------------
// Constant folding
// ---------------------------------------------------------------------

// Work allowed for folding in one compilation (nodes evaluated), so that
// repeated attempts on nested constant parts stay linear in practice.
constexpr long kFoldBudget = 1000000;

// Operators whose results may be huge are left to run time when the
// right operand is a large integer: their cost belongs to the code that
// asks for them, not to every compilation.
constexpr Kiv_WideInt kFoldLimit = 4096;

bool MayBeHuge(int opcode, Kiv_Obj *leftPtr, Kiv_Obj *rightPtr) {
    if (opcode != INST_EXPON && opcode != INST_LSHIFT) {
        return false;
    }
    Kiv_ClientData data;
    int type;
    if (KivGetNumberFromObj(nullptr, rightPtr, &data, &type) != KIV_OK) {
        return false;
    }
    if (type == KIV_NUMBER_BIG) {
        return true;
    }
    if (type != KIV_NUMBER_INT) {
        return false;
    }
    if (*static_cast<Kiv_WideInt *>(data) <= kFoldLimit) {
        return false;
    }
    if (KivGetNumberFromObj(nullptr, leftPtr, &data, &type) != KIV_OK) {
        return false;
    }
    if (type == KIV_NUMBER_INT) {
        Kiv_WideInt w = *static_cast<Kiv_WideInt *>(data);
        return w < -1 || w > 1;
    }
    return type == KIV_NUMBER_BIG;
}

class Folder {
public:
    Folder(ExprTree &tree, const std::vector<int> &literalCounts, long *budgetPtr)
        : tree_(tree), litCounts_(literalCounts), budget_(budgetPtr),
          skips_(static_cast<size_t>(tree.numNodes), 0) {}
    ~Folder() {
        for (Kiv_Obj *objPtr : values_) {
            Kiv_DecrRefCount(objPtr);
        }
    }
    // Evaluates the constant subtree at node with its literals starting at
    // literal index first.  The value (holding a reference) or null when
    // any step fails; *failedPtr then receives the failing node (-1 when
    // the work budget ran out).
    Kiv_Obj *Evaluate(int node, int first, int *failedPtr);

private:
    // A fourth mark: the right side of && or || decides.
    static constexpr unsigned char MARK_DECIDE = 3;

    int LiteralsIn(int ref) const {
        return ref == OT_LITERAL ? 1 : (ref >= 0 ? litCounts_[static_cast<size_t>(ref)] : 0);
    }
    void PushOperand(int ref, std::vector<int> &stack);
    Kiv_Obj *Pop() {
        Kiv_Obj *objPtr = values_.back();
        values_.pop_back();
        return objPtr;
    }
    void PushValue(Kiv_Obj *objPtr) {
        Kiv_IncrRefCount(objPtr);
        values_.push_back(objPtr);
    }
    // Pops a value and reads it as a boolean.
    bool PopBoolean(int *boolPtr) {
        Kiv_Obj *condPtr = Pop();
        int code = Kiv_GetBooleanFromObj(nullptr, condPtr, boolPtr);
        Kiv_DecrRefCount(condPtr);
        return code == KIV_OK;
    }
    bool Apply(const OpNode &node);

    ExprTree &tree_;
    const std::vector<int> &litCounts_;
    long *budget_;
    int cursor_ = 0;
    std::vector<Kiv_Obj *> values_;
    std::vector<int> skips_;   // literals to step over when a ?: completes
};

void Folder::PushOperand(int ref, std::vector<int> &stack) {
    if (ref == OT_LITERAL) {
        PushValue(tree_.literals[static_cast<size_t>(cursor_++)]);
    } else if (ref >= 0) {
        tree_.nodes[ref].mark = MARK_LEFT;
        stack.push_back(ref);
    }
}

Kiv_Obj *Folder::Evaluate(int root, int first, int *failedPtr) {
    cursor_ = first;
    std::vector<int> stack;
    tree_.nodes[root].mark = MARK_LEFT;
    stack.push_back(root);
    while (!stack.empty()) {
        int n = stack.back();
        OpNode &node = tree_.nodes[n];
        if (--*budget_ < 0) {
            *failedPtr = -1;
            return nullptr;
        }
        int lex = node.lexeme;
        if (node.mark == MARK_LEFT) {
            node.mark = MARK_RIGHT;
            if (lex >= LEX_PLUS) {
                PushOperand(node.left, stack);
                continue;
            }
        }
        if (node.mark == MARK_RIGHT) {
            node.mark = MARK_DONE;
            if (lex == LEX_QUESTION) {
                // The right operand is the colon: walk one branch only.
                int b;
                if (!PopBoolean(&b)) {
                    *failedPtr = n;
                    return nullptr;
                }
                const OpNode &colon = tree_.nodes[node.right];
                if (b) {
                    skips_[static_cast<size_t>(n)] = LiteralsIn(colon.right);
                    PushOperand(colon.left, stack);
                } else {
                    cursor_ += LiteralsIn(colon.left);
                    PushOperand(colon.right, stack);
                }
                continue;
            }
            if (lex == LEX_AND || lex == LEX_OR) {
                int b;
                if (!PopBoolean(&b)) {
                    *failedPtr = n;
                    return nullptr;
                }
                if ((lex == LEX_AND) != (b != 0)) {
                    // Decided by the left side.
                    cursor_ += LiteralsIn(node.right);
                    PushValue(Kiv_NewIntObj(b != 0));
                    stack.pop_back();
                    continue;
                }
                node.mark = MARK_DECIDE;
            }
            PushOperand(node.right, stack);
            continue;
        }
        stack.pop_back();
        if (lex == LEX_QUESTION) {
            cursor_ += skips_[static_cast<size_t>(n)];
            continue;
        }
        if (node.mark == MARK_DECIDE) {
            int b;
            if (!PopBoolean(&b)) {
                *failedPtr = n;
                return nullptr;
            }
            PushValue(Kiv_NewIntObj(b != 0));
            continue;
        }
        if (!Apply(node)) {
            *failedPtr = n;
            return nullptr;
        }
    }
    return Pop();
}

bool Folder::Apply(const OpNode &node) {
    int opcode = OpcodeOf(node.lexeme);
    if (node.lexeme < LEX_PLUS) {
        Kiv_Obj *valuePtr = Pop();
        Kiv_Obj *resPtr = KivExecUnary(nullptr, opcode, valuePtr);
        if (resPtr == nullptr) {
            Kiv_DecrRefCount(valuePtr);
            return false;
        }
        if (resPtr != valuePtr) {
            Kiv_IncrRefCount(resPtr);
            Kiv_DecrRefCount(valuePtr);
        }
        values_.push_back(resPtr);
        return true;
    }
    Kiv_Obj *rightPtr = Pop();
    Kiv_Obj *leftPtr = Pop();
    Kiv_Obj *resPtr = MayBeHuge(opcode, leftPtr, rightPtr) ? nullptr
            : KivExprBinaryOp(nullptr, opcode, leftPtr, rightPtr);
    Kiv_DecrRefCount(rightPtr);
    if (resPtr == leftPtr) {
        // Written in place: the stack's reference carries over.
        values_.push_back(resPtr);
        return true;
    }
    Kiv_DecrRefCount(leftPtr);
    if (resPtr == nullptr) {
        return false;
    }
    Kiv_IncrRefCount(resPtr);
    values_.push_back(resPtr);
    return true;
}

// ---------------------------------------------------------------------
// Compiling the tree
// ---------------------------------------------------------------------

void PushLiteralText(const char *bytes, int length, int flags, CompileEnv *envPtr) {
    KivEmitPush(KivRegisterLiteral(envPtr, const_cast<char *>(bytes), length, flags), envPtr);
}

// Pushes a value as a literal; the literal takes over the value's internal
// form when it has none (so a folded number need not be parsed again).
void PushLiteralValue(Kiv_Obj *valuePtr, CompileEnv *envPtr) {
    int length;
    const char *bytes = Kiv_GetStringFromObj(valuePtr, &length);
    int index = KivRegisterLiteral(envPtr, const_cast<char *>(bytes), length, 0);
    Kiv_Obj *litPtr = envPtr->literalArrayPtr[index].objPtr;
    if (litPtr->objType == nullptr && valuePtr->objType != nullptr && valuePtr->refCount == 1
            && litPtr != valuePtr) {
        litPtr->intRep = valuePtr->intRep;
        litPtr->objType = valuePtr->objType;
        valuePtr->objType = nullptr;
    }
    KivEmitPush(index, envPtr);
}

class TreeCompiler {
public:
    TreeCompiler(Kiv_Interp *interp, ExprTree &tree, CompileEnv *envPtr, bool optimize)
        : interp_(interp), tree_(tree), envPtr_(envPtr), optimize_(optimize) {}
    void Compile(int root);

private:
    void CompileOperand(int ref, std::vector<int> &stack);
    bool TryFold(int n);
    JumpFixup EmitJump(JumpType type) {
        JumpFixup fixup;
        KivEmitForwardJump(envPtr_, type, &fixup);
        return fixup;
    }
    // Points a forward jump at the current end of the code.  When it has to
    // be widened, the code after it moves: so does the one pending jump
    // that may lie there (later).
    void FixJump(JumpFixup &fixup, JumpFixup *later) {
        int dist = KivCurrCodeOffset(envPtr_) - static_cast<int>(fixup.codeOffset);
        if (KivFixupForwardJump(envPtr_, &fixup, dist, 127) && later != nullptr
                && later->codeOffset > fixup.codeOffset) {
            later->codeOffset += 3;
        }
    }
    void CountLiterals();

    Kiv_Interp *interp_;
    ExprTree &tree_;
    CompileEnv *envPtr_;
    bool optimize_;
    int literalCursor_ = 0;
    int tokenCursor_ = 0;
    int functionCursor_ = 0;
    std::vector<int> litCounts_;
    std::vector<JumpFixup> pending_;   // jumps of unfinished operators, innermost last
    long foldBudget_ = kFoldBudget;
};

// Literals in each node's subtree (for folding, which must step over the
// literals of branches it does not take).  Children may have higher or
// lower indexes than their parents, so this walks the tree.
void TreeCompiler::CountLiterals() {
    litCounts_.assign(static_cast<size_t>(tree_.numNodes), 0);
    std::vector<int> stack;
    int root = tree_.nodes[0].right;
    if (root < 0) {
        return;
    }
    tree_.nodes[root].mark = MARK_LEFT;
    stack.push_back(root);
    while (!stack.empty()) {
        int n = stack.back();
        OpNode &node = tree_.nodes[n];
        bool binary = node.lexeme >= LEX_PLUS;
        if (node.mark == MARK_LEFT) {
            node.mark = MARK_RIGHT;
            if (binary && node.left >= 0) {
                tree_.nodes[node.left].mark = MARK_LEFT;
                stack.push_back(node.left);
                continue;
            }
        }
        if (node.mark == MARK_RIGHT) {
            node.mark = MARK_DONE;
            if (node.right >= 0) {
                tree_.nodes[node.right].mark = MARK_LEFT;
                stack.push_back(node.right);
                continue;
            }
        }
        stack.pop_back();
        int count = 0;
        for (int ref : {binary ? node.left : OT_EMPTY, node.right}) {
            count += (ref == OT_LITERAL) ? 1 : (ref >= 0 ? litCounts_[static_cast<size_t>(ref)] : 0);
        }
        litCounts_[static_cast<size_t>(n)] = count;
    }
}

void TreeCompiler::CompileOperand(int ref, std::vector<int> &stack) {
    if (ref == OT_LITERAL) {
        PushLiteralValue(tree_.literals[static_cast<size_t>(literalCursor_++)], envPtr_);
    } else if (ref == OT_TOKENS) {
        Kiv_Token *wordPtr = &tree_.parse.tokens[tokenCursor_];
        KivCompileTokens(interp_, wordPtr + 1, wordPtr->componentCount, envPtr_);
        tokenCursor_ += wordPtr->componentCount + 1;
    } else if (ref >= 0) {
        tree_.nodes[ref].mark = MARK_LEFT;
        stack.push_back(ref);
    }
}

bool TreeCompiler::TryFold(int n) {
    if (foldBudget_ <= 0) {
        return false;
    }
    Folder folder(tree_, litCounts_, &foldBudget_);
    int failed = -1;
    Kiv_Obj *valuePtr = folder.Evaluate(n, literalCursor_, &failed);
    if (valuePtr == nullptr) {
        // The failing node and everything above it up to n would fail
        // again: do not try them a second time.
        for (int f = failed; f >= 0; f = tree_.nodes[f].parent) {
            tree_.nodes[f].constant = 0;
            if (f == n) {
                break;
            }
        }
        tree_.nodes[n].constant = 0;
        return false;
    }
    PushLiteralValue(valuePtr, envPtr_);
    Kiv_DecrRefCount(valuePtr);
    literalCursor_ += litCounts_[static_cast<size_t>(n)];
    return true;
}

void TreeCompiler::Compile(int root) {
    if (optimize_) {
        CountLiterals();
    }
    std::vector<int> stack;
    CompileOperand(root, stack);
    while (!stack.empty()) {
        int n = stack.back();
        int lex = tree_.nodes[n].lexeme;
        bool binary = lex >= LEX_PLUS;
        if (tree_.nodes[n].mark == MARK_LEFT) {
            if (optimize_ && tree_.nodes[n].constant && lex != LEX_COLON && TryFold(n)) {
                stack.pop_back();
                continue;
            }
            // A failed folding walk leaves marks below n: they are set
            // again as the walk reaches them.
            tree_.nodes[n].mark = MARK_RIGHT;
            if (lex == LEX_FUNCTION) {
                std::string name = "kiv::mathfunc::";
                name += Kiv_GetString(tree_.functions[static_cast<size_t>(functionCursor_++)]);
                PushLiteralText(name.data(), static_cast<int>(name.size()), LITERAL_CMD_NAME,
                        envPtr_);
            }
            if (binary) {
                CompileOperand(tree_.nodes[n].left, stack);
                continue;
            }
        }
        if (tree_.nodes[n].mark == MARK_RIGHT) {
            tree_.nodes[n].mark = MARK_DONE;
            switch (lex) {
            case LEX_AND:
            case LEX_QUESTION:
                pending_.push_back(EmitJump(KIV_FALSE_JUMP));
                break;
            case LEX_OR:
                pending_.push_back(EmitJump(KIV_TRUE_JUMP));
                break;
            case LEX_COLON: {
                // End of the "then" branch: over the "else" branch.
                JumpFixup toEnd = EmitJump(KIV_UNCONDITIONAL_JUMP);
                FixJump(pending_.back(), &toEnd);
                pending_.back() = toEnd;
                // The "then" value is not there on the "else" path.
                KivAdjustStackDepth(-1, envPtr_);
                break;
            }
            default:
                break;
            }
            CompileOperand(tree_.nodes[n].right, stack);
            continue;
        }
        stack.pop_back();
        switch (lex) {
        case LEX_FUNCTION: {
            int words = tree_.nodes[n].left + 1;
            if (words <= 255) {
                KivEmitInstInt1(INST_INVOKE_STK_1, words, envPtr_);
            } else {
                KivEmitInstInt4(INST_INVOKE_STK_4, words, envPtr_);
            }
            break;
        }
        case LEX_COMMA:
        case LEX_QUESTION:
            break;
        case LEX_COLON:
            FixJump(pending_.back(), nullptr);
            pending_.pop_back();
            break;
        case LEX_AND:
        case LEX_OR: {
            bool isAnd = lex == LEX_AND;
            JumpFixup second = EmitJump(isAnd ? KIV_FALSE_JUMP : KIV_TRUE_JUMP);
            PushLiteralText(isAnd ? "1" : "0", 1, 0, envPtr_);
            JumpFixup toEnd = EmitJump(KIV_UNCONDITIONAL_JUMP);
            FixJump(second, &toEnd);
            FixJump(pending_.back(), &toEnd);
            pending_.pop_back();
            KivAdjustStackDepth(-1, envPtr_);
            PushLiteralText(isAnd ? "0" : "1", 1, 0, envPtr_);
            FixJump(toEnd, nullptr);
            break;
        }
        default:
            KivEmitOpcode(OpcodeOf(lex), envPtr_);
            break;
        }
    }
}

// Whether the value of the expression may come straight from an operand
// (possibly through the branches of ?:), so that a numeric string must be
// brought into canonical form.
bool ValueMayBeOperand(const ExprTree &tree, int root) {
    std::vector<int> stack{root};
    while (!stack.empty()) {
        int ref = stack.back();
        stack.pop_back();
        if (ref < 0) {
            if (ref != OT_EMPTY) {
                return true;
            }
            continue;
        }
        const OpNode &node = tree.nodes[ref];
        if (node.lexeme == LEX_FUNCTION) {
            return true;
        }
        if (node.lexeme == LEX_QUESTION) {
            const OpNode &colon = tree.nodes[node.right];
            stack.push_back(colon.left);
            stack.push_back(colon.right);
        }
    }
    return false;
}

}  // namespace

extern "C" void KivCompileExpr(Kiv_Interp *interp, const char *script, int numBytes,
        CompileEnv *envPtr, int optimize) {
    if (numBytes < 0) {
        numBytes = static_cast<int>(std::strlen(script));
    }
    ExprTree tree;
    Parser parser(interp, script, numBytes, tree, true);
    if (parser.Parse() != KIV_OK) {
        KivCompileSyntaxError(interp, envPtr);
        return;
    }
    int root = tree.nodes[0].right;
    TreeCompiler compiler(interp, tree, envPtr, optimize != 0);
    compiler.Compile(root);
    if (ValueMayBeOperand(tree, root)) {
        KivEmitOpcode(INST_TRY_CVT_TO_NUMERIC, envPtr);
    }
}
