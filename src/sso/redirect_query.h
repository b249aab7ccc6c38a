#pragma once
// The loopback redirect's request, taken apart: the raw query string cut into items, the
// percent-decoding of the error description, HTML escaping, and the answer the receiver gives for
// one query. Pure functions, safe on any thread; the fuzz target drives them directly.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace qm::sso {

struct QueryItem {
    QByteArray name;
    QByteArray value;  // empty when the item had no "="
    bool hasValue = false;
};

// Cuts the raw query (the part behind the first "?", not decoded) at every "&" into items, and
// each item at its first "=" into name and value.
std::vector<QueryItem> SplitQuery(QByteArrayView raw);

// The value of the first item whose name equals `name` without regard to (ASCII) case; an empty
// array when there is none.
QByteArray QueryValue(const std::vector<QueryItem>& items, QByteArrayView name);

// Percent-decoding of a query value: "%" and two hexadecimal digits is a byte, "%%" is one "%",
// "+" is a space; the bytes are read as UTF-8. Nothing when a "%" is followed by anything else.
std::optional<QString> PercentDecode(QByteArrayView value);

// Replaces & < > " ' by their character references.
QString HtmlEscape(const QString& text);

// Compares two byte strings in time that depends on their lengths only.
bool ConstantTimeEquals(QByteArrayView a, QByteArrayView b);

extern const char* const kSuccessPage;
extern const char* const kNoCodePage;

// What the receiver does with one request.
struct RedirectAnswer {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    bool hasCode = false;   // `code` is to be stored (it overwrites an earlier one)
    QByteArray code;        // exactly as it stood in the query
    bool setsMark = false;  // the request counts as the redirect of this sign-in
};

// The answer to a request with the raw query `rawQuery`. Only a request whose `state` equals
// `expectedState` can deliver a code or an error and end the wait; any other request (a favicon
// request of the browser, another program, a web page firing at the port) gets the no-code page
// and changes nothing.
RedirectAnswer AnswerRedirect(QByteArrayView rawQuery, QByteArrayView expectedState);

}  // namespace qm::sso
