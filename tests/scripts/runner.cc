// The language-level test runner: reads files of cases (a script and the
// expected result or error, optionally the expected error code and error
// information), runs each case in a fresh interpreter through the public
// embedding interface only, and reports "N passed, N failed".  Each case's
// script is evaluated as a value with Kiv_EvalObjEx, compiled; with the
// option --direct it is evaluated from its text (KIV_EVAL_DIRECT), so one
// file checks both evaluators.  The file format is described in README.md
// beside this file.

#include "kiv.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------
// Test-only commands, registered in the namespace "t" of every case's
// interpreter.  They stand in for language commands that do not exist yet.
// ---------------------------------------------------------------------

// t::concat ?arg ...?: the arguments joined with spaces.
int ConcatCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr = Kiv_NewObj();
    for (int i = 1; i < objc; i++) {
        if (i > 1) {
            Kiv_AppendToObj(resultPtr, " ", 1);
        }
        Kiv_AppendObjToObj(resultPtr, objv[i]);
    }
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}

// t::list ?arg ...?: the arguments as a list.
int ListCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_SetObjResult(interp, Kiv_NewListObj(objc - 1, objv + 1));
    return KIV_OK;
}

// t::error message ?errorCode?: fails with the message.
int ErrorCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Kiv_WrongNumArgs(interp, 1, objv, "message ?errorCode?");
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, objv[1]);
    if (objc == 3) {
        Kiv_SetObjErrorCode(interp, objv[2]);
    }
    return KIV_ERROR;
}

// t::code n ?value?: completes with code n and the value as result.
int CodeCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    int code;
    if (objc < 2 || objc > 3 || Kiv_GetIntFromObj(interp, objv[1], &code) != KIV_OK) {
        Kiv_WrongNumArgs(interp, 1, objv, "code ?value?");
        return KIV_ERROR;
    }
    if (objc == 3) {
        Kiv_SetObjResult(interp, objv[2]);
    }
    return code;
}

// t::eval script: evaluates the script (non-recursively) and passes its
// completion on.
int EvalNR(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "script");
        return KIV_ERROR;
    }
    return Kiv_NREvalObj(interp, objv[1], 0);
}
int EvalCmd(Kiv_ClientData cd, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    return Kiv_NRCallObjProc(interp, EvalNR, cd, objc, objv);
}

// t::evalstr script: evaluates the script's text through the recursive
// string interface (Kiv_Eval).
int EvalStrCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "script");
        return KIV_ERROR;
    }
    return Kiv_Eval(interp, Kiv_GetString(objv[1]));
}

// t::errorinfo text: appends to the error information and fails.
int AddErrorInfoCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "text");
        return KIV_ERROR;
    }
    Kiv_AppendObjToErrorInfo(interp, objv[1]);
    return KIV_ERROR;
}

// t::unknown: installs a global "unknown" command that returns
// "unknown:" followed by the words it received, as a list.
int UnknownImpl(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    Kiv_Obj *resultPtr = Kiv_NewListObj(objc, objv);
    Kiv_Obj *prefixPtr = Kiv_NewStringObj("unknown:", -1);
    Kiv_ListObjReplace(interp, resultPtr, 0, 1, 1, &prefixPtr);
    Kiv_SetObjResult(interp, resultPtr);
    return KIV_OK;
}
int InstallUnknownCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    Kiv_CreateObjCommand(interp, "::unknown", UnknownImpl, nullptr, nullptr);
    return KIV_OK;
}

// t::deleteself / t::renameself newName: a command that removes itself
// while running and then still returns a result.
int DeleteSelfCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const objv[]) {
    Kiv_DeleteCommand(interp, Kiv_GetString(objv[0]));
    Kiv_SetObjResult(interp, Kiv_NewStringObj("deleted", -1));
    return KIV_OK;
}
int RenameSelfCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    if (objc != 2) {
        Kiv_WrongNumArgs(interp, 1, objv, "newName");
        return KIV_ERROR;
    }
    Kiv_Obj *script = Kiv_NewListObj(0, nullptr);
    Kiv_ListObjAppendElement(nullptr, script, Kiv_NewStringObj("rename", -1));
    Kiv_ListObjAppendElement(nullptr, script, objv[0]);
    Kiv_ListObjAppendElement(nullptr, script, objv[1]);
    Kiv_IncrRefCount(script);
    int code = Kiv_EvalObjEx(interp, script, 0);
    Kiv_DecrRefCount(script);
    if (code == KIV_OK) {
        Kiv_SetObjResult(interp, Kiv_NewStringObj("renamed", -1));
    }
    return code;
}

