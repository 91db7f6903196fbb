#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Utf8Cases.h"
#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "com/ComPtr.h"
#include "com/Object.h"
#include "com/Utf8.h"
#include "reelkit/Com.h"

namespace {

using namespace com;

struct IGreeter : IUnknown {
    static constexpr IID iid = MakeGuid("6B1C1C5E-2C0B-4F55-9C2D-0A4C1E7F1001");
    virtual int Greet() = 0;

protected:
    ~IGreeter() = default;
};

struct ICounter : IUnknown {
    static constexpr IID iid = MakeGuid("6B1C1C5E-2C0B-4F55-9C2D-0A4C1E7F1002");
    virtual int Next() = 0;

protected:
    ~ICounter() = default;
};

std::atomic<int> g_liveObjects{0};

class Greeter : public Object<IGreeter, ICounter> {
public:
    Greeter() { ++g_liveObjects; }
    ~Greeter() override { --g_liveObjects; }
    int Greet() override { return 42; }
    int Next() override { return ++m_next; }

private:
    int m_next = 0;
};

constexpr CLSID kGreeterClass = MakeGuid("6B1C1C5E-2C0B-4F55-9C2D-0A4C1E7F2000");

TEST(Guid, MakeGuidFollowsComLayout) {
    constexpr GUID guid = MakeGuid("C8ACEB0B-0662-4515-A489-074DFB14DC1E");
    EXPECT_EQ(guid.Data1, 0xC8ACEB0Bu);
    EXPECT_EQ(guid.Data2, 0x0662u);
    EXPECT_EQ(guid.Data3, 0x4515u);
    const uint8_t tail[8] = {0xA4, 0x89, 0x07, 0x4D, 0xFB, 0x14, 0xDC, 0x1E};
    EXPECT_EQ(0, std::memcmp(guid.Data4, tail, 8));
    EXPECT_EQ(IID_IUnknown.Data4[0], 0xC0);
    EXPECT_FALSE(guid == IID_IUnknown);
}

TEST(Object, QueryInterfaceSharesOneCount) {
    {
        ComPtr<IGreeter> greeter = MakeObject<Greeter>().As<IGreeter>();
        ASSERT_TRUE(greeter);
        EXPECT_EQ(greeter->Greet(), 42);
        ComPtr<ICounter> counter = greeter.As<ICounter>();
        ASSERT_TRUE(counter);
        EXPECT_EQ(counter->Next(), 1);
        ComPtr<IUnknown> a = greeter.As<IUnknown>();
        ComPtr<IUnknown> b = counter.As<IUnknown>();
        EXPECT_EQ(a.Get(), b.Get()) << "identity is the same through every interface";
        EXPECT_EQ(g_liveObjects.load(), 1);
    }
    EXPECT_EQ(g_liveObjects.load(), 0);
}

TEST(Object, RefusesUnknownInterfacesAndMarshaling) {
    ComPtr<Greeter> greeter = MakeObject<Greeter>();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(greeter->QueryInterface(IID_IMarshal, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(greeter->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(ClassRegistry, CreatesRegisteredClassesOnly) {
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_ALL, IGreeter::iid, &out), REGDB_E_CLASSNOTREG);
    {
        ClassRegistration registration(kGreeterClass, MakerFor([] { return MakeObject<Greeter>(); }));
        ASSERT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_ALL, IGreeter::iid, &out), S_OK);
        auto greeter = ComPtr<IGreeter>::Adopt(static_cast<IGreeter*>(out));
        EXPECT_EQ(greeter->Greet(), 42);

        EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_ALL, IID_IMarshal, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(CoCreateInstance(kGreeterClass, greeter.Get(), CLSCTX_ALL, IGreeter::iid, &out),
                  CLASS_E_NOAGGREGATION);
    }
    EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, CLSCTX_ALL, IGreeter::iid, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(g_liveObjects.load(), 0) << "an object refused by QueryInterface is not leaked";
}

TEST(ClassRegistry, LaterRegistrationHidesEarlierWhileItLives) {
    int made = 0;
    ClassRegistration first(kGreeterClass, [&made](const IID&, void**) {
        made = 1;
        return E_FAIL;
    });
    {
        ClassRegistration second(kGreeterClass, [&made](const IID&, void**) {
            made = 2;
            return E_FAIL;
        });
        void* out = nullptr;
        EXPECT_EQ(CoCreateInstance(kGreeterClass, nullptr, 0, IGreeter::iid, &out), E_FAIL);
        EXPECT_EQ(made, 2);
    }
    void* out = nullptr;
    CoCreateInstance(kGreeterClass, nullptr, 0, IGreeter::iid, &out);
    EXPECT_EQ(made, 1);
}

TEST(ComPtr, CountsAcrossThreads) {
    ComPtr<IGreeter> greeter = MakeObject<Greeter>().As<IGreeter>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([greeter] {
            for (int i = 0; i < 10000; ++i) {
                ComPtr<IGreeter> copy = greeter;
                ComPtr<ICounter> other = copy.As<ICounter>();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(g_liveObjects.load(), 1);
    greeter = nullptr;
    EXPECT_EQ(g_liveObjects.load(), 0);
}

TEST(Bstr, KeepsLengthPrefixAndTerminator) {
    BSTR text = SysAllocString(u"Main");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 4u);
    EXPECT_EQ(SysStringByteLen(text), 8u);
    uint32_t prefix = 0;
    std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
    EXPECT_EQ(prefix, 8u);
    EXPECT_EQ(text[4], u'\0');
    SysFreeString(text);

    BSTR withNul = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(withNul), 3u) << "the length, not a NUL, ends the text";
    SysFreeString(withNul);

    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

class Utf8Table : public testing::TestWithParam<utf8cases::sCase> {};

TEST_P(Utf8Table, DecodesAsTheSharedTableSaysAndEncodesBack) {
    const utf8cases::sCase& c = GetParam();
    std::u32string decoded;
    size_t position = 0;
    while (position < c.bytes.size()) {
        decoded += com::DecodeUtf8(c.bytes, position);
    }
    EXPECT_EQ(decoded, c.decoded);
    std::string encoded;
    for (char32_t code : decoded) {
        com::AppendUtf8(encoded, code);
    }
    if (c.valid) {
        EXPECT_EQ(encoded, c.bytes);
    }
    // The BSTR conversion decodes the same way.
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(c.bytes)), encoded);
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Table, testing::ValuesIn(utf8cases::kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bstr, ConvertsUtf8BothWays) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    const Case cases[] = {
        {"", u""},
        {"PGM", u"PGM"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Gr\u00FC\u00DFe"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x8E\xAC", u"\U0001F3AC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");

    Bstr owned(std::string_view("Preview"));
    EXPECT_EQ(owned.Length(), 7u);
    EXPECT_EQ(owned.Utf8(), "Preview");
    Bstr copy = owned;
    EXPECT_NE(copy.Get(), owned.Get());
    EXPECT_EQ(copy.View(), owned.View());
}

// The calls go through the library's declaration of an object made here: that is the
// point of the test, so the sanitizer's check of the dynamic type is off for them.
__attribute__((no_sanitize("vptr"))) uint32_t AddRefAsLibraryUnknown(kr::IKRUnknown* unknown) {
    return unknown->AddRef();
}
__attribute__((no_sanitize("vptr"))) uint32_t ReleaseAsLibraryUnknown(kr::IKRUnknown* unknown) {
    return unknown->Release();
}
__attribute__((no_sanitize("vptr"))) kr::HRESULT QueryAsLibraryUnknown(kr::IKRUnknown* unknown,
                                                                       const kr::GUID& iid, void** out) {
    return unknown->QueryInterface(iid, out);
}

TEST(Object, IsCallableThroughTheMediaLibrarysUnknown) {
    // The two declarations of the unknown are binary-identical, so an object made here
    // can be handed to code that knows only the library's.
    static_assert(sizeof(com::GUID) == sizeof(kr::GUID));
    ComPtr<Greeter> greeter = MakeObject<Greeter>();
    auto* unknown = reinterpret_cast<kr::IKRUnknown*>(greeter->Identity());
    EXPECT_EQ(AddRefAsLibraryUnknown(unknown), 2u);
    void* out = nullptr;
    kr::GUID iid;
    std::memcpy(&iid, &IGreeter::iid, sizeof iid);
    ASSERT_EQ(QueryAsLibraryUnknown(unknown, iid, &out), kr::S_OK);
    EXPECT_EQ(static_cast<IGreeter*>(out)->Greet(), 42);
    static_cast<IGreeter*>(out)->Release();
    EXPECT_EQ(ReleaseAsLibraryUnknown(unknown), 1u);
}

}  // namespace
