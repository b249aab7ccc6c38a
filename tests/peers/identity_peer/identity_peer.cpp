#include "identity_peer.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>

namespace qmpeer {

namespace {

// Gives two characters for each byte, so randomHex(16) is 32 characters long.
std::string randomHex(int bytes)
{
    std::vector<unsigned char> b(static_cast<size_t>(bytes));
    RAND_bytes(b.data(), bytes);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// URL-safe alphabet and no '=' padding, the form PKCE uses. A 32-byte digest gives 43 characters:
// ten full groups make 40, and the two bytes left over make 3.
std::string base64url(const unsigned char* data, size_t n)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < n because n - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < n; i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (n - i == 1) {
        const unsigned v = data[i] << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
    } else if (n - i == 2) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
    }
    return out;
}

// Encodes the raw digest bytes, not their hex text; the result must equal the code_challenge of
// the authorize request character for character.
std::string s256(const std::string& verifier)
{
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
    return base64url(md, sizeof md);
}

// The -1 for a character that is no hex digit lets formDecode tell a real escape from a stray
// percent sign.
int hexv(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed or cut-off escapes pass through unchanged: "a%2Bb+c" becomes "a+b c", while "%zz" and
// a final "%4" stay as they are.
std::string formDecode(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            out += char(hexv(s[i + 1]) * 16 + hexv(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string urlEncode(const std::string& s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes above 127 are valid arguments for isalnum and c >> 4 stays within
    // the 16 digits.
    for (unsigned char c : s) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string htmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The error text goes into the JSON unescaped, so pass plain words without quotes or backslashes.
void jsonError(httplib::Response& res, int status, const std::string& error)
{
    res.status = status;
    res.set_content("{\"error\":\"" + error + "\"}", "application/json");
}

}  // namespace

namespace {
// Opens and closes the file on each call, so a line is written out by the time the call returns.
// Callers hold mutex_, which keeps lines of concurrent requests apart.
void logSecret(const std::string& file, const std::string& secret)
{
    if (file.empty() || secret.empty()) return;
    std::ofstream(file, std::ios::app) << secret << "\n";
}
}  // namespace

// Keeps order and duplicates, which a map would lose and the token handler checks. Splitting comes
// before decoding, so an escaped '&' or '=' inside a value does not split it.
std::vector<std::pair<std::string, std::string>> IdentityPeer::formFields(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    // The <= lets a trailing '&' count as one more, empty field: "a=1&" gives ("a", "1") and ("",
    // ""). An empty body gives no fields.
    while (start <= body.size() && !body.empty()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string item = body.substr(start, end - start);
        const size_t eq = item.find('=');
        // Only the first '=' separates, so "a=b=c" has the value "b=c"; without one the whole item
        // is the name.
        fields.emplace_back(formDecode(item.substr(0, eq)),
                            eq == std::string::npos ? "" : formDecode(item.substr(eq + 1)));
        start = end + 1;
    }
    return fields;
}

IdentityPeer::IdentityPeer() = default;

IdentityPeer::~IdentityPeer()
{
    stop();
}

// May be called while the server runs; handlers read the configuration anew for each request.
// Grants and tokens already issued stay valid.
void IdentityPeer::configure(const IdentityConfig& config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

std::vector<IdentityRequest> IdentityPeer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> IdentityPeer::issuedSecrets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return issued_;
}

int IdentityPeer::tokensIssued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tokensIssued_;
}

bool IdentityPeer::start(const std::string& address, int port, const std::string& certFile,
                         const std::string& keyFile, std::string* error)
{
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    if (!server_->is_valid()) {
        *error = "the certificate or key cannot be used";
        return false;
    }
    httplib::SSLServer& s = *server_;
    // Every request is recorded by its handler, with its body.
    auto record = [this](const httplib::Request& req) {
        IdentityRequest r;
        r.method = req.method;
        r.target = req.target;
        r.path = req.path;
        for (const auto& h : req.headers) {
            std::string name = h.first;
            for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
            r.headers[name] = h.second;
        }
        r.body = req.body;
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(r));
    };

    // The authorize page.
    s.Get(R"(/([^/]+)/oauth2/v2\.0/authorize)", [this, record](const httplib::Request& req,
                                                               httplib::Response& res) {
        record(req);
        IdentityConfig cfg;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cfg = config_;
        }
        const std::string clientId = req.get_param_value("client_id");
        const std::string redirect = req.get_param_value("redirect_uri");
        const std::string state = req.get_param_value("state");
        const std::string challenge = req.get_param_value("code_challenge");
        if (clientId != cfg.clientId || req.get_param_value("response_type") != "code" ||
            req.get_param_value("response_mode") != "query" ||
            req.get_param_value("scope") != "openid profile email user.read" ||
            redirect.rfind("http://localhost:", 0) != 0 || challenge.empty() ||
            req.get_param_value("code_challenge_method") != "S256") {
            res.status = 400;
            res.set_content("<h1>Bad authorize request</h1>", "text/html");
            return;
        }
        const std::string code = "code-" + randomHex(16);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            grants_[code] = Grant{redirect, challenge, clientId};
            issued_.push_back(code);
            logSecret(cfg.secretsLog, code);
        }
        const std::string approve = redirect + "/?code=" + urlEncode(code) + "&state=" + urlEncode(state) +
                                    "&session_state=" + randomHex(4);
        const std::string decline =
            redirect +
            "/?error=access_denied&error_description=The+user+declined+consent.&state=" + urlEncode(state);
        const std::string remembered = "qm_signed_in=yes";
        const bool signedInBefore =
            cfg.staySignedIn && req.get_header_value("Cookie").find(remembered) != std::string::npos;
        if (cfg.autoApprove || signedInBefore) {
            res.set_redirect(approve, 302);
            return;
        }
        const std::string keep =
            cfg.staySignedIn ? "document.cookie='" + remembered + "; max-age=86400; path=/; secure';" : "";
        const std::string who = htmlEscape(cfg.userEmail);
        res.set_content(
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head>"
            "<body style=\"font-family:sans-serif;margin:40px\"><h2>Quillmere demo sign-in</h2>"
            "<p>Sign in as <b>" +
                who +
                "</b>?</p>"
                "<p><button id=\"accept\" autofocus onclick=\"" +
                keep + "location.href='" + htmlEscape(approve) + "'\">Sign in as " + who +
                "</button> "
                "<button id=\"decline\" onclick=\"location.href='" +
                htmlEscape(decline) + "'\">Decline</button></p></body></html>",
            "text/html; charset=utf-8");
    });

    // The token endpoint.
    s.Post(R"(/([^/]+)/oauth2/v2\.0/token)", [this, record](const httplib::Request& req,
                                                            httplib::Response& res) {
        record(req);
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_.tokenStatus != 0) {
            res.status = config_.tokenStatus;
            res.reason = config_.tokenReason;
            res.set_content(config_.tokenBody, "application/json");
            return;
        }
        if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded")
            return jsonError(res, 400, "invalid_request");
        const auto fields = formFields(req.body);
        static const char* const order[] = {"client_id",  "scope",         "code",         "redirect_uri",
                                            "grant_type", "client_secret", "code_verifier"};
        if (fields.size() != std::size(order)) return jsonError(res, 400, "invalid_request");
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].first != order[i]) return jsonError(res, 400, "invalid_request");
        logSecret(config_.secretsLog, fields[6].second);  // the verifier
        const auto it = grants_.find(fields[2].second);
        if (fields[0].second != config_.clientId || fields[5].second != config_.clientSecret)
            return jsonError(res, 401, "invalid_client");
        if (fields[1].second != "openid profile email" || fields[4].second != "authorization_code" ||
            it == grants_.end() || it->second.redirectUri != fields[3].second ||
            it->second.challenge != s256(fields[6].second))
            return jsonError(res, 400, "invalid_grant");
        grants_.erase(it);  // a code serves once
        token_ = "token-" + randomHex(24);
        issued_.push_back(token_);
        logSecret(config_.secretsLog, token_);
        ++tokensIssued_;
        res.set_content(
            "{\"token_type\":\"Bearer\",\"scope\":\"openid profile email\",\"expires_in\":3599,"
            "\"access_token\":\"" +
                token_ + "\"}",
            "application/json");
    });

    // Microsoft Graph takes only the token issued last (its handlers call this under mutex_); else 401.
    const auto bearer = [this](const httplib::Request& req, httplib::Response& res) {
        if (!token_.empty() && req.get_header_value("Authorization") == "Bearer " + token_) return true;
        res.status = 401;
        res.set_content("{\"error\":{\"code\":\"InvalidAuthenticationToken\"}}", "application/json");
        return false;
    };

    // Microsoft Graph: the signed-in user.
    s.Get("/v1.0/me", [this, record, bearer](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bearer(req, res)) return;
        const std::string mail = config_.mailIsNull            ? "null"
                                 : !config_.forgedMail.empty() ? "\"" + config_.forgedMail + "\""
                                                               : "\"" + config_.userEmail + "\"";
        res.set_content("{\"displayName\":\"Demo User\",\"mail\":" + mail + ",\"userPrincipalName\":\"" +
                            config_.userEmail + "\"}",
                        "application/json");
    });

    // Microsoft Graph: the signed-in user's organization, with its verified domains.
    s.Get("/v1.0/organization", [this, record, bearer](const httplib::Request& req, httplib::Response& res) {
        record(req);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!bearer(req, res)) return;
        std::vector<std::string> domains = config_.verifiedDomains;
        if (domains.empty()) domains.push_back(config_.userEmail.substr(config_.userEmail.find('@') + 1));
        std::string list;
        for (size_t i = 0; i < domains.size(); ++i) {
            if (i > 0) list += ',';
            list += "{\"capabilities\":\"Email, OfficeCommunicationsOnline\",\"isDefault\":" +
                    std::string(i == 0 ? "true" : "false") + ",\"isInitial\":false,\"name\":\"" + domains[i] +
                    "\",\"type\":\"Managed\"}";
        }
        res.set_content(
            "{\"value\":[{\"id\":\"5f0c3a8e-1d2b-4c6a-9e7f-0a1b2c3d4e5f\",\"displayName\":\"Demo "
            "Company\",\"verifiedDomains\":[" +
                list + "]}]}",
            "application/json");
    });

    if (!s.bind_to_port(address.c_str(), port)) {
        *error = "cannot listen on " + address + ":" + std::to_string(port);
        server_.reset();
        return false;
    }
    httplib::SSLServer* raw = server_.get();
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// The order matters: stopping makes the listen call return, the join waits for that, and only then
// is the server freed. Repeated calls do nothing, and the records stay readable.
void IdentityPeer::stop()
{
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace qmpeer