// t::recurse: evaluates "t::recurse" again through Kiv_Eval, forever.
int RecurseCmd(Kiv_ClientData, Kiv_Interp *interp, int, Kiv_Obj *const[]) {
    return Kiv_Eval(interp, "t::recurse");
}

// t::limit n: sets the nesting limit and returns the old one.
int LimitCmd(Kiv_ClientData, Kiv_Interp *interp, int objc, Kiv_Obj *const objv[]) {
    int depth;
    if (objc != 2 || Kiv_GetIntFromObj(interp, objv[1], &depth) != KIV_OK) {
        Kiv_WrongNumArgs(interp, 1, objv, "depth");
        return KIV_ERROR;
    }
    Kiv_SetObjResult(interp, Kiv_NewIntObj(Kiv_SetRecursionLimit(interp, depth)));
    return KIV_OK;
}

// t::strcmd arg ...: a string-based command (legacy result).
int StrCmd(Kiv_ClientData, Kiv_Interp *interp, int argc, const char *argv[]) {
    Kiv_AppendResult(interp, "str:", nullptr);
    for (int i = 1; i < argc; i++) {
        Kiv_AppendResult(interp, " ", argv[i], nullptr);
    }
    return KIV_OK;
}

void RegisterTestCommands(Kiv_Interp *interp) {
    struct Row {
        const char *name;
        Kiv_ObjCmdProc *proc;
    };
    static const Row rows[] = {
        {"t::concat", ConcatCmd},
        {"t::list", ListCmd},
        {"t::error", ErrorCmd},
        {"t::code", CodeCmd},
        {"t::evalstr", EvalStrCmd},
        {"t::errorinfo", AddErrorInfoCmd},
        {"t::unknown", InstallUnknownCmd},
        {"t::deleteself", DeleteSelfCmd},
        {"t::renameself", RenameSelfCmd},
        {"t::recurse", RecurseCmd},
        {"t::limit", LimitCmd},
    };
    for (const Row &row : rows) {
        Kiv_CreateObjCommand(interp, row.name, row.proc, nullptr, nullptr);
    }
    Kiv_NRCreateCommand(interp, "t::eval", EvalCmd, EvalNR, nullptr, nullptr);
    Kiv_CreateCommand(interp, "t::strcmd", StrCmd, nullptr, nullptr);
}

// ---------------------------------------------------------------------
// Case files
// ---------------------------------------------------------------------

// Flags of the top-level evaluation of every case: 0 (compiled) or
// KIV_EVAL_DIRECT (--direct: from the text).
int evalFlags = 0;

struct Case {
    std::string name;
    int lineNo = 0;
    std::map<std::string, std::string> sections;
};

bool ReadCases(const char *path, std::vector<Case> &cases) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot open\n";
        return false;
    }
    std::string line;
    std::string section;
    std::vector<std::string> lines;
    Case *current = nullptr;
    int lineNo = 0;
    auto flush = [&]() {
        if (current != nullptr && !section.empty()) {
            // Blank lines that separate cases are not part of a section.
            while (!lines.empty() && lines.back().empty()) {
                lines.pop_back();
            }
            std::string text;
            for (size_t i = 0; i < lines.size(); i++) {
                if (i > 0) {
                    text += '\n';
                }
                text += lines[i];
            }
            current->sections[section] = text;
        }
        section.clear();
        lines.clear();
    };
    while (std::getline(in, line)) {
        lineNo++;
        if (line.rfind("=== ", 0) == 0) {
            flush();
            cases.emplace_back();
            current = &cases.back();
            current->name = line.substr(4);
            current->lineNo = lineNo;
        } else if (line.rfind("--- ", 0) == 0 && current != nullptr) {
            flush();
            section = line.substr(4);
        } else if (!section.empty()) {
            lines.push_back(line);
        } else if (!line.empty() && line[0] != '#') {
            std::cerr << path << ":" << lineNo << ": text outside a section\n";
            return false;
        }
    }
    flush();
    return true;
}

