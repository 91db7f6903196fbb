/*
 * Carries the outcome of a call as a numeric code with its domain, a message and a source
 * location, where code 0 means success. A callee fills the caller's Error through one of its
 * setters, which replace the code, message and location together and drop the cached full text.
 * Readable texts are put together when first asked for and kept inside the objects, even by a
 * const getter, so one object must not be read from several threads without a lock. Exception
 * copies all of it, so it outlives the error it came from.
 */
#pragma once
// The error model shared by the library and the service. Every library operation takes
// the caller's `kr::IError` last; `kr::ThrowError` turns a held error into `kr::Exception`
// when it goes out of scope. Both deliverables compile these very definitions, so the
// layout of `kr::ErrorCode` and the slot order of the interfaces match on both sides.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "reelkit/Com.h"
#include "reelkit/SimpleView.h"

namespace kr {

// Kind tags of `kr::ErrorCode`: the three standard domains; any other value is the
// tag of the code factory that reported the code.
inline constexpr uint32_t kErrorKindNone = 0;
inline constexpr uint32_t kErrorKindSystem = 0x8010C6F7;
inline constexpr uint32_t kErrorKindErrno = 0xE75E4210;
inline constexpr uint32_t kErrorKindGeneric = 0x598BB3E4;

// errno-style codes the library reports. They keep their historical numbers, which are
// not Linux's (127 and 129 mean something else here), so their texts come from our table.
inline constexpr int32_t kErrnoNotEnoughMemory = 12;
inline constexpr int32_t kErrnoInvalidArgument = 22;
inline constexpr int32_t kErrnoStateNotRecoverable = 127;
inline constexpr int32_t kErrnoNotSupported = 129;

// The named codes must be caught before the platform's table is asked: Linux would describe 127 as
// an expired key. Other codes, such as 2 for a missing file, get the platform's own text.
inline std::string ErrnoText(int32_t code) {
    switch (code) {
        case kErrnoNotEnoughMemory:
            return "not enough memory";
        case kErrnoInvalidArgument:
            return "invalid argument";
        case kErrnoStateNotRecoverable:
            return "state not recoverable";
        case kErrnoNotSupported:
            return "not supported";
        default:
            return std::generic_category().message(code);
    }
}

// Text of a code reported without a usable factory: an HRESULT or an OS error number.
inline std::string SystemErrorText(int32_t code) {
    // Compared as unsigned, because these labels do not fit into a signed 32-bit value.
    switch (static_cast<uint32_t>(code)) {
        case 0x80004001u:
            return "Not implemented";
        case 0x80004002u:
            return "No such interface supported";
        case 0x80004003u:
            return "Invalid pointer";
        case 0x80004004u:
            return "Operation aborted";
        case 0x80004005u:
            return "Unspecified error";
        case 0x8000FFFFu:
            return "Catastrophic failure";
        case 0x8007000Eu:
            return "Not enough memory resources are available to complete this operation";
        case 0x80070057u:
            return "The parameter is incorrect";
        default:
            break;
    }
    // Positive values are taken as OS error numbers. Whatever is left is printed in hexadecimal,
    // so -1 gives "Unknown error 0xFFFFFFFF".
    if (code > 0) {
        return std::system_category().message(code);
    }
    char text[40];
    std::snprintf(text, sizeof text, "Unknown error 0x%08X", static_cast<unsigned>(code));
    return text;
}

// Building or assigning a std::string from a null pointer is undefined, so optional texts pass
// through here first.
inline const char* NonNull(const char* text) {
    return text ? text : "";
}

// The part of a path after its last '\' or '/'.
inline std::string_view BaseNameOf(std::string_view path) {
    // Looks for both separators on any platform: "src\mc\A.cpp" and "src/mc/A.cpp" both give
    // "A.cpp". The result points into the given path and must not outlive it.
    const size_t separator = path.find_last_of("\\/");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// A line of -1 means that the place is unknown and gives an empty text. Otherwise "/src/a.cpp",
// "Open" and 12 give "at file a.cpp:12 function Open".
inline std::string LocationText(const char* file, const char* function, int32_t line) {
    if (line == -1) {
        return {};
    }
    std::string text = "at file ";
    text += BaseNameOf(NonNull(file));
    text += ':';
    text += std::to_string(line);
    text += " function ";
    text += NonNull(function);
    return text;
}

// Supplies the name and texts for codes outside the standard domains. Error::SetError copies both
// strings at once, so the pointers have to stay valid only during that call. It ignores a factory
// whose kind is 0 or whose name or text is null or empty.
struct REELKIT_EXPORT IErrorCodeFactory {
    virtual uint32_t GetKind() const = 0;
    virtual const char* GetName() const = 0;
    virtual const char* GetText(uint32_t code) const = 0;
    virtual ~IErrorCodeFactory() = default;
};

// Holds a code in one of two forms. For a domain kind the text can be made again from the value,
// so it is filled in late; for a factory kind text and source are stored with the code, and the
// factory is not needed afterwards.
class REELKIT_EXPORT ErrorCode {
public:
    ErrorCode() = default;
    ErrorCode(const ErrorCode& other) { Assign(other); }
    ErrorCode& operator=(const ErrorCode& other) {
        // Without this test, assigning an object to itself would clear the value before Assign
        // could read it.
        if (this != &other) {
            Clear();
            Assign(other);
        }
        return *this;
    }

    void Clear() {
        m_value = 0;
        m_domain = std::error_code(0, std::system_category());
        m_kind = kErrorKindNone;
        m_text.clear();
        m_source.clear();
    }

    int32_t Value() const { return m_value; }
    uint32_t Kind() const { return m_kind; }
    const std::error_code& Domain() const { return m_domain; }
    bool IsDomainKind() const {
        return m_kind == kErrorKindSystem || m_kind == kErrorKindErrno || m_kind == kErrorKindGeneric;
    }

    // For a domain kind the domain's text, made on first request and kept.
    const std::string& GetText() const {
        // A value of 0 keeps an empty text, so success is not described as an error.
        if (IsDomainKind() && m_text.empty() && m_value != 0) {
            m_text = m_kind == kErrorKindSystem ? SystemErrorText(m_value) : ErrnoText(m_value);
        }
        return m_text;
    }

    // Errno and generic codes both answer "generic", since they share a category; Kind tells them
    // apart.
    std::string SourceName() const {
        if (IsDomainKind()) {
            return m_domain.category().name();
        }
        return m_source;
    }

    void SetDomainCode(int32_t value, uint32_t kind) {
        Clear();
        m_value = value;
        m_kind = kind;
        m_domain = kind == kErrorKindSystem ? std::error_code(value, std::system_category())
                                            : std::error_code(value, std::generic_category());
    }

    // The strings are taken by value, so clearing the object first cannot destroy the arguments.
    // The domain stays at the zero code set by Clear, so Domain says nothing about a factory code.
    void SetFactoryCode(int32_t value, uint32_t kind, std::string text, std::string source) {
        Clear();
        m_value = value;
        m_kind = kind;
        m_text = std::move(text);
        m_source = std::move(source);
    }

private:
    // Expects a new or cleared object, because it sets only the members that belong to the copied
    // kind and would leave older ones in place.
    void Assign(const ErrorCode& other) {
        m_value = other.m_value;
        m_kind = other.m_kind;
        // Success carries no kind: a copy of an errno code with value 0 comes out as
        // kErrorKindNone.
        if (m_value == 0) {
            m_kind = kErrorKindNone;
            return;
        }
        if (m_kind == kErrorKindErrno || m_kind == kErrorKindGeneric) {
            m_domain = std::error_code(m_value, std::generic_category());
        } else if (m_kind == kErrorKindSystem) {
            m_domain = std::error_code(m_value, std::system_category());
        } else {
            // This text has to be copied, as it cannot be made again from the value. For domain
            // kinds it is left empty and built when asked for.
            m_text = other.GetText();
            m_source = other.m_source;
        }
    }

    int32_t m_value = 0;
    std::error_code m_domain{0, std::system_category()};
    uint32_t m_kind = kErrorKindNone;
    // Mutable because GetText is const but stores the text it makes.
    mutable std::string m_text;
    std::string m_source;
};

// The setters return whether the stored code means success, not whether storing worked, so false
// is the normal answer after reporting a failure. GetFullText is not const because an
// implementation may build and keep the text. New methods must not be put between the existing
// ones, or callers compiled earlier would call the wrong slot.
struct REELKIT_EXPORT IError {
    // May throw: kr::ThrowError raises its error from its destructor.
    virtual ~IError() noexcept(false) = default;
    virtual bool Set(const ErrorCode& code, const char* message, const char* location) = 0;
    virtual bool Assign(const IError& other) = 0;
    virtual bool SetError(int32_t code, const IErrorCodeFactory* factory, const char* message,
                          const char* file, const char* function, int32_t line) = 0;
    virtual bool SetErrno(int32_t code, const char* message, const char* file, const char* function,
                          int32_t line) = 0;
    virtual bool SetGenericError(int32_t code, const char* message, const char* file, const char* function,
                                 int32_t line) = 0;
    virtual bool IsOk() const = 0;
    virtual void Clear() = 0;
    virtual SimpleView<char> GetMessageText() const = 0;
    virtual const ErrorCode& GetCode() const = 0;
    virtual SimpleView<char> GetFullText() = 0;
    virtual SimpleView<char> GetLocation() const = 0;
};

class REELKIT_EXPORT Error : public IError {
public:
    Error() = default;
    // The qualified call names this class's version outright, since a constructor does not
    // dispatch to a derived class. The cached full text is not copied and is built again on
    // demand.
    Error(const Error& other) { Error::Assign(other); }
    Error& operator=(const Error& other) {
        if (this != &other) {
            Error::Assign(other);
        }
        return *this;
    }

    bool Set(const ErrorCode& code, const char* message, const char* location) override {
        m_code = code;
        m_message = NonNull(message);
        m_location = NonNull(location);
        m_fullText.clear();
        return IsOk();
    }

    bool Assign(const IError& other) override {
        // All three parts are copied before Set changes anything, so an error may be assigned from
        // itself through the interface.
        const ErrorCode code = other.GetCode();
        const std::string message = ToString(other.GetMessageText());
        const std::string location = ToString(other.GetLocation());
        return Set(code, message.c_str(), location.c_str());
    }

    // Uses the factory for a nonzero code when it gives a kind, a text and a name; in all other
    // cases the code is stored as a system code. So 0x80070057 without a factory reads "The
    // parameter is incorrect", and code 0 records success whatever the factory.
    bool SetError(int32_t code, const IErrorCodeFactory* factory, const char* message, const char* file,
                  const char* function, int32_t line) override {
        m_code.Clear();
        bool fromFactory = false;
        if (code != 0 && factory) {
            const uint32_t kind = factory->GetKind();
            const char* text = factory->GetText(static_cast<uint32_t>(code));
            const char* name = factory->GetName();
            if (kind != kErrorKindNone && text && *text && name && *name) {
                m_code.SetFactoryCode(code, kind, text, name);
                fromFactory = true;
            }
        }
        if (!fromFactory) {
            m_code.SetDomainCode(code, kErrorKindSystem);
        }
        return Store(message, file, function, line);
    }

    bool SetErrno(int32_t code, const char* message, const char* file, const char* function,
                  int32_t line) override {
        m_code.SetDomainCode(code, kErrorKindErrno);
        return Store(message, file, function, line);
    }

    // Differs from SetErrno in the stored kind alone; texts and category are the same.
    bool SetGenericError(int32_t code, const char* message, const char* file, const char* function,
                         int32_t line) override {
        m_code.SetDomainCode(code, kErrorKindGeneric);
        return Store(message, file, function, line);
    }

    bool IsOk() const override { return m_code.Value() == 0; }

    void Clear() override {
        m_code.Clear();
        m_message.clear();
        m_location.clear();
        m_fullText.clear();
    }

    SimpleView<char> GetMessageText() const override { return MakeView(m_message); }
    const ErrorCode& GetCode() const override { return m_code; }

    SimpleView<char> GetFullText() override {
        // Built on first request: message "open" with errno code 22 gives "open: invalid
        // argument", and without a message just "invalid argument". Whatever changes the message
        // or code must clear m_fullText, or the old text is returned.
        if (m_fullText.empty()) {
            m_fullText = m_message;
            if (!m_message.empty()) {
                m_fullText += ": ";
            }
            m_fullText += m_code.GetText();
        }
        return MakeView(m_fullText);
    }

    SimpleView<char> GetLocation() const override { return MakeView(m_location); }

private:
    // The shared end of the three code setters. The code must be stored before this is called,
    // because the returned success flag is read from it.
    bool Store(const char* message, const char* file, const char* function, int32_t line) {
        m_message = NonNull(message);
        m_location = LocationText(file, function, line);
        m_fullText.clear();
        return IsOk();
    }

    std::string m_message;
    ErrorCode m_code;
    std::string m_location;
    std::string m_fullText;
};

// A copy of an error in a form that can be thrown; what() is the full text.
class REELKIT_EXPORT Exception : public std::runtime_error {
public:
    // Takes a non-const error because asking for the full text may build it there.
    explicit Exception(IError& error)
        : std::runtime_error(ToString(error.GetFullText())),
          m_code(error.GetCode()),
          m_message(ToString(error.GetMessageText())),
          m_location(ToString(error.GetLocation())) {}

    const ErrorCode& Code() const { return m_code; }
    const std::string& Message() const { return m_message; }
    const std::string& Location() const { return m_location; }

    void Print() const { std::cerr << "Exception throws '" << what() << "' " << m_location << std::endl; }

private:
    ErrorCode m_code;
    std::string m_message;
    std::string m_location;
};

// Construct right before a library call and let it go right after: when the call
// failed, the end of its scope throws the error as `kr::Exception` (but never while
// another exception, begun after its construction, is unwinding).
class REELKIT_EXPORT ThrowError : public Error {
public:
    // Remembers how many exceptions are in flight now. An object made inside a destructor during
    // unwinding starts at 1 and may still throw, as long as the count is 1 again at its end.
    ThrowError() : m_uncaughtCount(std::uncaught_exceptions()) {}
    // A copy would hold the same failure and throw it a second time at the end of its own scope.
    ThrowError(const ThrowError&) = delete;
    ThrowError& operator=(const ThrowError&) = delete;

    // Destructors are noexcept by default, and throwing from one would then end the process;
    // noexcept(false) is needed here and on the interface's destructor.
    ~ThrowError() noexcept(false) override {
        // If the count has risen, the scope is being left because of another exception, and
        // throwing a second one would call std::terminate. The held error is then dropped without
        // being printed.
        if (std::uncaught_exceptions() == m_uncaughtCount && !IsOk()) {
            // Built while the base class still holds its strings; they are destroyed as the throw
            // leaves this destructor.
            Exception exception(*this);
            exception.Print();
            throw exception;
        }
    }

private:
    int32_t m_uncaughtCount;
};

}  // namespace kr
