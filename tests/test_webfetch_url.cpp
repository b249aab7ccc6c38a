// The URL parser and the body splitting of TWebFetch: pure functions, tables of cases.
#include <gtest/gtest.h>

#include "net/qmWebFetch.h"

namespace {

struct UrlCase {
    const char* url;
    const char* host;
    const char* port;
    bool ssl;
    const char* target;
};

TEST(WebFetchUrl, ParsesAsWritten)
{
    const UrlCase cases[] = {
        // scheme, "://", host, target with query: the query is left as it stands
        {"https://admin.example.test/CloudLogin.php?u=A&d=B", "admin.example.test", "443", true,
         "/CloudLogin.php?u=A&d=B"},
        {"https://H", "H", "443", true, "/"},     // nothing behind the host
        {"HTTPS://H/x", "H", "443", true, "/x"},  // scheme case ignored
        {"hTtPs://H/x", "H", "443", true, "/x"},
        {"H/x", "H", "80", false, "/x"},                   // no "://"
        {"http://H:8080/x", "H:8080", "80", false, "/x"},  // the authority is taken whole
        {"https://H:444/x", "H:444", "443", true, "/x"},
        {"https://user:pw@H/x", "user:pw@H", "443", true, "/x"},
        {"http://H/x", "H", "80", false, "/x"},
        {"ftp://H/x", "H", "80", false, "/x"},   // only "https" turns TLS on
        {"httpsx://H/", "H", "443", true, "/"},  // only five characters are looked at
        {"http", "http", "80", false, "/"},
        {"", "", "80", false, "/"},
        {"/x", "", "80", false, "/x"},
        {"//H/x", "", "80", false, "//H/x"},
        {"https:///x", "", "443", true, "/x"},
        {"https://H?x=1", "H?x=1", "443", true, "/"},  // no "/": the host runs to the end
        {"a://b://c/d", "b:", "80", false, "//c/d"},   // the first "://" counts
        {"https://H/a#b%41 c&d=e", "H", "443", true, "/a#b%41 c&d=e"},
        {"https://H//double//", "H", "443", true, "//double//"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        TWebFetch f;
        f.setURL(QString::fromUtf8(c.url));
        EXPECT_EQ(f.URL(), QString::fromUtf8(c.url));
        const qm::WebFetchTarget& t = f.Target();
        EXPECT_EQ(t.ServerAddr, QString::fromUtf8(c.host));
        EXPECT_EQ(t.Host, QString::fromUtf8(c.host));
        EXPECT_EQ(t.ServerPort, QString::fromUtf8(c.port));
        EXPECT_EQ(t.UseSSL, c.ssl);
        EXPECT_EQ(t.FileName, QString::fromUtf8(c.target));
        EXPECT_EQ(t.Method, "GET");
        EXPECT_EQ(t.Agent, "Tarnwick");
    }
}

TEST(WebFetchUrl, SchemeTestIsAsciiOnly)
{
    // U+017F folds to "s" in Unicode, but the scheme test only knows ASCII letters.
    EXPECT_FALSE(qm::ParseWebFetchURL(QString::fromUtf8("http\u017f://H/")).UseSSL);
}

TEST(WebFetchBody, OneCharacterPerByteSplitAtAnyLineBreak)
{
    struct Case {
        QByteArray body;
        QStringList lines;
    };
    const Case cases[] = {
        {"one\r\ntwo\nthree\rfour", {"one", "two", "three", "four"}},
        {"last line has no break", {"last line has no break"}},
        {"ends with a break\r\n", {"ends with a break"}},
        {"", {}},
        {"\r\n", {""}},
        {"\r\n\r\n", {"", ""}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\n\r", {"", ""}},
        {"\"10.20.30.40\"\r\n", {"\"10.20.30.40\""}},
        {QByteArray("\xe9t\xe9\xff", 4), {QString::fromLatin1("\xe9t\xe9\xff")}},
        {QByteArray("a\0b", 3), {QString(QChar(u'a')) + QChar(u'\0') + QChar(u'b')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        EXPECT_EQ(qm::SplitBodyLines(c.body), c.lines);
    }
}

TEST(WebFetch, DefaultsOfANewFetcher)
{
    TWebFetch f;
    EXPECT_TRUE(f.AutoTryProxy());
    EXPECT_FALSE(f.ServiceAppSafe());
    EXPECT_EQ(f.TimeOut(), 10);
    EXPECT_TRUE(f.URL().isEmpty());
    EXPECT_FALSE(f.WaitForResponse());
    EXPECT_FALSE(f.OnHttpResponse());
    EXPECT_FALSE(f.OnHttpFailed());
    EXPECT_EQ(f.AutoTryStep(), 0);
    EXPECT_TRUE(f.UseWinHTTP());
    EXPECT_TRUE(f.UseProxy());
    EXPECT_EQ(f.LastStatusCode, 0);
    EXPECT_TRUE(f.LastStatusText.isEmpty());
    EXPECT_EQ(f.LastResponse, nullptr);
}

}  // namespace