std::string ReadGlobal(Kiv_Interp *interp, const char *name) {
    Kiv_Obj *namePtr = Kiv_NewStringObj(name, -1);
    Kiv_IncrRefCount(namePtr);
    Kiv_Obj *valuePtr = Kiv_ObjGetVar2(interp, namePtr, nullptr, KIV_GLOBAL_ONLY);
    std::string value = valuePtr ? Kiv_GetString(valuePtr) : "<unset>";
    Kiv_DecrRefCount(namePtr);
    return value;
}

// Runs one case; returns an empty string on success, else a description.
std::string RunCase(const Case &c) {
    auto it = c.sections.find("script");
    if (it == c.sections.end()) {
        return "no script section";
    }
    Kiv_Interp *interp = Kiv_CreateInterp();
    RegisterTestCommands(interp);
    Kiv_Obj *scriptPtr = Kiv_NewStringObj(it->second.data(), static_cast<int>(it->second.size()));
    Kiv_IncrRefCount(scriptPtr);
    int code = Kiv_EvalObjEx(interp, scriptPtr, evalFlags);
    Kiv_DecrRefCount(scriptPtr);
    std::string result = Kiv_GetStringResult(interp);
    std::string errorInfo = ReadGlobal(interp, "errorInfo");
    std::string errorCode = ReadGlobal(interp, "errorCode");
    Kiv_DeleteInterp(interp);

    std::ostringstream why;
    auto expect = [&](const char *what, const std::string &want, const std::string &got) {
        if (want != got) {
            why << "  " << what << ":\n    want: " << want << "\n    got:  " << got << "\n";
        }
    };
    int wantCode = (c.sections.count("error") || c.sections.count("errorinfo")
            || c.sections.count("errorcode")) ? KIV_ERROR : KIV_OK;
    if (c.sections.count("code")) {
        wantCode = std::atoi(c.sections.at("code").c_str());
    }
    if (code != wantCode) {
        why << "  code: want " << wantCode << " got " << code << " (result: " << result << ")\n";
    }
    if (c.sections.count("result")) {
        expect("result", c.sections.at("result"), result);
    }
    if (c.sections.count("result-glob")) {
        const std::string &pattern = c.sections.at("result-glob");
        if (fnmatch(pattern.c_str(), result.c_str(), 0) != 0) {
            why << "  result does not match:\n    pattern: " << pattern << "\n    got:     " << result << "\n";
        }
    }
    if (c.sections.count("error")) {
        expect("error", c.sections.at("error"), result);
    }
    if (c.sections.count("errorcode")) {
        expect("errorcode", c.sections.at("errorcode"), errorCode);
    }
    if (c.sections.count("errorinfo")) {
        expect("errorinfo", c.sections.at("errorinfo"), errorInfo);
    }
    return why.str();
}

}  // namespace

int main(int argc, char **argv) {
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--direct") == 0) {
        evalFlags = KIV_EVAL_DIRECT;
        first++;
    }
    if (first >= argc) {
        std::cerr << "usage: " << argv[0] << " ?--direct? file.test ...\n";
        return 2;
    }
    Kiv_FindExecutable(argv[0]);
    int passed = 0;
    int failed = 0;
    for (int i = first; i < argc; i++) {
        std::vector<Case> cases;
        if (!ReadCases(argv[i], cases)) {
            failed++;
            continue;
        }
        for (const Case &c : cases) {
            std::string why = RunCase(c);
            if (why.empty()) {
                passed++;
            } else {
                failed++;
                std::cout << argv[i] << ":" << c.lineNo << ": FAILED " << c.name << "\n" << why;
            }
        }
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
