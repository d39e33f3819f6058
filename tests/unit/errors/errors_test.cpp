/*
 * Checks the error values a caller can meet: predefined errors handed out by reference, copies a
 * caller may change, conversion into the general Error type and back, messages built from a
 * format, and the JSON form of ErrorItem. The last tests create errors through one helper and read
 * the captured stack as pairs of lines, a function name and then an indented source location.
 * Texts are compared exactly, so a changed message, code or stack layout must be changed here too.
 */
#include "errors/errors.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.h"

namespace kestrune::errors {

namespace {

TEST(PredefinedErrorsTest, Table) {
    struct Case {
        const ResponseError& err;
        int64_t code;
        int64_t status;
        std::string message;
    };
    const Case cases[] = {
        {ErrBadRequest(), 400, 400, "请求发生错误"},
        {ErrInvalidParent(), 400, 400, "无效的父级节点"},
        {ErrNotAllowDeleteWithChild(), 400, 400, "含有子级，不能删除"},
        {ErrNotAllowDelete(), 400, 400, "资源不允许删除"},
        {ErrInvalidUserName(), 400, 400, "无效的用户名"},
        {ErrInvalidPassword(), 400, 400, "无效的密码"},
        {ErrInvalidUser(), 400, 400, "无效的用户"},
        {ErrUserDisable(), 400, 400, "用户被禁用，请联系管理员"},
        {ErrNoPerm(), 401, 401, "无访问权限"},
        {ErrInvalidToken(), 401, 401, "令牌失效"},
        {ErrNotToken(), 401, 401, "未找到令牌"},
        {ErrNotFound(), 404, 404, "资源不存在"},
        {ErrMethodNotAllow(), 405, 405, "方法不被允许"},
        {ErrTooManyRequests(), 429, 429, "请求过于频繁"},
        {ErrInternalServer(), 500, 500, "服务器发生错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.err.Code, c.code);
        EXPECT_EQ(c.err.StatusCode, c.status);
        EXPECT_EQ(c.err.Message, c.message);
        EXPECT_EQ(c.err.Text(), c.message);
        EXPECT_FALSE(c.err.ERR.has_value());
        EXPECT_EQ(c.err.Key, "");
    }
    // Both calls must return the same object. Since every caller shares it, a change has to be
    // made on a copy.
    EXPECT_EQ(&ErrNotFound(), &ErrNotFound());
}

TEST(ResponseErrorTest, TextPrefersWrappedError) {
    // Declared as a value, not a reference, so setting ERR below stays out of the shared object.
    ResponseError err = ErrBadRequest();
    EXPECT_EQ(err.Text(), "请求发生错误");
    err.ERR = Error("boom");
    EXPECT_EQ(err.Text(), "boom");
    err.ERR = Error("");
    EXPECT_EQ(err.Text(), "");  // present but empty still wins over Message
}

TEST(ResponseErrorTest, CopiesNeverChangeThePredefined) {
    ResponseError copy = ErrNotFound();
    copy.StatusCode = 410;
    copy.Message = "gone";
    copy.ERR = Error("inner");
    copy.Key = "name";
    EXPECT_EQ(ErrNotFound().StatusCode, 404);
    EXPECT_EQ(ErrNotFound().Message, "资源不存在");
    EXPECT_FALSE(ErrNotFound().ERR.has_value());
    EXPECT_EQ(ErrNotFound().Key, "");
}

TEST(ResponseErrorTest, TravelsAsAnError) {
    ResponseError src = ErrNotFound();
    src.ERR = Error("row missing");
    Error err = ToError(src);
    EXPECT_EQ(err.Text(), "row missing");
    // As gives null when the error holds no ResponseError, as the "plain" case below shows, so the
    // pointer is checked before its fields are read.
    const auto* back = err.As<ResponseError>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Code, 404);
    EXPECT_EQ(back->StatusCode, 404);
    EXPECT_EQ(back->Message, "资源不存在");
    ASSERT_TRUE(back->ERR.has_value());
    EXPECT_EQ(back->ERR->Text(), "row missing");

    // With no ERR set, the converted error falls back to Message for its text.
    EXPECT_EQ(ToError(ErrNoPerm()).Text(), "无访问权限");
    EXPECT_EQ(Error("plain").As<ResponseError>(), nullptr);
}

TEST(NewResponseTest, FormatsMessage) {
    struct Case {
        ResponseError err;
        int64_t code;
        int64_t status;
        std::string message;
    };
    const std::string runtime_text = "100% {done}";
    // Arguments fill each {} in order, so "pump" and 3 give "名称pump已存在:3". A text without
    // arguments is kept as it stands, even with "%" or braces in it, whether it is a literal or a
    // runtime string.
    const Case cases[] = {
        {NewResponse(1001, 409, "名称{}已存在:{}", "pump", 3), 1001, 409, "名称pump已存在:3"},
        {NewResponse(1002, 403, "100% sure"), 1002, 403, "100% sure"},
        {NewResponse(1003, 400, runtime_text), 1003, 400, "100% {done}"},
        {New400Response("bad {}", "id"), 400, 400, "bad id"},
        {New400Response("literal %s {x}"), 400, 400, "literal %s {x}"},
        {New400Response(runtime_text), 400, 400, "100% {done}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.err.Code, c.code);
        EXPECT_EQ(c.err.StatusCode, c.status);
        EXPECT_EQ(c.err.Message, c.message);
        EXPECT_FALSE(c.err.ERR.has_value());
        EXPECT_EQ(c.err.Key, "");
    }
}

TEST(ErrorItemTest, EncodesCodeThenMessage) {
    const ResponseError& err = ErrNotFound();
    auto text = util::json::Marshal(ErrorItem{err.Code, err.Message});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"code":404,"message":"资源不存在"})");
    EXPECT_EQ(*util::json::Marshal(ErrorItem{400, "a<b"}), R"({"code":400,"message":"a\u003cb"})");
}

TEST(ErrorItemTest, Decodes) {
    ErrorItem item;
    // "Code" still fills the field that is encoded as "code", and the unknown key "extra" is
    // skipped without an error.
    auto ok = util::json::Unmarshal(R"({"Code":401,"message":"令牌失效","extra":1})", item);
    ASSERT_TRUE(ok.has_value()) << ok.error().Text();
    EXPECT_EQ(item.Code, 401);
    EXPECT_EQ(item.Message, "令牌失效");
}

// Splits at each newline and keeps empty pieces: "a\nb" gives two lines, "a\n" gives "a" and "". A
// stack ending in a newline would therefore break the even line count checked below.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Kept out of line so that it has a frame of its own, which the tests below expect first in the
// stack.
__attribute__((noinline)) Error makeStatusError() {
    return New("status 502");
}

TEST(NewTest, CarriesTheCallersStack) {
    Error err = makeStatusError();
    EXPECT_EQ(err.Text(), "status 502");
    EXPECT_EQ(err.As<ResponseError>(), nullptr);
    auto lines = splitLines(err.Stack());
    // Four lines are two frames, the helper and the test body; the fixed indexes below depend on
    // them.
    ASSERT_GE(lines.size(), 4U) << err.Stack();
    ASSERT_EQ(lines.size() % 2, 0U) << err.Stack();
    EXPECT_EQ(lines[0], "kestrune::errors::(anonymous namespace)::makeStatusError()")
        << err.Stack();
    // Searching backwards from position 0 can only match at the start, so this means "begins with
    // a tab".
    EXPECT_EQ(lines[1].rfind("\t", 0), 0U);
    EXPECT_NE(lines[1].find("errors_test.cpp:"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("NewTest_CarriesTheCallersStack"), std::string::npos) << err.Stack();
    EXPECT_NE(lines[3].find("errors_test.cpp:"), std::string::npos) << lines[3];
    for (size_t i = 1; i < lines.size(); i += 2) {
        EXPECT_EQ(lines[i].rfind("\t", 0), 0U) << lines[i];
        EXPECT_NE(lines[i].find(':'), std::string::npos) << lines[i];
    }
    EXPECT_EQ(err.Detailed(), "status 502\n" + err.Stack());
    // At two lines for each frame, 64 lines allow at most 32 frames.
    EXPECT_LE(lines.size(), 64U);
}

TEST(NewTest, StacksFromManyThreads) {
    constexpr int kThreads = 4;
    std::vector<std::string> stacks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only its own element of a vector sized beforehand, and the results
        // are read after the joins, so no lock is needed. The index is captured by value because
        // the loop goes on changing it.
        threads.emplace_back([&stacks, t] { stacks[t] = makeStatusError().Stack(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& stack : stacks) {
        EXPECT_EQ(stack.rfind("kestrune::errors::(anonymous namespace)::makeStatusError()\n\t", 0),
                  0U)
            << stack;
    }
}

}  // namespace

}  // namespace kestrune::errors
