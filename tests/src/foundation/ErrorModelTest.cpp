/*
 * Checks how an error record turns a code, a message and a source position into text, and how it
 * travels between errors and exceptions. A setter stores the parts, the code's kind picks the
 * source of its text (the library's factory, the system or errno), and the full text joins message
 * and code text. Setters return false for a failure, so that a caller can return their result
 * directly. The last tests cover the error type that throws from its destructor, and they redirect
 * std::cerr to read what it prints.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "ErrorCodeFactory.h"
#include "ErrorReport.h"
#include "reelkit/Error.h"

namespace {

using kr::ToString;

class ErrorModelTest : public ::testing::Test {
protected:
    // Passed to SetError by the tests that want the library's own kind and texts; passing nullptr
    // instead selects the system domain.
    const kr::IErrorCodeFactory& factory = Reelkit::GetErrorCodeFactory();
};

TEST_F(ErrorModelTest, FactoryCodeCarriesFactoryKindTextAndName) {
    kr::Error error;
    const bool ok =
        error.SetError(kr::E_FAIL, &factory, "Could not deduce output format from file extension.",
                       "/src/x/KRFFMPEGWriter.cpp", "Reelkit::KRFFMPEGWriter::Create", 42);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(error.IsOk());
    EXPECT_EQ(error.GetCode().Kind(), 0x9FF44951u);
    EXPECT_EQ(error.GetCode().GetText(), "Generic error");
    EXPECT_EQ(error.GetCode().SourceName(), "KRFFMPEGWriter");
    EXPECT_EQ(ToString(error.GetFullText()),
              "Could not deduce output format from file extension.: Generic error");
    // Only the last part of the path is kept, while the function name stays fully qualified.
    EXPECT_EQ(ToString(error.GetLocation()),
              "at file KRFFMPEGWriter.cpp:42 function Reelkit::KRFFMPEGWriter::Create");
}

TEST_F(ErrorModelTest, FactoryTexts) {
    // The factory knows a fixed set of codes. The last row is a well-known system code outside
    // that set, and it still gets a printable text, not a null pointer.
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "EOF"},
        {2, "Invalid data"},
        {3, "Exit"},
        {0x80004001u, "Not implemented"},
        {0x80004005u, "Generic error"},
        {0x80028016u, "Buffer too small"},
        {0x80042000u, "Warning"},
        {0x80042001u, "MpegIndexError"},
        {0x80000050u, "Not supported"},
        {0x80070057u, "(unrecognized error)"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_STREQ(factory.GetText(code), text) << std::hex << code;
    }
}

TEST_F(ErrorModelTest, CodeWithoutFactoryIsSystemDomain) {
    kr::Error error;
    // The same E_FAIL reads "Generic error" with the library's factory and "Unspecified error"
    // without one, so the text depends on the domain as well as the number.
    error.SetError(kr::E_FAIL, nullptr, "failed", "f.cpp", "F", 1);
    EXPECT_EQ(error.GetCode().Kind(), kr::kErrorKindSystem);
    EXPECT_EQ(error.GetCode().GetText(), "Unspecified error");
}

TEST_F(ErrorModelTest, FactoryWithEmptyAnswersFallsBackToSystemDomain) {
    // Only the name is empty here; the kind and the text are usable. That is enough for SetError
    // to drop the factory, so kind 7 must not show up in the code.
    struct BrokenFactory : kr::IErrorCodeFactory {
        uint32_t GetKind() const override { return 7; }
        const char* GetName() const override { return ""; }
        const char* GetText(uint32_t) const override { return "text"; }
    } broken;
    kr::Error error;
    error.SetError(kr::E_FAIL, &broken, "m", "f.cpp", "F", 1);
    EXPECT_EQ(error.GetCode().Kind(), kr::kErrorKindSystem);
}

TEST_F(ErrorModelTest, CodeZeroStaysOk) {
    kr::Error error;
    // Zero means success whatever factory and message come with it: the setter returns true and
    // the error stays clear.
    EXPECT_TRUE(error.SetError(0, &factory, "nothing", "f.cpp", "F", 1));
    EXPECT_TRUE(error.IsOk());
}

TEST_F(ErrorModelTest, ErrnoCodesKeepTheirHistoricalTexts) {
    // 127 and 129 follow the Windows C runtime's numbering. Linux gives these numbers other
    // meanings, so taking the texts from the local strerror would break these rows.
    const std::pair<int32_t, const char*> cases[] = {
        {22, "invalid argument"},
        {12, "not enough memory"},
        {127, "state not recoverable"},
        {129, "not supported"},
    };
    for (const auto& [code, text] : cases) {
        kr::Error error;
        EXPECT_FALSE(KR_SET_ERRNO(error, code, "null pointer", "Reelkit::Test"));
        EXPECT_EQ(error.GetCode().Kind(), kr::kErrorKindErrno);
        EXPECT_EQ(ToString(error.GetFullText()), std::string("null pointer: ") + text);
    }
}

TEST_F(ErrorModelTest, EmptyMessageGivesCodeTextOnly) {
    kr::Error error;
    error.SetErrno(22, "", "f.cpp", "F", 3);
    // With no message the ": " separator is dropped too, so the text does not start with a stray
    // colon.
    EXPECT_EQ(ToString(error.GetFullText()), "invalid argument");
}

TEST_F(ErrorModelTest, LocationTextFromPathsAndLineMinusOne) {
    // Both kinds of slash end a directory, even mixed in one path, so "C:\a\b/c.cpp" gives
    // "c.cpp". A line of -1 means that no position is known and empties the whole location,
    // although file and function are given.
    EXPECT_EQ(kr::LocationText("C:\\a\\b/c.cpp", "Reelkit::A::B", 7),
              "at file c.cpp:7 function Reelkit::A::B");
    EXPECT_EQ(kr::LocationText("c.cpp", "F", -1), "");
}

TEST_F(ErrorModelTest, NullTextsAreTreatedAsEmpty) {
    kr::Error error;
    EXPECT_FALSE(error.SetErrno(22, nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(ToString(error.GetMessageText()), "");
    EXPECT_EQ(ToString(error.GetLocation()), "at file :1 function ");
}

TEST_F(ErrorModelTest, FullTextIsCachedUntilTheNextSetterOrClear) {
    kr::Error error;
    error.SetErrno(22, "first", "f.cpp", "F", 1);
    const auto first = error.GetFullText();
    // Equal pointers show that the second call gives back the stored text and does not build it
    // again. The view points at text held for the error, so the test does not read it after the
    // next setter.
    EXPECT_EQ(first.data, error.GetFullText().data);
    error.SetErrno(12, "second", "f.cpp", "F", 1);
    EXPECT_EQ(ToString(error.GetFullText()), "second: not enough memory");
    error.Clear();
    EXPECT_TRUE(error.IsOk());
    EXPECT_EQ(ToString(error.GetFullText()), "");
}

TEST_F(ErrorModelTest, AssignAndSetCopyEveryPart) {
    kr::Error source;
    source.SetError(kr::E_NOTIMPL, &factory, "not bound", "AvLib.cpp", "Reelkit::AvLib::Bind", 9);
    kr::Error copy;
    // Assign follows the setters' convention: it returns false because the copied error is a
    // failure. The checks below go through code, full text and location, since a copy that lost
    // the factory's kind would print another text.
    EXPECT_FALSE(copy.Assign(source));
    EXPECT_EQ(copy.GetCode().Kind(), Reelkit::ErrorCodeFactory::kKind);
    EXPECT_EQ(copy.GetCode().GetText(), "Not implemented");
    EXPECT_EQ(copy.GetCode().SourceName(), "KRFFMPEGWriter");
    EXPECT_EQ(ToString(copy.GetFullText()), ToString(source.GetFullText()));
    EXPECT_EQ(ToString(copy.GetLocation()), ToString(source.GetLocation()));
}

TEST_F(ErrorModelTest, ExceptionPassesBackIntoAnErrorUnchanged) {
    kr::Error original;
    original.SetErrno(127, "Not valid state", "MCReader.cpp", "Reelkit::MCReader::Prepare", 12);
    kr::Error passedOn;
    try {
        throw kr::Exception(original);
    } catch (...) {
        // The macro is given no exception object, so it has to run inside the catch block, where
        // the current exception can still be examined. For a kr::Exception the original location
        // wins, and "Reelkit::Outer" does not replace it.
        KR_REPORT_EXCEPTION(passedOn, "Reelkit::Outer");
    }
    EXPECT_EQ(ToString(passedOn.GetFullText()), "Not valid state: state not recoverable");
    EXPECT_EQ(ToString(passedOn.GetLocation()), ToString(original.GetLocation()));
}

TEST_F(ErrorModelTest, OtherExceptionsBecomeLibraryErrors) {
    kr::Error error;
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        KR_REPORT_EXCEPTION(error, "Reelkit::X");
    }
    // what() becomes the message and the code comes from the library's factory, as "Generic error"
    // shows; the system domain would say "Unspecified error".
    EXPECT_EQ(ToString(error.GetFullText()), "boom: Generic error");
    try {
        throw std::bad_alloc();
    } catch (...) {
        KR_REPORT_EXCEPTION(error, "Reelkit::X");
    }
    // Running out of memory is kept apart from other exceptions: it becomes 12, the number whose
    // errno text is "not enough memory".
    EXPECT_EQ(error.GetCode().Value(), 12);
}

TEST(ThrowErrorTest, ThrowsAtNormalScopeEndWithThePrintedText) {
    std::ostringstream captured;
    // The destructor writes to std::cerr before the exception arrives, so the stream's buffer is
    // swapped first. The old one must be put back before captured is destroyed, or std::cerr would
    // keep a pointer to a dead buffer.
    auto* previous = std::cerr.rdbuf(captured.rdbuf());
    try {
        {
            // The inner scope matters: the throw happens when error is destroyed at its closing
            // brace, not in SetErrno.
            kr::ThrowError error;
            error.SetErrno(22, "bad", "f.cpp", "F", 5);
        }
        ADD_FAILURE() << "the end of the scope should have thrown";
    } catch (const kr::Exception& exception) {
        EXPECT_STREQ(exception.what(), "bad: invalid argument");
        EXPECT_EQ(exception.Code().Value(), 22);
        EXPECT_EQ(exception.Location(), "at file f.cpp:5 function F");
    }
    std::cerr.rdbuf(previous);
    EXPECT_EQ(captured.str(), "Exception throws 'bad: invalid argument' at file f.cpp:5 function F\n");
}

TEST(ThrowErrorTest, SilentWhenClearOrWhileAnotherExceptionUnwinds) {
    EXPECT_NO_THROW({ kr::ThrowError error; });
    try {
        kr::ThrowError error;
        error.SetErrno(22, "bad", "f.cpp", "F", 5);
        // error holds a failure when this throw unwinds the scope. Its destructor has to stay
        // quiet, because a second exception leaving a destructor during unwinding ends the program
        // through std::terminate.
        throw std::logic_error("first");
    } catch (const std::logic_error& exception) {
        EXPECT_STREQ(exception.what(), "first");
    }
}

// Inside a catch block an exception is being handled, but no unwinding is in progress, so the
// destructor must throw as usual. A test for "is there a current exception" would wrongly silence
// it here.
TEST(ThrowErrorTest, ThrowsInsideACatchBlock) {
    std::ostringstream captured;
    auto* previous = std::cerr.rdbuf(captured.rdbuf());
    bool thrown = false;
    try {
        throw std::logic_error("outer");
    } catch (const std::logic_error&) {
        try {
            kr::ThrowError error;
            error.SetErrno(12, "inner", "f.cpp", "F", -1);
        } catch (const kr::Exception& exception) {
            thrown = true;
            EXPECT_EQ(exception.Location(), "");
        }
    }
    std::cerr.rdbuf(previous);
    EXPECT_TRUE(thrown);
    // Line -1 leaves the location empty, so the printed line ends with the space that normally
    // comes before it.
    EXPECT_EQ(captured.str(), "Exception throws 'inner: not enough memory' \n");
}

}  // namespace
