#include "endpoint/RequestDecoding.h"

#include <gtest/gtest.h>

#include "support/CodePage.h"

namespace varnelle {
namespace {

class RequestDecodingTest : public ::testing::Test {
protected:
    void SetUp() override { SetLocalCodePageForTesting("GBK"); }
    void TearDown() override { SetLocalCodePageForTesting(""); }
};

TEST_F(RequestDecodingTest, DecodesAPieceWithPlusFirstThenPercent) {
    const std::pair<std::string, std::string> cases[] = {
        {"a+b", "a b"},     {"%2B", "+"},     // "+" is turned to a space before escapes are decoded
        {"%41%62", "Ab"},   {"a%00b", "ab"},  // a decoded zero byte is dropped
        {"%zz%4", "%zz%4"},                   // malformed escapes stay literal
        {"%", "%"},         {"100%", "100%"}, {"%e4%B8%ad", "\xE4\xB8\xAD"}, {"", ""},
    };
    for (const auto& [piece, expected] : cases) {
        EXPECT_EQ(DecodeFormPiece(piece), expected) << piece;
    }
}

struct TextCase {
    std::string target;
    std::string contentType;
    std::string body;
    std::string expected;
};

TEST_F(RequestDecodingTest, BuildsTheRequestText) {
    const TextCase cases[] = {
        {"/?td=qq&usr=1", "", "", "td=qq&usr=1&"},
        {"/", "", "", ""},
        {"/?", "", "", ""},
        {"/any/path/x.html?td=qq", "", "", "td=qq&"},
        {"/?a=1&&b=2&", "", "", "a=1&&b=2&&"},  // empty pieces are kept
        {"/?u=a+b", "", "", "u=a b&"},
        {"/?v=x%26td=fcy", "", "", "v=x&td=fcy&"},     // an encoded "&" becomes a separator
        {"/?v=x%0D%0Ay", "", "", "v=x&y&"},            // so does an encoded CR LF
        {"/?v=x%0Ay", "", "", "v=x\ny&"},              // a lone LF stays
        {"/?a=1?b=2", "", "", "a=1?b=2&"},             // only the first "?" starts the query
        {"/?usr=%E4%B8%AD", "", "", "usr=\xD6\xD0&"},  // UTF-8 arrives in the local code page
        {"/?usr=%D6%D0&td=qq", "", "", ""},            // not UTF-8: empty as a whole
        {"/?u=%F0%9F%98%80", "", "", "u=?&"},          // missing in GBK: "?"
        // The form body comes first, then the query.
        {"/?td=qq", "application/x-www-form-urlencoded", "usr=1&x=a+b", "usr=1&x=a b&td=qq&"},
        {"/?td=qq", "Application/X-WWW-Form-URLEncoded", "usr=1", "usr=1&td=qq&"},
        {"/", "application/x-www-form-urlencoded", "usr=%31", "usr=1&"},
        {"/?td=qq", "application/x-www-form-urlencoded", "", "td=qq&"},
        // With parameters the content type is not the form type: the body stays raw.
        {"/", "application/x-www-form-urlencoded; charset=UTF-8", "usr=%31&td=qq", "usr=%31&td=qq"},
        {"/", "text/plain", "td=qq\r\nusr=1\r\n", "td=qq&usr=1&"},
        {"/", "text/plain", "a\rb\nc", "a\rb\nc"},
        {"/?td=fcy", "text/plain", "td=qq", "td=fcy&"},  // a query wins over a raw body
        {"/", "", "\xD6\xD0", ""},
    };
    for (const auto& c : cases) {
        HttpRequest request{"GET", c.target, c.contentType, c.body, {}};
        EXPECT_EQ(BuildRequestText(request), c.expected)
            << c.target << " [" << c.contentType << "] " << c.body;
    }
}

TEST_F(RequestDecodingTest, MasksSecretsWhereverTheLookupCouldFindThem) {
    const std::pair<std::string, std::string> cases[] = {
        {"td=cyicw&certPwd=123456&x=1&", "td=cyicw&certPwd=***&x=1&"},
        {"limitPwd=a&extPwd=b&key1=c&key2=d&key3=e&key4=f&",
         "limitPwd=***&extPwd=***&key1=***&key2=***&key3=***&key4=***&"},
        {"xcertPwd=s&", "xcertPwd=***&"},  // the lookup would find it here too
        {"a=key1=s&b=2&", "a=key1=***&b=2&"},
        {"key1=s", "key1=***"},
        {"key1=&", "key1=***&"},
        {"key5=s&certpwd=s&pwd=s&", "key5=s&certpwd=s&pwd=s&"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(MaskSecrets(text), expected) << text;
    }
}

TEST_F(RequestDecodingTest, RequestLogTextMasksAWholeSecretHoweverItWasEncoded) {
    const TextCase cases[] = {
        {"/?td=cyicw&certPwd=ab%26cd&x=1", "", "", "td=cyicw&certPwd=***&x=1&"},
        {"/?certPwd=ab%0D%0Acd&td=cyicw", "", "", "certPwd=***&td=cyicw&"},
        {"/?key1=ab%0Acd%0Dx", "", "", "key1=***&"},
        {"/?key2=%00ab", "", "", "key2=***&"},
        {"/?a=x%26key3%3Dsecret&td=qq", "", "", "a=x&key3=***&td=qq&"},
        {"/?limitPwd=a+b%2Bc", "", "", "limitPwd=***&"},
        {"/?td=cyicw", "application/x-www-form-urlencoded", "extPwd=ab%26cd&key4=k%26k",
         "extPwd=***&key4=***&td=cyicw&"},
        // Raw body: nothing is decoded, so the lookup's value runs to the next "&".
        {"/", "text/plain", "certPwd=ab%26cd&td=cyicw", "certPwd=***&td=cyicw"},
        // A GBK trail byte that the conversion puts before "ertPwd=" makes a token of its own.
        {"/?u=%E4%B9%A7ertPwd=secret&td=qq", "", "",
         "u=\x81"
         "certPwd=***&td=qq&"},
        {"/?td=qq&usr=1", "", "", "td=qq&usr=1&"},
        {"/?certPwd=%D6%D0", "", "", ""},  // not UTF-8: nothing to show
    };
    for (const auto& c : cases) {
        HttpRequest request{"GET", c.target, c.contentType, c.body, {}};
        const std::string logged = RequestLogText(request, BuildRequestText(request));
        EXPECT_EQ(logged, c.expected) << c.target << " [" << c.contentType << "] " << c.body;
        for (const char* secret : {"cd", "secret", "ab", "k%26k"})
            EXPECT_EQ(logged.find(secret), std::string::npos) << c.target << " shows " << secret;
    }
}

TEST_F(RequestDecodingTest, RequestLogTextIsCutAtItsLimitWithTheSizeLeftOut) {
    const std::string longValue(9000, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"/?td=qq&v=" + longValue,
         "td=qq&v=" + std::string(kLoggedRequestLimit - 8, 'a') + " [817 bytes left out]"},
        {"/?v=" + std::string(kLoggedRequestLimit - 3, 'a'),
         "v=" + std::string(kLoggedRequestLimit - 3, 'a') + "&"},  // exactly at the limit: whole
        {"/?certPwd=" + longValue, "certPwd=***&"},
        {"/?v=" + longValue + "&certPwd=s",
         "v=" + std::string(kLoggedRequestLimit - 2, 'a') + " [823 bytes left out]"},
    };
    for (const auto& [target, expected] : cases) {
        HttpRequest request{"GET", target, "", "", {}};
        EXPECT_EQ(RequestLogText(request, BuildRequestText(request)), expected) << target.substr(0, 40);
    }
}

TEST_F(RequestDecodingTest, MasksSecretsQuotedInAFreeText) {
    const std::pair<std::string, std::string> cases[] = {
        {"Access to script at 'http://127.0.0.1:5833/?td=cyicw&certPwd=ab%26cd&key1=x' from origin",
         "Access to script at 'http://127.0.0.1:5833/?td=cyicw&certPwd=***&key1=***' from origin"},
        {"GET http://127.0.0.1:5833/?extPwd=s3cr3t net::ERR_FAILED",
         "GET http://127.0.0.1:5833/?extPwd=*** net::ERR_FAILED"},
        {"\"limitPwd=q\"", "\"limitPwd=***\""},
        {"key4=", "key4=***"},
        {"nothing to hide: key=1", "nothing to hide: key=1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(MaskSecretsInText(text), expected) << text;
}

}  // namespace
}  // namespace varnelle
