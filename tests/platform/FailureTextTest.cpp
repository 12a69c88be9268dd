/*
 * Checks the text failureText draws from an exception pointer: a standard exception gives its
 * message with each link cut to a placeholder, and other input gives the fallback the caller
 * passed.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log/FailureText.h"

namespace vt {
namespace {

TEST(FailureText, LoggedTextsNeverCarryALink) {
    struct Row {
        std::string text;
        std::string logged;
    };
    // A link ends at a space or a closing quote, so the words around it survive while its query
    // and fragment go with it.
    const std::vector<Row> rows = {
        {"plain failure", "plain failure"},
        {"fetch of https://store.example/b/c?X-Sig=abc&X-Exp=1 failed", "fetch of <link> failed"},
        {"link https://vantrel.example/s/abc#k=KEYKEY&n=bmFtZQ copied", "link <link> copied"},
        {"two http://127.0.0.1:8080/v1/x?t=1 and https://a.b/c", "two <link> and <link>"},
        {"quoted \"https://a.b/c?d=e\" end", "quoted \"<link>\" end"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(failureText(std::make_exception_ptr(std::runtime_error(r.text)), "unknown failure"), r.logged) << r.text;
    }
}

TEST(FailureText, AnythingButAStandardExceptionGetsTheCallersText) {
    EXPECT_EQ(failureText(std::make_exception_ptr(42), "The upload failed."), "The upload failed.");
    // Rethrowing a null exception_ptr is undefined behaviour, so null needs its own path to the
    // fallback.
    EXPECT_EQ(failureText(nullptr, "an unknown failure"), "an unknown failure");
}

}  // namespace
}  // namespace vt
