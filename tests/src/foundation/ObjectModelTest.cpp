/*
 * Checks the reference counting and interface lookup shared by the library's objects, then the
 * cache of loaded modules. The test objects report their teardown and destruction through a global
 * pointer to the running fixture's counters, since CreateObject builds them and the test has no
 * other way to reach them. A new object starts with a count of 0, the first successful query
 * raises it to 1, and the Release that brings it back to 0 runs the teardown and deletes the
 * object. A fake marshaler, also reached through globals, shows when that helper is created, asked
 * and released.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <stdexcept>

#include "kr/KRUnknown.h"
#include "kr/ModuleRegistry.h"
#include "kr/ObjectFactory.h"
#include "reelkit/Interfaces.h"

namespace {

// Counts teardowns and destructions of the test objects, so that the object model's
// lifetime rules can be observed from outside.
struct Lifetime {
    int teardowns = 0;
    int destructions = 0;
};
// Points at the running fixture's counters. It must be set before an object is created, because
// the destructor and the teardown use it without a check.
Lifetime* g_lifetime = nullptr;

// Offers two interfaces, as the movie reader does.
class TwoInterfaceObject : public kr::KRUnknown, public IKRMovieReader2, public IKRMovieIndexer {
public:
    ~TwoInterfaceObject() override { ++g_lifetime->destructions; }

    // The 10 lands in the hours field; reading it back proves that a queried pointer reaches this
    // interface's vtable.
    Timecode GetStartTimecode() override { return Timecode{0, 10, 0, 0, 0, 0, 25}; }
    bool StartIndexing(kr::SimpleView<char>, const IndexParams&, kr::IError&) override { return false; }
    bool StopIndexing(kr::IError&) override { return false; }
    IndexProgress ReadNext(kr::IError&) override { return {}; }
    MovieInfo GetInfo(kr::IError&) override { return {}; }
    AudioInfo GetAudioInfo(int32_t, kr::IError&) override { return {}; }
    kr::SimpleView<char> GetFileName() override { return {}; }
    int64_t GetMaxPosition() override { return 0; }

protected:
    // Only the object's own interfaces are answered here. Queries for IID_IUnknown succeed
    // although this returns null for them, so the base class handles those, and a null for another
    // id ends as E_NOINTERFACE. Each cast selects the base whose vtable the caller will use
    // through the returned pointer.
    kr::IKRUnknown* FindInterface(const kr::GUID& iid) override {
        if (kr::IsEqualGUID(iid, IID_IKRMovieReader2)) {
            return static_cast<IKRMovieReader2*>(this);
        }
        if (kr::IsEqualGUID(iid, IID_IKRMovieIndexer)) {
            return static_cast<IKRMovieIndexer*>(this);
        }
        return nullptr;
    }
    // Not virtual: the throwing version in the derived class could not override a noexcept
    // function. That version hides this one, so the teardown that runs is chosen by the type given
    // to CreateObject.
    void Teardown() noexcept { ++g_lifetime->teardowns; }
};

// Fails its teardown, as a writer whose file cannot be completed does.
class FailingTeardownObject : public TwoInterfaceObject {
protected:
    void Teardown() {
        // Counted before the throw, so that the test sees the attempt.
        ++g_lifetime->teardowns;
        throw std::runtime_error("the file could not be completed");
    }
};

// Plays the system's free-threaded marshaler.
struct FakeMarshaler final : kr::IKRUnknown {
    kr::HRESULT QueryInterface(const kr::GUID& iid, void** out) override {
        if (kr::IsEqualGUID(iid, kr::IID_IMarshal)) {
            *out = this;
            // Unlike a normal COM query this adds no reference, so in the tests references changes
            // only through explicit AddRef and Release calls.
            return kr::S_OK;
        }
        *out = nullptr;
        return kr::E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++references; }
    uint32_t Release() override { return --references; }
    uint32_t references = 1;
};
FakeMarshaler* g_marshaler = nullptr;
// The creation function is passed as a plain function pointer and can carry no state, so its
// marshaler and its result are set through globals.
kr::HRESULT g_marshalerResult = kr::S_OK;

kr::HRESULT CreateFakeMarshaler(kr::IKRUnknown*, kr::IKRUnknown** marshaler) {
    if (g_marshalerResult != kr::S_OK) {
        return g_marshalerResult;
    }
    *marshaler = g_marshaler;
    return kr::S_OK;
}

class ObjectModelTest : public ::testing::Test {
protected:
    // Runs before each test and resets the result too, so that the failure set by one test does
    // not leak into the next.
    void SetUp() override {
        g_lifetime = &lifetime;
        g_marshaler = &marshaler;
        g_marshalerResult = kr::S_OK;
    }
    Lifetime lifetime;
    FakeMarshaler marshaler;
};

TEST_F(ObjectModelTest, FirstQueryTakesTheFirstReferenceAndTheLastReleaseDeletes) {
    kr::IKRUnknown* unknown = kr::CreateObject<TwoInterfaceObject>(nullptr);
    ASSERT_NE(unknown, nullptr);

    void* same = nullptr;
    ASSERT_EQ(unknown->QueryInterface(kr::IID_IUnknown, &same), kr::S_OK);
    EXPECT_EQ(same, unknown);

    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    IKRMovieReader2* reader2 = nullptr;
    // Asks one interface for its sibling: each of them must be able to reach all the others.
    ASSERT_EQ(indexer->QueryInterface(IID_IKRMovieReader2, reinterpret_cast<void**>(&reader2)), kr::S_OK);
    EXPECT_EQ(reader2->GetStartTimecode().hours, 10);

    // Three references through three interfaces share one count.
    EXPECT_EQ(static_cast<kr::IKRUnknown*>(same)->Release(), 2u);
    EXPECT_EQ(indexer->Release(), 1u);
    EXPECT_EQ(lifetime.destructions, 0);
    EXPECT_EQ(reader2->Release(), 0u);
    EXPECT_EQ(lifetime.teardowns, 1);
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST_F(ObjectModelTest, AFailedTeardownStillFreesTheObjectAndItsMarshaler) {
    kr::IKRUnknown* unknown = kr::CreateObject<FailingTeardownObject>(&CreateFakeMarshaler);
    ASSERT_NE(unknown, nullptr);
    IKRMovieIndexer* indexer = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieIndexer, reinterpret_cast<void**>(&indexer)), kr::S_OK);
    // The teardown throws inside this Release. The exception must not reach the caller, and the
    // marshaler and the object must still be freed.
    EXPECT_EQ(indexer->Release(), 0u);
    EXPECT_EQ(lifetime.teardowns, 1);
    EXPECT_EQ(marshaler.references, 0u);
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST_F(ObjectModelTest, UnofferedInterfaceLeavesTheCountAlone) {
    kr::IKRUnknown* unknown = kr::CreateObject<TwoInterfaceObject>(nullptr);
    IKRMovieReader2* reader2 = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IKRMovieReader2, reinterpret_cast<void**>(&reader2)), kr::S_OK);

    // A non-null start value shows that the failed query clears the pointer.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(reader2->QueryInterface(IID_IKRMovieWriter, &out), kr::E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // No marshaler function was given to CreateObject, so this interface is not offered either.
    EXPECT_EQ(reader2->QueryInterface(kr::IID_IMarshal, &out), kr::E_NOINTERFACE);
    EXPECT_EQ(reader2->QueryInterface(IID_IKRMovieWriter, nullptr), kr::E_POINTER);
    // Had one of the failed queries above added a reference, this would return 1 and the object
    // would leak.
    EXPECT_EQ(reader2->Release(), 0u);
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST_F(ObjectModelTest, ReleaseBeforeAnyQueryDoesNotDestroy) {
    kr::IKRUnknown* unknown = kr::CreateObject<TwoInterfaceObject>(nullptr);
    // The returned number is not the raw count below one: this Release to -1 and the next AddRef
    // to 0 both report 1. Zero is kept for the Release that really deletes the object.
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(lifetime.destructions, 0);
    // Count is now -1: two AddRefs bring it to 1, and the matching Release deletes.
    EXPECT_EQ(unknown->AddRef(), 1u);
    EXPECT_EQ(unknown->AddRef(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST_F(ObjectModelTest, MarshalerIsAggregatedAnsweredAndReleased) {
    kr::IKRUnknown* unknown = kr::CreateObject<TwoInterfaceObject>(&CreateFakeMarshaler);
    ASSERT_NE(unknown, nullptr);
    void* marshal = nullptr;
    ASSERT_EQ(unknown->QueryInterface(kr::IID_IMarshal, &marshal), kr::S_OK);
    EXPECT_EQ(marshal, &marshaler);
    // The IMarshal query went to the marshaler and left the object's count at 0, so a reference is
    // taken here for the Release below to give back.
    unknown->AddRef();
    EXPECT_EQ(unknown->Release(), 0u);
    EXPECT_EQ(marshaler.references, 0u);
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST_F(ObjectModelTest, FailedMarshalerDestroysTheObjectAndGivesNull) {
    g_marshalerResult = kr::E_FAIL;
    EXPECT_EQ(kr::CreateObject<TwoInterfaceObject>(&CreateFakeMarshaler), nullptr);
    // No reference was ever taken, so CreateObject itself has to delete the half-built object
    // before it returns null.
    EXPECT_EQ(lifetime.destructions, 1);
}

TEST(ModuleRegistryTest, CachesModulesAndProceduresByExactName) {
    kr::ModuleRegistry& registry = kr::ModuleRegistry::Instance();
    // The registry is shared by the whole process and may have been used before, so the checks
    // compare differences, not totals.
    const auto before = registry.GetCounters();
    const size_t entriesBefore = registry.EntryCount();

    void* pow = kr::ModuleRegistry::GetProc("libm.so.6", "pow");
    EXPECT_EQ(pow, dlsym(RTLD_DEFAULT, "pow"));
    EXPECT_EQ(kr::ModuleRegistry::GetProc("libm.so.6", "pow"), pow);
    EXPECT_EQ(kr::ModuleRegistry::GetProc("libm.so.6", "no_such_procedure"), nullptr);
    EXPECT_EQ(kr::ModuleRegistry::GetProc("libm.so.6", "no_such_procedure"), nullptr);

    auto after = registry.GetCounters();
    EXPECT_EQ(after.loads - before.loads, 1u);
    // Four calls make two lookups: the address of pow and the null for the missing name are both
    // remembered.
    EXPECT_EQ(after.lookups - before.lookups, 2u);

    // A module that fails to load is tried again each time and never stored.
    EXPECT_EQ(kr::ModuleRegistry::GetProc("Ole32.dll", "CoCreateFreeThreadedMarshaler"), nullptr);
    EXPECT_EQ(kr::ModuleRegistry::GetProc("Ole32.dll", "CoCreateFreeThreadedMarshaler"), nullptr);
    after = registry.GetCounters();
    EXPECT_EQ(after.loads - before.loads, 3u);
    // Entries count modules, not procedures: libm adds one although two names were looked up in
    // it, and the module that failed to load adds none.
    EXPECT_EQ(registry.EntryCount(), entriesBefore + 1);

    // Names are compared exactly: another spelling of the same module is a new entry.
    EXPECT_EQ(kr::ModuleRegistry::GetProc("/lib/x86_64-linux-gnu/libm.so.6", "pow"), pow);
    EXPECT_EQ(registry.EntryCount(), entriesBefore + 2);
}

}  // namespace
