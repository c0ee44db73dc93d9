// A started library with a scripted name service and a test clock, and the
// lookup suspension and host cache emptied, so each test starts alike.
#pragma once

#include <gtest/gtest.h>

#include "addressing/addressing.h"
#include "addressing/name_resolution_internal.h"
#include "qvt.h"
#include "support/doubles.h"
#include "support/fixture.h"
#include "support/host_net.h"

namespace qvt::testing {

inline void ResetLookupState() {
    LookupFailureCount.store(0);
    LookupFailureTick.store(0);
    HostCacheRelease();
}

inline uint32_t Net(const char* dotted) { return ::inet_addr(dotted); }

class ScriptedLookups : public ::testing::Test {
protected:
    void SetUp() override {
        seams::setClock(&clock);
        seams::setNameService(&names);
        ResetLookupState();
        started = std::make_unique<StartedLibrary>(Settings());
        ASSERT_EQ(started->startResult(), 0);
    }
    void TearDown() override {
        started.reset();
        ResetLookupState();
        seams::setNameService(nullptr);
        seams::setClock(nullptr);
    }
    virtual std::string Settings() const { return DefaultSettingsText(); }

    FakeClock clock;
    ScriptedNameService names;
    std::unique_ptr<StartedLibrary> started;
};

}  // namespace qvt::testing
