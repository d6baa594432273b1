// Test helpers shared by the value suites: an interpreter fixture that can
// hold values until the test ends, and a scoped value reference.
#ifndef KIV_TEST_VALUE_FIXTURE_H
#define KIV_TEST_VALUE_FIXTURE_H

#include "kivInt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivtest {

struct InterpFixture : ::testing::Test {
    Kiv_Interp *interp = nullptr;
    std::vector<Kiv_Obj *> held;
    void SetUp() override { interp = Kiv_CreateInterp(); }
    void TearDown() override {
        for (Kiv_Obj *o : held) {
            Kiv_DecrRefCount(o);
        }
        Kiv_DeleteInterp(interp);
    }
    // A value the fixture holds until the end (for calls that may not
    // store what they are given).
    Kiv_Obj *T(const char *s) {
        Kiv_Obj *o = Kiv_NewStringObj(s, -1);
        Kiv_IncrRefCount(o);
        held.push_back(o);
        return o;
    }
    std::string Result() { return Kiv_GetString(Kiv_GetObjResult(interp)); }
    std::string ErrorCode() {
        Interp *iPtr = KivInterp(interp);
        return iPtr->errorCode ? Kiv_GetString(iPtr->errorCode) : "";
    }
};

// Holds one reference for its lifetime.
struct Ref {
    Kiv_Obj *obj;
    explicit Ref(Kiv_Obj *o) : obj(o) { Kiv_IncrRefCount(obj); }
    Ref(const Ref &) = delete;
    ~Ref() { Kiv_DecrRefCount(obj); }
    Kiv_Obj *operator*() const { return obj; }
};

inline Kiv_Obj *Str(const std::string &s) {
    return Kiv_NewStringObj(s.data(), static_cast<int>(s.size()));
}

}  // namespace kivtest

#endif
